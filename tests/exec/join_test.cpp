// The planner's order, the join's access paths, optional patterns, conditions,
// delete-where, the row formats and a client that goes away.
#include <algorithm>
#include <regex>

#include "exec_fixture.h"
#include "regexp/regexp.h"

namespace {

class JoinTest : public ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
  }

  // Stores each "(s a t)" written as a request's triples, one request per statement so
  // that later statements are newer.
  void store(std::initializer_list<const char*> triples) {
    test_connection c(PERM_ALL);
    for (const char* t : triples) {
      SCOPED_TRACE(t);
      ASSERT_EQ(c.request(std::string("insert into db ") + t), "#0\n");
    }
  }

  // The store's look-ups in the order the trace shows them.
  std::vector<std::string> lookups() {
    static const std::regex kLookup(
        "\n(Get Targets|Get Arcs Out|Get Arcs In|Get Arc sources|Get Sources|Find "
        "Statements|Has Assertion)");
    std::string log = new_log();
    std::vector<std::string> out;
    for (std::sregex_iterator it(log.begin(), log.end(), kLookup), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  }

  // The reply with its rows sorted, for joins whose row order the store decides.
  static std::string sorted_rows(const std::string& reply) {
    std::vector<std::string> lines;
    std::stringstream in(reply);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    if (lines.size() > 2) std::sort(lines.begin() + 1, lines.end() - 1);
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
  }
};

TEST_F(JoinTest, PlannerOrder) {
  const struct {
    const char* request;
    std::vector<int> plan;  // the patterns in plan order, numbered as written from 1
  } cases[] = {
      {"select ?s from db where (?s <a> ?o) (?o <b> ?x)", {1, 2}},
      {"select ?x from db where (?x ?p ?y) (<r> ?p ?z)", {2, 1}},
      {"select ?x from db where ?(?x <label> ?l) (?x <type> <T>)", {2, 1}},
      {"select ?x from db where ?(?x <l> ?l) ?(<r> <l> ?m) (?x ?p ?y)", {3, 1, 2}},
      // only source and target variables lower a later pattern's cost
      {"select ?x from db where (<r> ?p ?x) (?a ?p ?b) (?x ?q ?c)", {1, 3, 2}},
      {"select ?x from db where (<a> <b> ?x) (<c> <d> <e>)", {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    query* q = nullptr;
    ASSERT_EQ(parse_query(c.request, &q), 0);
    build_plan(q);
    std::vector<int> plan;
    for (pattern* p = q->plan; p; p = p->plan_next) {
      int n = 1;
      for (pattern* w = q->patterns; w != p; w = w->next) ++n;
      plan.push_back(n);
    }
    EXPECT_EQ(plan, c.plan);
    for (variable* v = q->variables; v; v = v->next) EXPECT_EQ(v->bound_type, TERM_NONE);
    query_free(q);
  }
}

// Which look-up each level takes, seen through the store's trace.
TEST_F(JoinTest, AccessPaths) {
  store({"(<s1> <a> <o1>)", "(<o1> <b> <x1>)", "(<r> <p1> <z1>)", "(<i1> <type> <T>)",
         "(<i1> <label> 'one')"});
  const struct {
    const char* request;
    std::string reply;
    std::vector<std::string> lookups;
  } cases[] = {
      {"select ?s ?o ?x from db where (?s <a> ?o) (?o <b> ?x)",
       "?s\t?o\t?x\t\n<s1>\t<o1>\t<x1>\t\n#0\n",
       {"Get Arc sources", "Get Targets", "Get Targets"}},
      {"select ?z from db where (<r> ?p ?z) (?x ?p ?y)",
       "?z\t\n<z1>\t\n#0\n",
       {"Get Arcs Out", "Get Targets", "Get Arc sources", "Get Targets"}},
      // each subject of a look-up by target is counted for the target's kind, and
      // each arc checked for it
      {"select ?x from db where (?x <type> <T>)",
       "?x\t\n<i1>\t\n#0\n",
       {"Get Sources", "Get Targets"}},
      {"select ?p from db where (?s ?p <T>)",
       "?p\t\n<type>\t\n#0\n",
       {"Get Arcs In", "Get Sources", "Has Assertion", "Get Sources", "Get Targets"}},
      {"select ?p from db where (<i1> ?p 'one')",
       "?p\t\n<label>\t\n#0\n",
       {"Get Arcs Out", "Has Assertion", "Has Assertion"}},
      {"select ?x from db where (?x <type> <T>) (?x <label> 'one')",
       "?x\t\n<i1>\t\n#0\n",
       {"Get Sources", "Get Targets", "Has Assertion"}},
      {"select ?s from db where (?s ?p ?o) and ?o eq 'one'",
       "?s\t\n<i1>\t\n#0\n",
       {"Find Statements"}},
  };
  configure({"VERBOSITY_MASK=1000"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    test_connection conn(PERM_ALL);
    new_log();
    EXPECT_EQ(conn.request(c.request), c.reply);
    std::vector<std::string> seen = lookups();
    EXPECT_EQ(seen, c.lookups);
  }
}

// Each level keeps its walks from one candidate of the level above to the next and
// re-aims them: at a key with no items (s2 has no <b>), at a shorter key (s1 after
// s10's walk ended), after the walk met its end. The rows are those of a fresh
// look-up per candidate, in the store's order.
TEST_F(JoinTest, KeptWalksGiveTheRowsOfFreshLookUps) {
  store({"(<s10> <a> <k>)", "(<s10> <b> <o1>)", "(<s10> <b> <o2>)", "(<s2> <a> <k>)",
         "(<s1> <a> <k>)", "(<s1> <b> <o3>)", "(<s3> <a> 'k')"});
  const struct {
    const char* request;
    const char* reply;
  } cases[] = {
      {"select ?s ?o from db where (?s <a> <k>) (?s <b> ?o)",
       "?s\t?o\t\n<s1>\t<o3>\t\n<s10>\t<o2>\t\n<s10>\t<o1>\t\n#0\n"},
      {"select ?s ?p from db where (?s <a> <k>) (?s ?p ?x)",
       "?s\t?p\t\n<s1>\t<a>\t\n<s1>\t<b>\t\n<s2>\t<a>\t\n<s10>\t<a>\t\n<s10>\t<b>\t\n"
       "<s10>\t<b>\t\n#0\n"},
      {"select ?s ?o from db where (?s <a> ?k) ?(?s <b> ?o)",
       "?s\t?o\t\n<s3>\t\t\n<s1>\t<o3>\t\n<s2>\t\t\n<s10>\t<o2>\t\n<s10>\t<o1>\t\n#0\n"},
  };
  for (int round = 0; round < 2; round++) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request);
      test_connection conn(PERM_ALL);
      EXPECT_EQ(conn.request(c.request), c.reply);
    }
  }
}

