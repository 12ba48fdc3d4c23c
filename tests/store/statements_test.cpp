// Byte layouts of the three index files, assert and unassert, and the size limits.
#include <string>

#include "store/store_internal.h"
#include "store_fixture.h"

namespace {

const term_value R = text_term("r");

// A forward item has the key "subject|arc" and the value "kind, tab, source id, newline, target
// text". A reverse item has the key "target|arc" and holds the subject in the same value layout,
// always with kind 1 here, whatever kind the target has.
TEST_F(StoreTest, LayoutOfAllThreeFiles) {
  // Only growth from this reading is compared, so statements counted earlier in the process do not
  // matter.
  uint32_t before = assertion_count();
  EXPECT_EQ(assert_triple("db", "s", "p", text_term("r"), TERM_RESOURCE), 0);
  EXPECT_EQ(assert_triple("db", "s", "q", int_term(-7), TERM_INTEGER), 0);
  // Tab, newline and bar are the separators of the records themselves. The text is stored
  // unescaped, so only the first newline of a value ends its header.
  EXPECT_EQ(assert_triple("db", "s", "q", text_term("x\ty\nz|w"), TERM_LITERAL), 0);
  EXPECT_EQ(assertion_count() - before, 3u);
  // Items of one key read newest first.
  EXPECT_EQ(dump("findex.db"), (Pairs{{"s|p", "1\t0\nr"},
                                       {"s|q", "3\t0\nx\ty\nz|w"},
                                       {"s|q", "2\t0\n-7"}}));
  // Different keys come back in byte order: '-' sorts before 'r', and 'r' before 'x'.
  EXPECT_EQ(dump("rindex.db"), (Pairs{{"-7|q", "1\t0\ns"}, {"r|p", "1\t0\ns"},
                                       {"x\ty\nz|w|q", "1\t0\ns"}}));
  // The arc index lists a subject once per arc, however many targets it has there.
  EXPECT_EQ(dump("arcindex.db"), (Pairs{{"p", "1\t0\ns"}, {"q", "1\t0\ns"}}));
}

TEST_F(StoreTest, AssertAndUnassertCases) {
  uint32_t start = assertion_count();
  EXPECT_EQ(assert_triple("db", "s", "p", R, TERM_RESOURCE), 0);
  EXPECT_EQ(assert_triple("db", "s", "p", R, TERM_RESOURCE), 0);  // already there
  // Repeating a statement succeeds with 0 but is not counted and adds no item.
  EXPECT_EQ(assertion_count() - start, 1u);
  EXPECT_EQ(dump("findex.db").size(), 1u);
  EXPECT_EQ(dump("rindex.db").size(), 1u);

  // The same text as a literal is another statement.
  EXPECT_EQ(assert_triple("db", "s", "p", text_term("r"), TERM_LITERAL), 0);
  EXPECT_EQ(assertion_count() - start, 2u);
  EXPECT_EQ(has_assertion("db", "s", "p", TERM_LITERAL, text_term("r")), 1);
  // The target's kind appears in neither the reverse key nor its value, so the two statements give
  // byte-identical items. Both must be kept, one for each statement.
  EXPECT_EQ(dump("rindex.db"), (Pairs{{"r|p", "1\t0\ns"}, {"r|p", "1\t0\ns"}}));
  EXPECT_EQ(dump("arcindex.db"), (Pairs{{"p", "1\t0\ns"}}));

  // Removing one of two targets keeps the arc item; removing the last drops it.
  EXPECT_EQ(unassert_triple("db", "s", "p", R, TERM_RESOURCE), 0);
  EXPECT_EQ(has_assertion("db", "s", "p", TERM_RESOURCE, R), 0);
  EXPECT_EQ(has_assertion("db", "s", "p", TERM_LITERAL, text_term("r")), 1);
  EXPECT_EQ(dump("arcindex.db"), (Pairs{{"p", "1\t0\ns"}}));
  EXPECT_EQ(unassert_triple("db", "s", "p", R, TERM_RESOURCE), 0);  // not there
  // The count also rises on a removal: two asserts and one unassert make 3, while the unassert
  // that found nothing returned 0 and added nothing.
  EXPECT_EQ(assertion_count() - start, 3u);
  EXPECT_EQ(unassert_triple("db", "s", "p", text_term("r"), TERM_LITERAL), 0);
  EXPECT_EQ(assertion_count() - start, 4u);
  EXPECT_TRUE(dump("findex.db").empty());
  EXPECT_TRUE(dump("rindex.db").empty());
  EXPECT_TRUE(dump("arcindex.db").empty());
}

// The source id is part of a statement's identity: the same triple from sources 0 and 3 makes two
// forward and two reverse items, but one arc item. Asserting it again from source 3 changes
// nothing.
TEST_F(StoreTest, SameStatementFromTwoSources) {
  EXPECT_EQ(update_triple_indexes("db", "s", "p", R, TERM_RESOURCE, UPDATE_ASSERT, "0"), INDEX_DONE);
  EXPECT_EQ(update_triple_indexes("db", "s", "p", R, TERM_RESOURCE, UPDATE_ASSERT, "3"), INDEX_DONE);
  EXPECT_EQ(update_triple_indexes("db", "s", "p", R, TERM_RESOURCE, UPDATE_ASSERT, "3"),
            INDEX_NO_CHANGE);
  EXPECT_EQ(dump("findex.db"), (Pairs{{"s|p", "1\t3\nr"}, {"s|p", "1\t0\nr"}}));
  EXPECT_EQ(dump("rindex.db"), (Pairs{{"r|p", "1\t3\ns"}, {"r|p", "1\t0\ns"}}));
  EXPECT_EQ(dump("arcindex.db"), (Pairs{{"p", "1\t0\ns"}}));
  EXPECT_EQ(has_assertion("db", "s", "p", TERM_RESOURCE, R), 1);

  // Unloading source 0 leaves source 3's statement, arc item included (whose source
  // id is that of the first statement that listed the subject).
  EXPECT_EQ(update_triple_indexes("db", "s", "p", R, TERM_RESOURCE, UPDATE_UNASSERT, "0"),
            INDEX_DONE);
  EXPECT_EQ(dump("arcindex.db"), (Pairs{{"p", "1\t0\ns"}}));
  result_set* rs = nullptr;
  ASSERT_EQ(get_arc_sources("db", "p", &rs), 0);
  // The source id does not show in the result; the subject comes back as a resource, kind 1.
  EXPECT_EQ(drain(rs), (Strings{"1:s"}));
  EXPECT_EQ(update_triple_indexes("db", "s", "p", R, TERM_RESOURCE, UPDATE_UNASSERT, "3"),
            INDEX_DONE);
  EXPECT_TRUE(dump("arcindex.db").empty());
  EXPECT_EQ(update_triple_indexes("db", "s", "p", R, TERM_RESOURCE, UPDATE_UNASSERT, "3"),
            INDEX_NO_CHANGE);
  EXPECT_EQ(update_triple_indexes("db", "s", "p", R, TERM_RESOURCE, 7, "3"), 0);
}

// The 4 bytes are a one-digit kind, a tab, "0" and a newline, so 16379 bytes of text make a value
// of 16383, the longest accepted. The forward key "s|" plus 16381 bytes is also 16383 long, yet it
// is refused: keys have a lower limit than values.
TEST_F(StoreTest, RefusedStatementsTouchNothing) {
  struct Case {
    const char* what;
    std::string subject, arc, target;
    int kind;
    int rc;
  };
  // With source id "0" a value carries 4 bytes besides its text.
  const Case cases[] = {
      {"target at the value limit", "s", "p", std::string(16379, 't'), TERM_LITERAL, 0},
      {"target one past it", "s", "p", std::string(16380, 't'), TERM_LITERAL, ERR_FAILED},
      {"subject at the value limit", std::string(16379, 's'), "p", "r", TERM_RESOURCE, 0},
      {"subject one past it", std::string(16380, 's'), "p", "r", TERM_RESOURCE, ERR_FAILED},
      {"forward key past its limit", "s", std::string(16381, 'p'), "r", TERM_RESOURCE, ERR_FAILED},
      {"unknown kind", "s", "p", "r", TERM_FLOAT, ERR_FAILED},
  };
  // One count serves all three files because the accepted rows have different subjects. Two
  // accepted rows sharing subject and arc would add only one arc item and break the last check.
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(assert_triple("db", c.subject.c_str(), c.arc.c_str(), text_term(c.target.c_str()),
                            c.kind),
              c.rc);
    if (c.rc == 0) stored++;
    // Checking after every row shows a refused statement that was written to some of the files but
    // not all.
    EXPECT_EQ(dump("findex.db").size(), stored);
    EXPECT_EQ(dump("rindex.db").size(), stored);
    EXPECT_EQ(dump("arcindex.db").size(), stored);
  }
  EXPECT_EQ(assert_triple("nowhere", "s", "p", R, TERM_RESOURCE), ERR_NO_DATABASE);
}

