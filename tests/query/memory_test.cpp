// Allocation failures: whichever allocation of a parse fails, the request fails with
// ERR_FAILED and the record frees whole; it never answers success with less than was
// written.
#include <gtest/gtest.h>

#include "query/parse.h"
#include "runtime/strings.h"

namespace {

int allocations = 0;
int fail_at = -1;  // the index of the allocation that fails; -1: none

void* counting_allocate(size_t size) {
  if (allocations++ == fail_at) return nullptr;
  return zalloc(size);
}

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override { query_allocate = counting_allocate; }
  void TearDown() override { query_allocate = zalloc; }
};

// Between them they reach every allocation site of the parsers.
const char* const kRequests[] = {
    "select ?x ?y from db where (?x <a> ?y) ?(?y <b> 'lit') and ?x =~ 'a.c' , ?y eq <r>"
    " using p for <urn:p> q for <urn:q> output t",
    "select * from db where (?s ?p ?o)",
    "insert into db (<a> <b> <c>) (<d> <e> 'f') (<g> <h> 7)",
    "insert into db from ntriples <file:x.nt>",
    "delete from db (<a> <b> <c>) (<d> <e> 'f')",
    "delete from db where (?s <a> ?o) and ?o > 3",
    "delete from db from turtle <u>",
    "load rdf_xml <file:x> into db",
    "unload file <file:x> from db",
    "export db raw to csv <file:out.csv>",
    "create database db",
    "drop database db",
    "enter namespace xmlns:dc <urn:dc>",
    "leave namespace xmlns:dc",
    "login alice secret",
};

TEST_F(AllocationFailure, EveryAllocationFailsTheRequest) {
  for (const char* request : kRequests) {
    SCOPED_TRACE(request);
    allocations = 0;
    fail_at = -1;
    query* q = nullptr;
    ASSERT_EQ(parse_query(request, &q), 0);
    query_free(q);
    int needed = allocations;
    ASSERT_GT(needed, 1);
    for (fail_at = 0; fail_at < needed; fail_at++) {
      SCOPED_TRACE(fail_at);
      allocations = 0;
      q = nullptr;
      EXPECT_EQ(parse_query(request, &q), ERR_FAILED);
      if (fail_at <= 1) {
        EXPECT_EQ(q, nullptr);  // the record or its text: none is handed out
      }
      query_free(q);
    }
  }
}

}  // namespace
