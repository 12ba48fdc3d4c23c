// The global namespace list, enter and leave on a connection, prefix matching and the
// order in which the three lists rewrite a query.
#include "exec_fixture.h"
#include "runtime/strings.h"

namespace {

// Calls the matcher and the rewriter directly on two hand-made entries, without a list or a
// connection. The text before the first colon must equal the prefix exactly, case included, and
// the rest is appended to the URI untouched, so "ex:a:b" becomes "urn:ex:a:b". An entry with an
// empty prefix takes only names that hold no colon at all, which is why even ":name" is refused.
TEST(Qname, MatchAndRewrite) {
  char ex[] = "ex";
  char empty[] = "";
  char uri[] = "urn:ex:";
  namespace_entry prefixed{ex, uri, nullptr};
  namespace_entry fallback{empty, uri, nullptr};
  const struct {
    const char* text;
    const namespace_entry* entry;
    int matches;
    const char* rewritten;
  } cases[] = {
      {"ex:name", &prefixed, 1, "urn:ex:name"}, {"ex:a:b", &prefixed, 1, "urn:ex:a:b"},
      {"ex:", &prefixed, 1, "urn:ex:"},         {"exa:name", &prefixed, 0, nullptr},
      {"EX:name", &prefixed, 0, nullptr},       {"name", &prefixed, 0, nullptr},
      {":name", &prefixed, 0, nullptr},         {"name", &fallback, 1, "urn:ex:name"},
      {"ex:name", &fallback, 0, nullptr},       {":name", &fallback, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qname_has_prefix(c.text, c.entry), c.matches);
    // A null expectation marks a text that must not match; expand_qname is called only for texts
    // that do.
    if (!c.rewritten) continue;
    char* out = expand_qname(c.text, c.entry);
    EXPECT_STREQ(out, c.rewritten);
    // The expanded name is a fresh string that the caller has to release.
    free_memory(out);
  }
}

std::string describe(const namespace_entry* list) {
  std::string out;
  for (const namespace_entry* e = list; e; e = e->next)
    out += "[" + std::string(e->prefix) + "|" + e->uri + "]";
  return out;
}

// A prefix runs up to a '<' and its URI up to the next '>'. The prefix takes at least one
// character, so in "<<u>" the first '<' is the prefix itself, while "<urn:x>" has no further '<'
// and yields nothing. An unfinished entry or tail is dropped without failing the init or losing
// the entries before it.
TEST_F(ExecTest, GlobalListFromTheSetting) {
  const struct {
    const char* value;
    const char* list;
  } cases[] = {
      {"ex<urn:ex:>", "[ex|urn:ex:]"},
      {"a<urn:a/>b<urn:b/>", "[a|urn:a/][b|urn:b/]"},
      {"<urn:x>", ""},
      {"ex<urn:ex:", ""},
      {"a<urn:a/>tail", "[a|urn:a/]"},
      {" a <u>", "[ a |u]"},
      {"a>b<u<v>", "[a>b|u<v]"},
      {"<<u>", "[<|u]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The previous case's list has to go before init builds one from the new value.
    global_namespaces_deinit();
    configure({std::string("NAMESPACES=") + c.value});
    EXPECT_EQ(global_namespaces_init(), 0);
    EXPECT_EQ(describe(global_namespace_list()), c.list);
  }
  global_namespaces_deinit();
  configure({});
  EXPECT_EQ(global_namespaces_init(), 0);
  EXPECT_EQ(describe(global_namespace_list()), "");
}

// Parses and rewrites a query without running it, so these tests can compare texts with no
// database open and only PERM_CONNECT.
class NamespaceTest : public ExecTest {
 protected:
  // The query's resource texts after the rewrite on conn, as "s a t" per pattern and
  // then each condition's literal.
  static std::string rewritten(test_connection& conn, const std::string& text) {
    query* q = nullptr;
    EXPECT_EQ(parse_query(text.c_str(), &q), 0);
    if (!q) return "";
    expand_query_namespaces(q, conn.get());
    std::string out;
    for (const pattern* p = q->patterns; p; p = p->next) {
      out += std::string(p->source) + " " + p->arc + " ";
      // The type decides which member of the target may be read. Variables appear under their bare
      // names, so a default namespace that leaves "p" or "o" alone shows that they are skipped.
      out += p->target_type == TERM_INTEGER ? std::to_string(p->target.integer) : p->target.text;
      out += ";";
    }
    for (const condition* c = q->conditions; c; c = c->next)
      out += std::string(" ") + (c->literal.text ? c->literal.text : "");
    query_free(q);
    return out;
  }
};

// The steps build on each other and cannot be reordered. The second "ex" hides the first, and each
// leave removes only the newest entry of that name, so urn:one/ comes back before "ex" is gone.
// Leaving a name that is not there still answers "#0". The keyword ignores case but the prefix
// does not: "Ex" never rewrites "ex:a".
TEST_F(NamespaceTest, EnterAndLeaveNewestFirst) {
  test_connection c(PERM_CONNECT);
  test_connection other(PERM_CONNECT);
  const std::string select = "select ?p from db where (<ex:a> ?p <name>)";
  const struct {
    const char* request;  // answered "#0\n"
    const char* after;
  } steps[] = {
      {"enter namespace xmlns:ex urn:one/", "urn:one/a p name;"},
      {"enter namespace xmlns:ex urn:two/", "urn:two/a p name;"},
      {"enter namespace xmlns urn:d/", "urn:two/a p urn:d/name;"},
      {"leave namespace xmlns:", "urn:two/a p name;"},
      {"enter namespace xmlns: urn:e/", "urn:two/a p urn:e/name;"},
      {"leave namespace XMLNS", "urn:two/a p name;"},
      {"leave namespace xmlns:ex", "urn:one/a p name;"},
      {"leave namespace xmlns:ex", "ex:a p name;"},
      {"leave namespace xmlns:ex", "ex:a p name;"},
      {"enter namespace XMLNS:Ex urn:x/", "ex:a p name;"},
      {"leave namespace xmlns:Ex", "ex:a p name;"},
      {"enter namespace xmlnsfoo urn:f/", "ex:a p urn:f/name;"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.request);
    EXPECT_EQ(c.request(s.request), "#0\n");
    EXPECT_EQ(rewritten(c, select), s.after);
    // The second connection enters nothing, so its unchanged text shows that the entries belong to
    // one connection.
    EXPECT_EQ(rewritten(other, select), "ex:a p name;");
  }
}

// The request's list first, then the connection's, then the global list, each seeing
// the texts as the previous one left them.
TEST_F(NamespaceTest, ListOrderAndWhatIsRewritten) {
  global_namespaces_deinit();
  configure({"NAMESPACES=urn<http://g/>ex<urn:g/>"});
  ASSERT_EQ(global_namespaces_init(), 0);
  test_connection c(PERM_CONNECT);
  ASSERT_EQ(c.request("enter namespace xmlns:ex urn:c/"), "#0\n");
  ASSERT_EQ(c.request("enter namespace xmlns urn:d/"), "#0\n");
  // Would catch the connection's list running after the global one, since results beginning
  // "http:" would then be rewritten again.
  ASSERT_EQ(c.request("enter namespace xmlns:http urn:h/"), "#0\n");
  const struct {
    const char* request;
    const char* texts;
  } cases[] = {
      // using wins, and its result no longer starts with the connection's "ex"
      {"select ?o from db where (<ex:a> <p> ?o) using ex for <urn:u/>",
       "http://g/u/a http://g/d/p o;"},
      {"select ?o from db where (<ex:a> <:b> ?o)", "http://g/c/a :b o;"},
      // literals and integers stay; resource condition literals are rewritten
      {"select ?o from db where (<s:x> <q:y> ?o) (<s:x> <q:y> 'ex:a') (<s:x> <q:y> 5) "
       "and ?o eq <ex:a> and ?o eq 'ex:a'",
       "s:x q:y o;s:x q:y ex:a;s:x q:y 5; http://g/c/a ex:a"},
      {"insert into db (<ex:a> <ex:b> 'ex:c')", "http://g/c/a http://g/c/b ex:c;"},
      {"delete from db (<ex:a> <ex:b> <ex:c>)", "http://g/c/a http://g/c/b http://g/c/c;"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    EXPECT_EQ(rewritten(c, k.request), k.texts);
  }
  // Without entries of its own, a connection falls through to the global "ex". The result
  // "urn:g/a" stays as it is, although the same list also has an entry for "urn".
  test_connection fresh(PERM_CONNECT);
  EXPECT_EQ(rewritten(fresh, "select ?o from db where (<ex:a> <urn:b> ?o)"),
            "urn:g/a http://g/b o;");
}

// The rewrite reaches the store: a short name finds the statement stored in full.
TEST_F(NamespaceTest, ShortNamesFindStoredStatements) {
  test_connection c(PERM_ALL);
  // The same select runs before and after the enter, so the only thing that can make the row
  // appear is the new prefix. The URI is joined on as written, hence its closing colon.
  expect_replies(c, {
                        {"create database db", "#0\n"},
                        {"insert into db (<urn:ex:a> <urn:ex:p> 'v')", "#0\n"},
                        {"select ?o from db where (<ex:a> <ex:p> ?o)", "?o\t\n#0\n"},
                        {"enter namespace xmlns:ex urn:ex:", "#0\n"},
                        {"select ?o from db where (<ex:a> <ex:p> ?o)", "?o\t\n\"v\"\t\n#0\n"},
                    });
}

}  // namespace
