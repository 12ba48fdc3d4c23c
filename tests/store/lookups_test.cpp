// The seven look-ups and their result sets, long items and the getters' codes.
#include <algorithm>
#include <string>

#include "store/store_internal.h"
#include "store_fixture.h"

namespace {

void put(const char* s, const char* p, const char* t, int kind = TERM_RESOURCE) {
  ASSERT_EQ(assert_triple("db", s, p, text_term(t), kind), 0) << s << " " << p << " " << t;
}

// The walk of get_targets on db, or nullptr (a failed test) when it cannot be opened.
result_set* get_targets_or_null(const char* subject, const char* arc) {
  result_set* rs = nullptr;
  EXPECT_EQ(get_targets("db", subject, arc, &rs), 0);
  return rs;
}

TEST_F(StoreTest, LookupsOfEachKind) {
  put("s", "a", "o1");
  put("s", "a", "o2");
  put("s", "b", "o1");
  put("s", "c", "seven", TERM_LITERAL);
  ASSERT_EQ(assert_triple("db", "s", "c", int_term(7), TERM_INTEGER), 0);
  put("sx", "c", "o1");  // a longer subject that the prefix s| must not reach
  put("s|", "d", "o1");  // a subject holding '|': its forward key begins with s|
  put("t", "a", "o1");
  ASSERT_EQ(assert_triple("db", "u", "a", int_term(-12), TERM_INTEGER), 0);

  struct Case {
    const char* what;
    int (*lookup)(result_set**);
    Strings items;
  };
  const Case cases[] = {
      {"targets newest first",
       [](result_set** rs) { return get_targets("db", "s", "a", rs); },
       {"1:o2", "1:o1"}},
      {"targets of two kinds",
       [](result_set** rs) { return get_targets("db", "s", "c", rs); },
       {"2:7", "3:seven"}},
      {"no targets", [](result_set** rs) { return get_targets("db", "s", "zz", rs); }, {}},
      {"arcs out, distinct, and the run of s| keys",
       [](result_set** rs) { return get_arcs_out("db", "s", rs); },
       {"1:a", "1:b", "1:c", "1:|d"}},
      {"arcs in",
       [](result_set** rs) { return get_arcs_in("db", TERM_RESOURCE, text_term("o1"), rs); },
       {"1:a", "1:b", "1:c", "1:d"}},
      {"arcs in of an integer",
       [](result_set** rs) { return get_arcs_in("db", TERM_INTEGER, int_term(-12), rs); },
       {"1:a"}},
      {"arc sources once each",
       [](result_set** rs) { return get_arc_sources("db", "a", rs); },
       {"1:u", "1:t", "1:s"}},
      {"sources",
       [](result_set** rs) { return get_sources("db", TERM_RESOURCE, text_term("o1"), "a", rs); },
       {"1:t", "1:s"}},
      {"sources of an integer",
       [](result_set** rs) { return get_sources("db", TERM_INTEGER, int_term(-12), "a", rs); },
       {"1:u"}},
      {"sources of a literal",
       [](result_set** rs) { return get_sources("db", TERM_LITERAL, text_term("seven"), "c", rs); },
       {"1:s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    result_set* rs = nullptr;
    ASSERT_EQ(c.lookup(&rs), 0);
    EXPECT_EQ(drain(rs), c.items);
  }
  // A subject holding '|' comes out of the full walk whole: the reverse index
  // confirms the split. Keys in byte order: 'x' sorts before '|'.
  EXPECT_EQ(all_statements(), (Strings{"sx c 1:o1", "s a 1:o2", "s a 1:o1", "s b 1:o1", "s c 2:7",
                                       "s c 3:seven", "s| d 1:o1", "t a 1:o1", "u a 2:-12"}));
}

TEST_F(StoreTest, HasAssertionMatchesWholeValuesOfTheRightKind) {
  put("s", "a", "longer target");
  put("s", "a", "long");
  put("s", "a", "lit", TERM_LITERAL);
  ASSERT_EQ(assert_triple("db", "s", "a", int_term(12345), TERM_INTEGER), 0);
  ASSERT_EQ(assert_triple("db", "s", "a", int_term(5), TERM_INTEGER), 0);
  struct Case {
    int kind;
    term_value target;
    int found;
  };
  const Case cases[] = {
      {TERM_RESOURCE, text_term("long"), 1},   {TERM_RESOURCE, text_term("longer target"), 1},
      {TERM_RESOURCE, text_term("longer"), 0}, {TERM_RESOURCE, text_term("lo"), 0},
      {TERM_LITERAL, text_term("long"), 0},    {TERM_LITERAL, text_term("lit"), 1},
      {TERM_RESOURCE, text_term("lit"), 0},    {TERM_INTEGER, int_term(5), 1},
      {TERM_INTEGER, int_term(12345), 1},      {TERM_INTEGER, int_term(1234), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind == TERM_INTEGER ? std::to_string(c.target.integer) : c.target.text);
    EXPECT_EQ(has_assertion("db", "s", "a", c.kind, c.target), c.found);
  }
  EXPECT_EQ(has_assertion("nowhere", "s", "a", TERM_RESOURCE, text_term("long")), ERR_NO_DATABASE);
}

TEST_F(StoreTest, LookupErrorsAndGetterCodes) {
  result_set* rs = nullptr;
  EXPECT_EQ(get_targets("nowhere", "s", "a", &rs), ERR_NO_DATABASE);
  EXPECT_EQ(get_arcs_in("db", TERM_FLOAT, text_term("x"), &rs), ERR_FAILED);
  EXPECT_EQ(get_sources("db", 0, text_term("x"), "a", &rs), ERR_FAILED);
  std::string huge(20000, 'k');
  EXPECT_EQ(get_targets("db", huge.c_str(), "a", &rs), ERR_FAILED);
  EXPECT_EQ(get_arc_sources("db", huge.c_str(), &rs), ERR_FAILED);
  EXPECT_EQ(rs, nullptr);

  term_value v;
  int32_t n;
  const char* text;
  EXPECT_EQ(result_next(nullptr), RESULT_END);
  EXPECT_EQ(result_value(nullptr, &v), RESULT_END);
  EXPECT_EQ(result_length(nullptr, &n), RESULT_END);
  EXPECT_EQ(result_type(nullptr, &n), RESULT_END);
  EXPECT_EQ(result_subject(nullptr, &text), RESULT_END);
  EXPECT_EQ(result_arc(nullptr, &text), RESULT_END);

  put("s", "a", "o");
  ASSERT_EQ(get_targets("db", "s", "a", &rs), 0);
  result_set_ptr held(rs);
  ASSERT_EQ(result_next(rs), 0);
  EXPECT_EQ(result_subject(rs, &text), ERR_FAILED);
  EXPECT_EQ(result_arc(rs, &text), ERR_FAILED);
  EXPECT_EQ(result_next(rs), RESULT_END);
}

TEST_F(StoreTest, LongItemsAreReadWhole) {
  // Items past the walks' first 4096-byte buffers, in every kind of walk.
  std::string subject(9000, 's'), arc(6000, 'a'), literal(12000, 'l');
  subject[0] = 'S';
  put(subject.c_str(), "p", literal.c_str(), TERM_LITERAL);
  put(subject.c_str(), "p", "short", TERM_LITERAL);  // shorter, after a longer item
  put("x", arc.c_str(), "o");
  put("x", "b", "o");
  put("y", "p", "o");

  result_set* rs = nullptr;
  ASSERT_EQ(get_targets("db", subject.c_str(), "p", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"3:short", "3:" + literal}));
  ASSERT_EQ(get_arc_sources("db", "p", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:y", "1:" + subject}));
  ASSERT_EQ(get_sources("db", TERM_LITERAL, text_term(literal.c_str()), "p", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:" + subject}));
  ASSERT_EQ(get_arcs_out("db", subject.c_str(), &rs), 0);  // a prefix past 4096 bytes
  EXPECT_EQ(drain(rs), (Strings{"1:p"}));
  ASSERT_EQ(get_arcs_out("db", "x", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:" + arc, "1:b"}));
  ASSERT_EQ(get_arcs_in("db", TERM_RESOURCE, text_term("o"), &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:" + arc, "1:b", "1:p"}));
  EXPECT_EQ(all_statements(), (Strings{subject + " p 3:short", subject + " p 3:" + literal,
                                       "x " + arc + " 1:o", "x b 1:o", "y p 1:o"}));
}

TEST_F(StoreTest, IntegersAfterLongerItemsParseWithinTheirLength) {
  ASSERT_EQ(assert_triple("db", "s", "a", int_term(3), TERM_INTEGER), 0);
  ASSERT_EQ(assert_triple("db", "s", "a", int_term(-2147483647 - 1), TERM_INTEGER), 0);
  ASSERT_EQ(assert_triple("db", "s", "a", int_term(98765), TERM_INTEGER), 0);
  result_set* rs = nullptr;
  ASSERT_EQ(get_targets("db", "s", "a", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"2:98765", "2:-2147483648", "2:3"}));
}

TEST_F(StoreTest, PrefixWalksAndLetterCase) {
  put("s", "A", "o");
  put("s", "a", "o");
  result_set* rs = nullptr;
  ASSERT_EQ(get_arcs_out("db", "s", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:A", "1:a"}));
  // An upper-case prefix runs on through the adjacent lower-case keys.
  put("S", "a", "o");
  put("S", "b", "o");
  ASSERT_EQ(get_arcs_out("db", "S", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:a", "1:b", "1:A", "1:a"}));
}

}  // namespace

// Keys with several '|': each item of one forward key is split where its own reverse
// item confirms it, so the full walk gives subjects and arcs whole.
TEST_F(StoreTest, FullWalkSplitsKeysWithSeveralBars) {
  ASSERT_EQ(assert_triple("db", "a", "b|p", text_term("x"), TERM_RESOURCE), 0);
  ASSERT_EQ(assert_triple("db", "a|b", "p", text_term("y"), TERM_LITERAL), 0);
  ASSERT_EQ(assert_triple("db", "a|b", "p", int_term(3), TERM_INTEGER), 0);
  ASSERT_EQ(assert_triple("db", "c|d|e", "q", text_term("z"), TERM_RESOURCE), 0);
  Strings walked = all_statements();
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (Strings{"a b|p 1:x", "a|b p 2:3", "a|b p 3:y", "c|d|e q 1:z"}));
}

namespace {

// A walk re-aimed from one key to the next gives exactly what a fresh look-up of the
// next key gives: a key without items, a shorter key, a walk re-aimed after meeting its
// end, a prefix walk whose new first arc is the old walk's last, and each look-up.
TEST_F(StoreTest, ReopenedWalkGivesWhatAFreshLookUpGives) {
  put("ss", "a", "o1");
  put("ss", "a", "o2");
  put("s", "a", "o3");
  put("s", "b", "o1");
  put("t", "b", "o2");
  put("t", "c", "o1");
  ASSERT_EQ(assert_triple("db", "u", "a", int_term(-12), TERM_INTEGER), 0);

  struct Aim {
    const char* subject = nullptr;
    const char* arc = nullptr;
    int kind = 0;
    term_value target{};
  };
  struct Case {
    const char* what;
    int (*lookup)(const Aim&, result_set**);
    std::vector<Aim> aims;  // the first opens the walk, each later one re-aims it
  };
  auto targets = [](const Aim& a, result_set** rs) {
    return get_targets("db", a.subject, a.arc, rs);
  };
  auto arcs_out = [](const Aim& a, result_set** rs) { return get_arcs_out("db", a.subject, rs); };
  auto arcs_in = [](const Aim& a, result_set** rs) {
    return get_arcs_in("db", a.kind, a.target, rs);
  };
  auto arc_sources = [](const Aim& a, result_set** rs) { return get_arc_sources("db", a.arc, rs); };
  auto sources = [](const Aim& a, result_set** rs) {
    return get_sources("db", a.kind, a.target, a.arc, rs);
  };
  auto statements = [](const Aim&, result_set** rs) {
    return find_statements("db", nullptr, nullptr, 0, term_value{}, rs);
  };
  const term_value o1 = text_term("o1"), o2 = text_term("o2");
  const Case cases[] = {
      {"targets: items, none, a shorter key, the same key again",
       targets,
       {{"ss", "a"}, {"s", "zz"}, {"s", "a"}, {"s", "a"}, {"ss", "a"}}},
      {"arcs out: the new walk's first arc is the last one's",
       arcs_out,
       {{"s"}, {"t"}, {"x"}, {"s"}}},
      {"arcs in",
       arcs_in,
       {{nullptr, nullptr, TERM_RESOURCE, o1}, {nullptr, nullptr, TERM_INTEGER, int_term(-12)}}},
      {"arc sources", arc_sources, {{nullptr, "a"}, {nullptr, "zz"}, {nullptr, "b"}}},
      {"sources",
       sources,
       {{nullptr, "a", TERM_RESOURCE, o2},
        {nullptr, "b", TERM_RESOURCE, o2},
        {nullptr, "a", TERM_INTEGER, int_term(-12)}}},
      {"the full walk starts again", statements, {{}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    result_set* raw = nullptr;
    ASSERT_EQ(c.lookup(c.aims[0], &raw), 0);
    result_set_ptr kept(raw);
    for (size_t i = 0; i < c.aims.size(); i++) {
      SCOPED_TRACE(i);
      const Aim& a = c.aims[i];
      if (i > 0) {
        ASSERT_EQ(result_reopen(kept.get(), a.subject, a.arc, a.kind, a.target), 0);
      }
      Strings walked = walk_items(kept.get());
      result_set* fresh = nullptr;
      ASSERT_EQ(c.lookup(a, &fresh), 0);
      EXPECT_EQ(walked, drain(fresh));
    }
  }
}

// A walk of targets re-aimed from subject to subject, as a join does for the subjects
// of an arc, gives what fresh look-ups give whether the next key is a few keys on, a
// few keys back, farther, absent, the same again, or beside a key with many items, and
// whether the walk before read all its items or stopped after the first.
TEST_F(StoreTest, ReaimedTargetWalksFindNearAndFarKeys) {
  auto subject = [](int i) {
    char name[16];
    snprintf(name, sizeof name, "s%03d", i);
    return std::string(name);
  };
  struct statement {
    std::string subject, arc, target;
    int kind;
  };
  std::vector<statement> list;
  for (int i = 0; i < 120; i++) {
    if (i % 7 == 3) continue;  // subjects without any statement
    for (const char* arc : {"a", "b", "c"}) {
      if (i % 5 == 1 && arc[0] == 'b') continue;  // without the arc b
      list.push_back({subject(i), arc, subject(i) + arc + "1", TERM_RESOURCE});
      if (i % 4 == 0) list.push_back({subject(i), arc, subject(i) + arc + "2", TERM_LITERAL});
    }
  }
  for (int k = 0; k < 3000; k++)  // items over several pages under one key
    list.push_back({subject(60), "b", "many" + std::to_string(k), TERM_LITERAL});
  std::vector<batch_statement> items;
  for (const statement& st : list)
    items.push_back({st.subject.c_str(), st.arc.c_str(), text_term(st.target.c_str()), st.kind, 0});
  {
    database_guard guard("db", database_guard::EXCLUSIVE);
    ASSERT_EQ(update_batch("db", items.data(), items.size(), UPDATE_ASSERT, "0"), 0);
    ASSERT_EQ(guard.release(), 0);
  }

  struct Case {
    const char* what;
    std::vector<int> subjects;  // of the arc b; -1 and 120 lie outside every key
    bool whole;                 // each walk read to its end
  };
  std::vector<int> up, down, by_three, far;
  for (int i = 0; i < 120; i++) up.push_back(i);
  for (int i = 119; i >= 0; i--) down.push_back(i);
  for (int i = 0; i < 120; i += 3) by_three.push_back(i);
  for (int i = 0; i < 120; i += 17) far.push_back(i);
  const Case cases[] = {
      {"up, one by one", up, true},
      {"down, one by one", down, true},
      {"up, stopping after the first item", up, false},
      {"down, stopping after the first item", down, false},
      {"every third", by_three, true},
      {"far apart", far, true},
      {"outside, then near the ends", {-1, 0, 119, 120, 118, -1, 1}, true},
      {"the same again, and past the key of many items", {59, 59, 60, 60, 61, 60, 59}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    result_set* raw = nullptr;
    ASSERT_EQ(get_targets("db", subject(c.subjects[0]).c_str(), "b", &raw), 0);
    result_set_ptr kept(raw);
    for (size_t i = 0; i < c.subjects.size(); i++) {
      std::string s = subject(c.subjects[i]);
      SCOPED_TRACE(s);
      if (i > 0) {
        ASSERT_EQ(result_reopen(kept.get(), s.c_str(), "b", 0, term_value{}), 0);
      }
      result_set* fresh = nullptr;
      ASSERT_EQ(get_targets("db", s.c_str(), "b", &fresh), 0);
      Strings expected = drain(fresh);
      if (c.whole) {
        EXPECT_EQ(walk_items(kept.get()), expected);
      } else if (expected.empty()) {
        EXPECT_EQ(result_next(kept.get()), RESULT_END);
      } else {
        ASSERT_EQ(result_next(kept.get()), 0);
        EXPECT_EQ(std::string(result_text(kept.get())), expected[0].substr(2));
      }
    }
  }
}

// A re-aimed walk reads what a new look-up would: a write since it opened is seen; a
// key that cannot be built fails the re-aim and leaves only the close.
TEST_F(StoreTest, ReopenAfterAWriteAndAfterAFailure) {
  put("s", "a", "o1");
  result_set* raw = nullptr;
  ASSERT_EQ(get_targets("db", "s", "a", &raw), 0);
  result_set_ptr rs(raw);
  EXPECT_EQ(walk_items(rs.get()), (Strings{"1:o1"}));
  put("s", "a", "o2");
  ASSERT_EQ(result_reopen(rs.get(), "s", "a", 0, term_value{}), 0);
  EXPECT_EQ(walk_items(rs.get()), (Strings{"1:o2", "1:o1"}));
  const std::string huge(MAX_KEY_LENGTH, 'k');
  EXPECT_EQ(result_reopen(rs.get(), huge.c_str(), "a", 0, term_value{}), ERR_FAILED);
  EXPECT_EQ(result_next(rs.get()), ERR_FAILED);
  EXPECT_EQ(result_reopen(rs.get(), "s", "a", 0, term_value{}), ERR_FAILED);
  EXPECT_EQ(result_reopen(nullptr, "s", "a", 0, term_value{}), ERR_FAILED);
}

}  // namespace

namespace {

// Walks of one thread open at once on the same file share its reader handle: each
// keeps its own place, and a write while one is open makes the next walk read a new
// handle, while the open walk finishes on the old one (closed only once it is done).
TEST_F(StoreTest, WalksOpenAtOnceOnOneFile) {
  put("s", "a", "o1");
  put("s", "a", "o2");
  put("t", "b", "o3");
  result_set* raw = nullptr;
  ASSERT_EQ(get_targets("db", "s", "a", &raw), 0);
  result_set_ptr first(raw);
  ASSERT_EQ(result_next(first.get()), 0);
  EXPECT_EQ(result_text(first.get()), "o2");
  EXPECT_EQ(drain(get_targets_or_null("t", "b")), (Strings{"1:o3"}));
  put("t", "b", "o4");
  EXPECT_EQ(drain(get_targets_or_null("t", "b")), (Strings{"1:o4", "1:o3"}));
  EXPECT_EQ(walk_items(first.get()), (Strings{"1:o1"}));
  first.reset();
  EXPECT_EQ(drain(get_targets_or_null("s", "a")), (Strings{"1:o2", "1:o1"}));
}

}  // namespace

namespace {

// Readers fetch a key's items many at a time: a key whose items fill several fetches,
// and an item too big for the first buffer, come back as a walk of the writer's own
// handle (one fetch per item) gives them, newest first.
TEST_F(StoreTest, ExactWalksFetchManyItemsAtOnce) {
  std::string big(MAX_VALUE_LENGTH - 40, 'b');
  std::vector<std::string> targets;
  for (int i = 0; i < 2500; i++) targets.push_back("target number " + std::to_string(i * 7));
  targets.insert(targets.begin() + 1200, big);
  {
    database_guard writer("db", database_guard::EXCLUSIVE);
    for (const std::string& t : targets) {
      ASSERT_EQ(assert_triple("db", "s", "p", text_term(t.c_str()), TERM_LITERAL), 0);
      ASSERT_EQ(assert_triple("db", t.substr(0, 200).c_str(), "q", text_term("o"), TERM_RESOURCE),
                0);
    }
    ASSERT_EQ(writer.release(), 0);
  }
  Strings expected_targets, expected_sources;
  for (auto t = targets.rbegin(); t != targets.rend(); ++t) {
    expected_targets.push_back("3:" + *t);
    expected_sources.push_back("1:" + t->substr(0, 200));
  }
  auto read_both = [](Strings* targets_out, Strings* sources_out) {
    result_set* rs = nullptr;
    ASSERT_EQ(get_targets("db", "s", "p", &rs), 0);
    *targets_out = drain(rs);
    ASSERT_EQ(get_sources("db", TERM_RESOURCE, text_term("o"), "q", &rs), 0);
    *sources_out = drain(rs);
  };
  Strings read_targets, read_sources;
  {
    database_guard reader("db", database_guard::SHARED);
    read_both(&read_targets, &read_sources);
  }
  EXPECT_EQ(read_targets, expected_targets);
  EXPECT_EQ(read_sources, expected_sources);
  {
    database_guard writer("db", database_guard::EXCLUSIVE);
    read_both(&read_targets, &read_sources);
  }
  EXPECT_EQ(read_targets, expected_targets);
  EXPECT_EQ(read_sources, expected_sources);
}

}  // namespace
