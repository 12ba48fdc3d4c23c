// What parsing writes to the log at each verbosity: the exact lines, and nothing of
// a login.
#include <gtest/gtest.h>

#include <string>

#include "query/query.h"
#include "runtime/config.h"
#include "support.h"

namespace {

struct Case {
  const char* request;
  const char* mask;  // VERBOSITY_MASK for the parse
  // The whole standard output expected, compared exactly; an empty text means that nothing may be
  // printed.
  const char* log;
};

// In the delete rows, end counts from the start of the request: 15 bytes up to the pattern plus
// its 13 give 28, and the second try, finding no pattern, leaves it at 28.
const Case kCases[] = {
    {"select ?v from db where (?v <p> ?w) non-null", "700",
     "\n***** non-null is deprecated, use ?(src arc trg) instead!\n\n"},
    {"select ?x from db where (<a> <b> <c>)", "800", "Unconstrained variable : ?x\n"},
    {"select ?x from db where (<a> <b> <c>)", "700", ""},
    {"delete from db (<a> <b> <c>) x", "1000",
     "before next_triple(), qstring: (<a> <b> <c>) x\n"
     "after next_triple(), end-start: 13 ; end: 28\n"
     "before next_triple(), qstring:  x\n"
     "after next_triple(), end-start: 0 ; end: 28\n"},
    {"delete from db junk", "1000",
     "before next_triple(), qstring: junk\nafter next_triple(), end-start: 4 ; end: 19\n"},
    {"login alice secret", "FFFFFF00", ""},
    {"login alice secret extra", "FFFFFF00", ""},
};

TEST(ParseLog, Lines) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    ASSERT_EQ(config_from({"velmo", std::string("--VERBOSITY_MASK=") + c.mask}), 0);
    // Starts after the configuration is set, so its output is not compared.
    testing::internal::CaptureStdout();
    query* q = nullptr;
    // The result is ignored, as only the log matters here; q stays null if no record is made.
    parse_query(c.request, &q);
    query_free(q);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
    config_deinit();
  }
}

}  // namespace
