// A removal group: what it puts off no walk reads, what a walk may still meet goes at
// once, and what a walk stands on goes where it stands.
#include "store/store_internal.h"
#include "store_fixture.h"

namespace {

class RemovalGroupTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* s : {"s1", "s2", "s3"})
      ASSERT_EQ(assert_triple("db", s, "p", text_term("o"), TERM_RESOURCE), 0);
    ASSERT_EQ(assert_triple("db", "s1", "q", text_term("o"), TERM_RESOURCE), 0);
  }

  static int remove(const char* subject, const char* arc = "p") {
    return unassert_in_group("db", subject, arc, text_term("o"), TERM_RESOURCE);
  }

  static std::vector<std::string> sources(const char* arc = "p") {
    result_set* rs = nullptr;
    EXPECT_EQ(get_sources("db", TERM_RESOURCE, text_term("o"), arc, &rs), 0);
    return drain(rs);
  }
  static std::vector<std::string> arc_sources(const char* arc = "p") {
    result_set* rs = nullptr;
    EXPECT_EQ(get_arc_sources("db", arc, &rs), 0);
    return drain(rs);
  }
  static std::vector<std::string> arcs_in() {
    result_set* rs = nullptr;
    EXPECT_EQ(get_arcs_in("db", TERM_RESOURCE, text_term("o"), &rs), 0);
    return drain(rs);
  }
  using items = std::vector<std::string>;
};

// Reverse and arc items put off are gone for every walk that reads them later, by key
// and by prefix, and the settled group leaves the files as removals one by one do.
TEST_F(RemovalGroupTest, WalksNeverReadWhatWasPutOff) {
  database_guard guard("db", database_guard::EXCLUSIVE);
  removal_group group("db");
  EXPECT_EQ(remove("s2"), INDEX_DONE);
  EXPECT_EQ(remove("s9"), INDEX_NO_CHANGE);
  EXPECT_EQ(sources(), (items{"1:s3", "1:s1"}));
  EXPECT_EQ(arc_sources(), (items{"1:s3", "1:s1"}));
  EXPECT_EQ(remove("s1", "q"), INDEX_DONE);
  EXPECT_EQ(arcs_in(), (items{"1:p"}));
  EXPECT_EQ(remove("s1"), INDEX_DONE);
  EXPECT_EQ(remove("s3"), INDEX_DONE);
  EXPECT_EQ(group.settle(), 0);
  EXPECT_EQ(guard.release(), 0);
  EXPECT_EQ(arcs_in(), items{});
  for (const char* file : INDEX_FILE_NAMES) EXPECT_TRUE(dump(file).empty()) << file;
}

// A walk that stands on the item removed goes on past it; an item ahead of an open
// walk is removed at once, so the walk does not meet it.
TEST_F(RemovalGroupTest, OpenWalksSeeEachRemoval) {
  database_guard guard("db", database_guard::EXCLUSIVE);
  removal_group group("db");
  result_set* raw = nullptr;
  ASSERT_EQ(get_sources("db", TERM_RESOURCE, text_term("o"), "p", &raw), 0);
  result_set_ptr by_target(raw);
  ASSERT_EQ(get_arc_sources("db", "p", &raw), 0);
  result_set_ptr by_arc(raw);
  ASSERT_EQ(result_next(by_target.get()), 0);  // s3, the newest
  ASSERT_EQ(result_next(by_arc.get()), 0);
  EXPECT_EQ(result_text(by_target.get()), "s3");
  EXPECT_EQ(remove("s3"), INDEX_DONE);  // where both walks stand
  EXPECT_EQ(remove("s1"), INDEX_DONE);  // ahead of both
  EXPECT_EQ(walk_items(by_target.get()), items{"1:s2"});
  EXPECT_EQ(walk_items(by_arc.get()), items{"1:s2"});
  by_target.reset();
  by_arc.reset();
  EXPECT_EQ(group.settle(), 0);
  EXPECT_EQ(guard.release(), 0);
  EXPECT_EQ(sources(), items{"1:s2"});
  EXPECT_EQ(sources("q"), items{"1:s1"});
  EXPECT_EQ(arc_sources(), items{"1:s2"});
}

// Two statements of one subject, arc and target text in two kinds give the reverse
// index two equal items. Two walks stood on the first when both statements went: the
// second removal found its walk's item gone already, and removes the other.
TEST_F(RemovalGroupTest, TwoWalksOnOneItem) {
  ASSERT_EQ(assert_triple("db", "s", "a", text_term("42"), TERM_LITERAL), 0);
  ASSERT_EQ(assert_triple("db", "s", "a", int_term(42), TERM_INTEGER), 0);
  database_guard guard("db", database_guard::EXCLUSIVE);
  removal_group group("db");
  result_set_ptr walks[2];
  for (result_set_ptr& walk : walks) {
    result_set* raw = nullptr;
    ASSERT_EQ(get_sources("db", TERM_INTEGER, int_term(42), "a", &raw), 0);
    walk.reset(raw);
    ASSERT_EQ(result_next(walk.get()), 0);
  }
  EXPECT_EQ(unassert_in_group("db", "s", "a", text_term("42"), TERM_LITERAL), INDEX_DONE);
  EXPECT_EQ(unassert_in_group("db", "s", "a", int_term(42), TERM_INTEGER), INDEX_DONE);
  for (result_set_ptr& walk : walks) EXPECT_EQ(walk_items(walk.get()), items{});
  for (result_set_ptr& walk : walks) walk.reset();
  EXPECT_EQ(group.settle(), 0);
  EXPECT_EQ(guard.release(), 0);
  result_set* raw = nullptr;
  ASSERT_EQ(get_arcs_in("db", TERM_INTEGER, int_term(42), &raw), 0);
  EXPECT_EQ(drain(raw), items{});
}

// A group that is not settled stores none of what it put off once its guard fails.
TEST_F(RemovalGroupTest, UnsettledGroupOfAFailedGuardRemovesNothing) {
  const auto before = all_statements();
  {
    database_guard guard("db", database_guard::EXCLUSIVE);
    removal_group group("db");
    EXPECT_EQ(remove("s2"), INDEX_DONE);
    guard.fail(ERR_FAILED);
  }
  EXPECT_EQ(all_statements(), before);
  EXPECT_EQ(sources(), (items{"1:s3", "1:s2", "1:s1"}));
  EXPECT_EQ(arc_sources(), (items{"1:s3", "1:s2", "1:s1"}));
}

}  // namespace
