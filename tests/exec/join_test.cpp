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
      {"select ?z from db where (<r> ?p ?z) (?x ?p ?y)", "?z\t\n<z1>\t\n#0\n",
       {"Get Arcs Out", "Get Targets", "Get Arc sources", "Get Targets"}},
      {"select ?x from db where (?x <type> <T>)", "?x\t\n<i1>\t\n#0\n", {"Get Sources"}},
      {"select ?p from db where (?s ?p <T>)", "?p\t\n<type>\t\n#0\n",
       {"Get Arcs In", "Get Sources"}},
      {"select ?p from db where (<i1> ?p 'one')", "?p\t\n<label>\t\n#0\n",
       {"Get Arcs Out", "Has Assertion", "Has Assertion"}},
      {"select ?x from db where (?x <type> <T>) (?x <label> 'one')", "?x\t\n<i1>\t\n#0\n",
       {"Get Sources", "Has Assertion"}},
      {"select ?s from db where (?s ?p ?o) and ?o eq 'one'", "?s\t\n<i1>\t\n#0\n",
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
      // the full walk binds a twice-used variable to the target
      {"select ?x ?p from db where (?x ?p ?x)",
       "?x\t?p\t\n\"one\"\t<label>\t\n5\t<n>\t\n<T>\t<type>\t\n<T>\t<type>\t\n<x>\t<self>\t\n#0\n"},
      {"select * from db where (<i1> <type> <T>)", "\n#0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(sorted_rows(conn.request(c.request)), sorted_rows(c.reply));
  }
}

}  // namespace