TEST_F(StoreTest, IndexRecordBuilders) {
  key_buffer_holder key(make_index_key(int_term(-12), TERM_INTEGER, "a"));
  ASSERT_NE(key.buffer, nullptr);
  EXPECT_EQ(std::string(key.buffer->data, size_t(key.buffer->length)), "-12|a");
  // The length leaves out the closing zero byte: "-12|a" has length 5 and data[5] is the zero.
  EXPECT_EQ(key.buffer->data[key.buffer->length], '\0');
  key_buffer_holder value(make_index_value(int_term(42), TERM_INTEGER, "17"));
  ASSERT_NE(value.buffer, nullptr);
  EXPECT_EQ(std::string(value.buffer->data, size_t(value.buffer->length)), "2\t17\n42");
  // For a kind they do not store, both builders return null instead of a buffer, so callers must
  // check before using the result.
  EXPECT_EQ(make_index_key(R, 4, "a"), nullptr);
  EXPECT_EQ(make_index_value(R, 0, "0"), nullptr);
}

TEST_F(StoreTest, ProgressLineEveryThousandPuts) {
  // Each new statement is three puts; the counter is process-wide, so only the
  // spacing of the lines is checked.
  restart_with_log("400");
  // 700 new statements make 2100 puts, which pass at least two multiples of 1000 wherever the
  // counter stood. The subject changes each time because a repeated statement would put nothing.
  for (int i = 0; i < 700; i++)
    ASSERT_EQ(assert_triple("db", ("s" + std::to_string(i)).c_str(), "p", R, TERM_RESOURCE), 0);
  std::string log = read_log();
  size_t first = log.find("[");
  ASSERT_NE(first, std::string::npos) << log;
  size_t second = log.find("[", first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  // atoi stops at the first non-digit, so this compares just the numbers after the two brackets,
  // which must be consecutive.
  EXPECT_EQ(atoi(log.c_str() + second + 1), atoi(log.c_str() + first + 1) + 1);
}

TEST_F(StoreTest, TraceLines) {
  // The restart keeps the data directory, and "db" is used below without being opened again by the
  // test.
  restart_with_log("1800");
  ASSERT_EQ(assert_triple("db", "s", "p", int_term(5), TERM_INTEGER), 0);
  ASSERT_EQ(assert_triple("db", "s", "p", int_term(5), TERM_INTEGER), 0);
  result_set* rs = nullptr;
  ASSERT_EQ(find_statements("db", nullptr, nullptr, 0, term_value{}, &rs), 0);
  result_close(rs);
  trace_statement(LOG_TRACE, nullptr, nullptr, nullptr, text_term(nullptr), TERM_LITERAL);
  // The store is still running here, so its lines must have reached the file without waiting for
  // shutdown.
  std::string log = read_log();
  // The stored value is logged raw, so its own newline splits the "Added" message over two lines.
  EXPECT_NE(log.find("\nAsserting: (<s> <p> 5)\nAdded 2\t0\n5 (key s|p)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tAlready in database\n"), std::string::npos);
  // Absent pattern texts print as "(null)", never through a null pointer.
  EXPECT_NE(log.find("\nFind Statements:  (<(null)> <(null)> UNKNOWN_TYPE)"), std::string::npos);
  EXPECT_NE(log.find("(null) (<(null)> <(null)> '(null)')"), std::string::npos);
}

}  // namespace