// Rows are not made distinct: a statement stored by an insert and by a load shows twice.
TEST_F(JoinTest, StatementStoredTwiceGivesTwoRows) {
  store({"(<urn:a> <urn:b> <urn:c>)"});
  std::string doc = write_doc("one.nt", "<urn:a> <urn:b> <urn:c> .\n");
  test_connection c(PERM_ALL);
  EXPECT_EQ(c.request("load ntriples <" + doc + "> into db").substr(0, 3), "#0:");
  EXPECT_EQ(c.request("select ?o from db where (<urn:a> <urn:b> ?o)"),
            "?o\t\n<urn:c>\t\n<urn:c>\t\n#0\n");
}

TEST_F(JoinTest, FullWalkIsLoggedEachTimeItStarts) {
  store({"(<s1> <a> <o1>)", "(<s1> <a> <o2>)"});
  configure({"VERBOSITY_MASK=400"});
  test_connection c(PERM_ALL);
  new_log();
  std::string reply = c.request("select ?o ?x from db where (<s1> <a> ?o) (?x ?p ?y)");
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1 + 2 * 2 + 1);
  std::string log = new_log();
  const std::string line = "Returning ALL triples in the DB, this is slow and should be avoided.\n";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

TEST_F(JoinTest, OptionalPatternsAndAbsentBindings) {
  store({"(<i1> <type> <T>)", "(<i1> <label> 'one')", "(<i2> <type> <T>)", "(<x> <self> <x>)",
         "(<i1> <n> 5)"});
  test_connection conn(PERM_ALL);
  const struct {
    const char* request;
    std::string reply;
  } cases[] = {
      {"select ?x ?l from db where ?(?x <label> ?l) (?x <type> <T>)",
       "?x\t?l\t\n<i1>\t\"one\"\t\n<i2>\t\t\n#0\n"},
      // a path whose selected variables are all absent writes no row
      {"select ?l from db where (?x <type> <T>) ?(?x <label> ?l)", "?l\t\n\"one\"\t\n#0\n"},
      // the absent binding fails the condition, so i2's path ends
      {"select ?x ?l from db where (?x <type> <T>) ?(?x <label> ?l) and ?l eq 'ONE'",
       "?x\t?l\t\n<i1>\t\"one\"\t\n#0\n"},
      // an optional test whose statement is missing ends the path
      {"select ?x from db where (?x <type> <T>) ?(?x <label> 'one')", "?x\t\n<i1>\t\n#0\n"},
      // an absent source: the later pattern has nothing to look up
      {"select ?x ?l ?m from db where (?x <type> <T>) ?(?x <label> ?l) ?(?l <label> ?m)",
       "?x\t?l\t?m\t\n<i1>\t\"one\"\t\t\n<i2>\t\t\t\n#0\n"},
      {"select ?x ?m from db where (?x <type> <T>) ?(?x <label> ?l) (?l <label> ?m)",
       "?x\t?m\t\n#0\n"},
      // a literal or an integer as a source matches nothing
      {"select ?z from db where (?x <label> ?l) (?l ?p ?z)", "?z\t\n#0\n"},
      {"select ?z from db where (?x <n> ?l) (?l <n> ?z)", "?z\t\n#0\n"},
      // the full walk keeps a twice-used variable's statement only when both agree
      {"select ?x ?p from db where (?x ?p ?x)", "?x\t?p\t\n<x>\t<self>\t\n#0\n"},
      {"select * from db where (<i1> <type> <T>)", "\n#0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(sorted_rows(conn.request(c.request)), sorted_rows(c.reply));
  }
}

}  // namespace

