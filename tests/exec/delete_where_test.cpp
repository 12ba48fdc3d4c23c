// A delete-where removes in one pass per key what removals one by one would, found the
// same way: the same rows, the same count and the same items left in every file.
#include <string>
#include <vector>

#include "../store/store_fixture.h"
#include "exec_fixture.h"

namespace {

// Removals one statement after another, each found by a search of its own.
int remove_alone(const char* db, const char* subject, const char* arc, term_value target,
                 int kind) {
  return update_and_count(db, subject, arc, target, kind, UPDATE_UNASSERT, "0");
}

class DeleteWhereTest : public ExecTest {
 protected:
  void TearDown() override {
    delete_where_removal = grouped;
    ExecTest::TearDown();
  }

  // Keys with hundreds of items in each file, targets of one text in three kinds,
  // statements under a second source id (which a delete-where leaves), repeated
  // ones, and subjects and arcs holding '|'.
  void fill(const char* db) {
    ASSERT_EQ(open_named_database(db, 1, nullptr), 0);
    auto put = [&](const std::string& s, const std::string& a, term_value t, int kind,
                   const char* source = "0") {
      int rc = update_triple_indexes(db, s.c_str(), a.c_str(), t, kind, UPDATE_ASSERT, source);
      ASSERT_TRUE(rc == INDEX_DONE || rc == INDEX_NO_CHANGE) << s;
    };
    for (int i = 0; i < 300; i++) {
      std::string s = "e" + std::to_string(i);
      put(s, "type", text_term(i % 3 ? "T" : "U"), TERM_RESOURCE);
      put(s, "label", text_term(("l" + std::to_string(i % 40)).c_str()), TERM_LITERAL);
      if (i % 7 == 0) put(s, "type", text_term("T"), TERM_RESOURCE, "7");
      if (i % 11 == 0) put(s, "n", int_term(i % 5), TERM_INTEGER);
      put("hub", "link", text_term(s.c_str()), TERM_RESOURCE);
      if (i % 13 == 0) put("hub", "link", text_term(s.c_str()), TERM_RESOURCE, "7");
    }
    for (int kind : {TERM_RESOURCE, TERM_LITERAL}) put("e1", "age", text_term("42"), kind);
    put("e1", "age", int_term(42), TERM_INTEGER);
    put("a|b", "c", text_term("T"), TERM_RESOURCE);
    put("a", "b|c", text_term("T"), TERM_RESOURCE);
    put("a|b", "c|d", text_term("U"), TERM_RESOURCE);
  }

  // Every key/value pair of the three index files of db, in stored order.
  std::string dump(const char* db) {
    std::string out;
    for (const char* file : INDEX_FILE_NAMES) {
      out += std::string("== ") + file + "\n";
      for (const auto& [key, value] : dump_index_file(dir_ + "/data/" + db, file))
        out += key + " => " + value + "\n";
    }
    return out;
  }

  static inline int (*const grouped)(const char*, const char*, const char*, term_value, int) =
      delete_where_removal;
};

std::string on(std::string request, const std::string& db) {
  return request.replace(request.find("DB"), 2, db);
}

TEST_F(DeleteWhereTest, RemovesWhatRemovalsOneByOneRemove) {
  const char* requests[] = {
      "delete from DB where (?s ?p ?o)",
      "delete from DB where (?s <type> <T>)",
      "delete from DB where (?s <type> ?o)",
      "delete from DB where (<hub> <link> ?o)",
      "delete from DB where (<hub> ?p ?o)",
      "delete from DB where (?s ?p <T>)",
      "delete from DB where (?s ?p '42')",
      "delete from DB where (?s <link> ?o) and ?o =~ <e1>",
      "delete from DB where (?s ?p ?o) and ?s =~ <^a>",
      // walks by target and by arc that meet keys with removals put off
      "delete from DB where (?x <type> <T>) (?x ?p ?o) output tab-delimited",
      "delete from DB where (?x <type> ?t) (?y <type> ?t) output tab-delimited",
      "delete from DB where (<hub> <link> ?o) (?o <type> ?t) output tab-delimited",
      "delete from DB where (?x <label> ?l) (?y <label> ?l) (?y <type> ?t) output tab-delimited",
      "delete from DB where (?s <type> <U>) ?(?s <n> ?n) output tab-delimited",
      "delete from DB where (?s ?p <U>) (?z ?p ?w) output tab-delimited",
  };
  test_connection c(PERM_ALL);
  int n = 0;
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    const std::string alone = "alone" + std::to_string(n), group = "group" + std::to_string(n);
    n++;
    ASSERT_NO_FATAL_FAILURE(fill(alone.c_str()));
    ASSERT_NO_FATAL_FAILURE(fill(group.c_str()));
    ASSERT_EQ(dump(alone.c_str()), dump(group.c_str()));

    delete_where_removal = remove_alone;
    uint32_t start = assertion_count();
    const std::string expected = c.request(on(request, alone));
    const uint32_t expected_count = assertion_count() - start;
    delete_where_removal = grouped;
    start = assertion_count();
    EXPECT_EQ(c.request(on(request, group)), expected);
    EXPECT_EQ(assertion_count() - start, expected_count);
    EXPECT_GT(expected_count, 0u);
    EXPECT_EQ(dump(group.c_str()), dump(alone.c_str()));
  }
}

}  // namespace