namespace {

class ConditionTest : public JoinTest {
 protected:
  void SetUp() override {
    JoinTest::SetUp();
    store({"(<s> <v> 'abc')", "(<s> <v> 'ABC')", "(<s> <v> <abc>)", "(<s> <v> 5)", "(<s> <v> -5)",
           "(<s> <v> 12)"});
  }
  void TearDown() override {
    condition_search = regexp_search;
    JoinTest::TearDown();
  }
};

// Each operator with each kind of literal: only values of the literal's kind can pass.
TEST_F(ConditionTest, OperatorsAndKinds) {
  const struct {
    const char* condition;
    std::string rows;  // sorted
  } cases[] = {
      {"?o eq 'abc'", "\"ABC\"\t\n\"abc\"\t\n"},
      {"?o eq 'ab'", ""},
      {"?o ne 'abc'", ""},
      {"?o ne 'xyz'", "\"ABC\"\t\n\"abc\"\t\n"},
      {"?o eq <abc>", "<abc>\t\n"},
      {"?o eq <ABC>", "<abc>\t\n"},
      {"?o ne <x>", "<abc>\t\n"},
      {"?o =~ 'b'", "\"abc\"\t\n"},
      {"?o ~~ '^A'", "\"ABC\"\t\n"},
      {"?o !~ 'b'", "\"ABC\"\t\n"},
      {"?o =~ <^a>", "<abc>\t\n"},
      {"?o > 4", "12\t\n5\t\n"},
      {"?o < 5", "-5\t\n"},
      {"?o = 5", "5\t\n"},
      {"?o == -5", "-5\t\n"},
      {"?o != 5", "-5\t\n12\t\n"},
      {"?o <> 12", "-5\t\n5\t\n"},
      {"?o <= 5", "-5\t\n5\t\n"},
      {"?o >= 5", "12\t\n5\t\n"},
      {"?o >= 5 and ?o < 12", "5\t\n"},
      {"?z = 5", "\"ABC\"\t\n\"abc\"\t\n-5\t\n12\t\n5\t\n<abc>\t\n"},  // names no pattern variable
  };
  test_connection c(PERM_ALL);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.condition);
    std::string request = std::string("select ?o from db where (<s> <v> ?o) and ") + k.condition;
    EXPECT_EQ(sorted_rows(c.request(request)), "?o\t\n" + k.rows + "#0\n");
  }
}

int gives_up(regexp*, const char*) { return REGEXP_ABORTED; }

// A search that met its bound proves nothing either way: the request fails, saying
// why, rather than letting !~ pass or =~ fail on a guess.
TEST_F(ConditionTest, SearchThatGivesUpFailsTheRequest) {
  condition_search = gives_up;
  test_connection c(PERM_ALL);
  expect_replies(c, {
                        {"select ?o from db where (<s> <v> ?o) and ?o !~ 'x'",
                         "?o\t\n#-4:Regular expression too costly\n"},
                        {"select ?o from db where (<s> <v> ?o) and ?o =~ 'x'",
                         "?o\t\n#-4:Regular expression too costly\n"},
                        {"select ?s from db where (?s ?p ?o) and ?o !~ 'x'",
                         "?s\t\n#-4:Regular expression too costly\n"},
                        {"select ?o from db where (<s> <v> ?o) and ?o = 5", "?o\t\n5\t\n#0\n"},
                        {"delete from db where (<s> <v> ?o) and ?o !~ 'x'",
                         "#-4:Regular expression too costly\n"},
                    });
  condition_search = regexp_search;
  EXPECT_EQ(c.request("select ?o from db where (<s> <v> ?o) and ?o =~ 'ab'"),
            "?o\t\n\"abc\"\t\n#0\n");
}

TEST_F(JoinTest, DeleteWhere) {
  store({"(<i1> <type> <T>)", "(<i1> <label> 'one')", "(<i2> <type> <T>)", "(<i2> <label> 'two')",
         "(<u> <label> 'three')"});
  test_connection c(PERM_ALL);
  expect_replies(
      c, {
             // a pattern without a variable removes nothing
             {"delete from db where (<i1> <type> <T>)", "#0\n"},
             {"select ?x from db where (?x <type> <T>)", "?x\t\n<i2>\t\n<i1>\t\n#0\n"},
             // only what the pattern placed last matched goes
             {"delete from db where (?x <type> <T>) (?x <label> ?l)", "#0\n"},
             {"select ?x ?l from db where (?x <label> ?l)", "?x\t?l\t\n<u>\t\"three\"\t\n#0\n"},
             {"select ?x from db where (?x <type> <T>)", "?x\t\n<i2>\t\n<i1>\t\n#0\n"},
             // an output format writes every variable's row, removed first
             {"delete from db where (?x <type> ?t) output tab-delimited",
              "?x\t?t\t\n<i2>\t<T>\t\n<i1>\t<T>\t\n#0\n"},
             {"select ?x from db where (?x <type> <T>)", "?x\t\n#0\n"},
             {"delete from db where (?x ?p ?o) output variable-list",
              "?x = <u>\t?p = <label>\t?o = \"three\"\t\n#0\n"},
             {"select ?x from db where (?x ?p ?o)", "?x\t\n#0\n"},
             {"delete from nodb where (?x <type> <T>)", "#-5\n"},
         });
}

// Cells of both forms, escapes, and values longer than the cell buffer written whole.
TEST_F(JoinTest, RowFormats) {
  ASSERT_EQ(assert_triple("db", "s", "tab", text_term("a\tb\"c\\"), TERM_LITERAL), 0);
  ASSERT_EQ(assert_triple("db", "s", "neg", int_term(-5), TERM_INTEGER), 0);
  const std::string quotes(10000, '"');
  const std::string long_resource = "urn:" + std::string(9000, 'r');
  ASSERT_EQ(assert_triple("db", "s", "long", text_term(quotes.c_str()), TERM_LITERAL), 0);
  ASSERT_EQ(assert_triple("db", "s", "long", text_term(long_resource.c_str()), TERM_RESOURCE), 0);
  std::string escaped;
  for (size_t i = 0; i < quotes.size(); ++i) escaped += "\\\"";
  test_connection c(PERM_ALL);
  expect_replies(c,
                 {
                     {"select ?v from db where (<s> <tab> ?v)", "?v\t\n\"a\\tb\\\"c\\\\\"\t\n#0\n"},
                     {"select ?v from db where (<s> <neg> ?v)", "?v\t\n-5\t\n#0\n"},
                     {"select ?v ?p from db where (<s> ?p ?v) and ?v = -5 output variable-list",
                      "?v = -5\t?p = <neg>\t\n#0\n"},
                     {"select ?v ?p from db where (<s> ?p ?v) and ?p eq <tab> output r",
                      "?v = \"a\\tb\\\"c\\\\\"\t?p = <tab>\t\n#0\n"},
                     {"select ?v from db where (<s> <long> ?v)",
                      "?v\t\n<" + long_resource + ">\t\n\"" + escaped + "\"\t\n#0\n"},
                     {"select ?v from db where (<s> <long> ?v) output javascript",
                      "?v = <" + long_resource + ">\t\n?v = \"" + escaped + "\"\t\n#0\n"},
                 });
}

// A client that hangs up mid-result: logged once, no further rows or descents, and
// the request is still answered without harm.
TEST_F(JoinTest, ClientGoneStopsTheJoin) {
  for (int i = 0; i < 2000; ++i) {
    std::string s = "urn:s" + std::to_string(i);
    ASSERT_EQ(assert_triple("db", s.c_str(), "a", text_term("urn:o"), TERM_RESOURCE), 0);
    ASSERT_EQ(assert_triple("db", s.c_str(), "b", int_term(i), TERM_INTEGER), 0);
  }
  configure({"VERBOSITY_MASK=1800"});
  test_connection c(PERM_ALL);
  c.hang_up();
  new_log();
  EXPECT_EQ(handle_request("select ?s ?n from db where (?s <a> <urn:o>) (?s <b> ?n)", c.get()), 0);
  std::string log = new_log();
  const std::string gone = "Client closed the connection!\n";
  size_t first = log.find(gone);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(gone, first + 1), std::string::npos);
  size_t descents = 0;
  for (size_t at = log.find("\nGet Targets"); at != std::string::npos;
       at = log.find("\nGet Targets", at + 1))
    ++descents;
  EXPECT_LT(descents, 1000u);
}

}  // namespace
