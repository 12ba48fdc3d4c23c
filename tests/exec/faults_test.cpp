// Replies that once went wrong: a crash on a repeated variable, resource cells that
// forged lines, the first failure lost, look-ups by target that ignored its kind, a
// failed flush or removal answered as success. Failures that restart the store are
// in restart_test.cpp.
#include "exec_fixture.h"
#include "regexp/regexp.h"
#include "store/store_internal.h"

namespace {

class FaultsTest : public ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
  }
  void TearDown() override {
    sync_index_file = real_sync;
    flush_log = real_log_flush;
    step_cursor = real_step;
    delete_where_removal = real_removal;
    condition_search = regexp_search;
    ExecTest::TearDown();
  }
  int (*const real_sync)(DB*) = sync_index_file;
  int (*const real_log_flush)(DB_ENV*) = flush_log;
  int (*const real_step)(DBC*, DBT*, DBT*, uint32_t) = step_cursor;

 public:
  static inline int (*const real_removal)(const char*, const char*, const char*, term_value,
                                          int) = delete_where_removal;
};

// Every statement of db as the full walk gives it, for comparing the store before and
// after a request.
std::string everything(test_connection& c) {
  return c.request("select ?s ?p ?o from db where (?s ?p ?o)");
}

struct statement {
  const char* subject;
  const char* arc;
  int kind;
  const char* text;  // or the decimal integer for TERM_INTEGER
};

void store_all(std::initializer_list<statement> statements) {
  for (const statement& s : statements) {
    term_value target = s.kind == TERM_INTEGER ? int_term(atoi(s.text)) : text_term(s.text);
    ASSERT_EQ(assert_triple("db", s.subject, s.arc, target, s.kind), 0) << s.subject;
  }
}

// (?x ?p ?x) over an integer target once bound ?x to the integer and handed it to the
// removal as a text: the server died. A variable in two positions must agree in kind
// and bytes.
TEST_F(FaultsTest, RepeatedVariableMustAgree) {
  store_all({{"http://ex/a", "http://ex/p", TERM_INTEGER, "-50"},
             {"c", "p", TERM_RESOURCE, "c"},
             {"a", "a", TERM_RESOURCE, "b"},
             {"d", "p", TERM_LITERAL, "d"}});
  test_connection c(PERM_ALL);
  expect_replies(c, {
                        {"delete from db where (?x ?p ?x)", "#0\n"},
                        {"delete from db where (?s ?x ?x)", "#0\n"},
                        {"select ?p from db where (<http://ex/a> ?p -50)",
                         "?p\t\n<http://ex/p>\t\n#0\n"},
                        {"select ?x ?p from db where (?x ?p ?x)", "?x\t?p\t\n#0\n"},
                        {"select ?x ?y from db where (?x ?x ?y)", "?x\t?y\t\n<a>\t<b>\t\n#0\n"},
                        {"insert into db (<c> <p> <c>)", "#0\n"},
                        {"select ?x ?p from db where (?x ?p ?x)", "?x\t?p\t\n<c>\t<p>\t\n#0\n"},
                        {"delete from db where (?x ?p ?x)", "#0\n"},
                        {"select ?p from db where (<c> ?p ?o)", "?p\t\n#0\n"},
                        {"select ?o from db where (<d> <p> ?o)", "?o\t\n\"d\"\t\n#0\n"},
                    });
}

// A resource holding a line feed once sent "#0>" as a line of its own: the client
// took it for the status line.
TEST_F(FaultsTest, ResourceCellsEscapeLineAndCellBreaks) {
  store_all({{"s", "lf", TERM_RESOURCE, "urn:x\n#0"},
             {"s", "tab", TERM_RESOURCE, "a\tb"},
             {"s", "cr", TERM_RESOURCE, "c\rd"},
             {"s", "bs", TERM_RESOURCE, "e\\f"},
             {"s", "plain", TERM_RESOURCE, "urn:\"q\"<>"}});
  test_connection c(PERM_ALL);
  expect_replies(c, {
                        {"select ?o from db where (<s> <lf> ?o)", "?o\t\n<urn:x\\n#0>\t\n#0\n"},
                        {"select ?o from db where (<s> <tab> ?o)", "?o\t\n<a\\tb>\t\n#0\n"},
                        {"select ?o from db where (<s> <cr> ?o) output variable-list",
                         "?o = <c\\rd>\t\n#0\n"},
                        {"select ?o from db where (<s> <bs> ?o)", "?o\t\n<e\\\\f>\t\n#0\n"},
                        {"select ?o from db where (<s> <plain> ?o)", "?o\t\n<urn:\"q\"<>>\t\n#0\n"},
                    });
}

// An insert of several statements once answered #0 when any but the last performed
// failed, and then one that failed kept the statements written before the failure:
// it answers the failure and stores none of them.
TEST_F(FaultsTest, InsertAnswersTheFirstFailureAndStoresNothing) {
  const std::string big = "urn:" + std::string(16400, 'b');
  test_connection c(PERM_ALL);
  const uint32_t count = assertion_count();
  expect_replies(c, {
                        {"enter namespace xmlns:big " + big, "#0\n"},
                        {"insert into db (<s1> <p> <o>) (<big:a> <p> <o>)", "#-4\n"},
                        {"insert into db (<big:a> <p> <o>) (<s2> <p> <o>)", "#-4\n"},
                        {"select ?s from db where (?s <p> <o>)", "?s\t\n#0\n"},
                        {"insert into db (<s1> <p> <o>) (<s2> <p> <o>)", "#0\n"},
                        {"delete from db (<s1> <p> <o>) (<big:a> <p> <o>)", "#-4\n"},
                        {"select ?s from db where (?s <p> <o>)", "?s\t\n<s1>\t\n<s2>\t\n#0\n"},
                    });
  EXPECT_EQ(assertion_count() - count, 2u);  // what the failed commands counted is taken back
}

int refuse_s2(const char* db, const char* subject, const char* arc, term_value target, int kind) {
  if (strcmp(subject, "s2") == 0) return ERR_FAILED;
  return FaultsTest::real_removal(db, subject, arc, target, kind);
}

// A delete-where once answered #0 whatever its removals answered, and then one that
// failed kept the removals made besides the failed one.
TEST_F(FaultsTest, DeleteWhereAnswersTheFirstFailedRemovalAndRemovesNothing) {
  store_all({{"s1", "p", TERM_RESOURCE, "o"},
             {"s2", "p", TERM_RESOURCE, "o"},
             {"s3", "p", TERM_RESOURCE, "o"}});
  delete_where_removal = refuse_s2;
  test_connection c(PERM_ALL);
  const uint32_t count = assertion_count();
  expect_replies(c, {
                        {"delete from db where (?s <p> <o>)", "#-4\n"},
                        {"select ?s from db where (?s <p> <o>)",
                         "?s\t\n<s3>\t\n<s2>\t\n<s1>\t\n#0\n"},
                    });
  EXPECT_EQ(assertion_count(), count);
}

// The full walk of a delete-where tells a subject holding '|' from an arc holding it
// by the reverse index; that look-up was once refused by the library as an invalid
// argument, and the request answered #-4.
TEST_F(FaultsTest, DeleteWhereOverKeysWithSeveralBars) {
  store_all({{"a|b", "c", TERM_RESOURCE, "t"}, {"a", "b|c", TERM_LITERAL, "u"}});
  test_connection c(PERM_ALL);
  expect_replies(c, {
                        {"delete from db where (?s ?p ?o) output tab-delimited",
                         "?s\t?p\t?o\t\n<a>\t<b|c>\t\"u\"\t\n<a|b>\t<c>\t<t>\t\n#0\n"},
                        {"select ?s ?p ?o from db where (?s ?p ?o)", "?s\t?p\t?o\t\n#0\n"},
                    });
}

int searches;
int gives_up_on_third_call(regexp* program, const char* subject) {
  return ++searches == 3 ? REGEXP_ABORTED : regexp_search(program, subject);
}

// A delete-where whose condition gave up part-way once kept what it had removed
// before: of 8 statements, 2 were gone after its #-4.
TEST_F(FaultsTest, DeleteWhereWhoseConditionGivesUpRemovesNothing) {
  for (int i = 0; i < 8; i++)
    ASSERT_EQ(assert_triple("db", ("s" + std::to_string(i)).c_str(), "p", text_term("urn:o"),
                            TERM_RESOURCE), 0);
  test_connection c(PERM_ALL);
  const std::string before = everything(c);
  condition_search = gives_up_on_third_call;
  searches = 0;
  EXPECT_EQ(c.request("delete from db where (?s <p> ?o) and ?o =~ <urn>"),
            "#-4:Regular expression too costly\n");
  EXPECT_EQ(searches, 3);
  EXPECT_EQ(everything(c), before);
}

int removal_code;
int fail_removal(const char*, const char*, const char*, term_value, int) { return removal_code; }

// A library's code once reached the client as it was ("#-30973" after a fatal store
// failure); the client knows the system's codes only.
TEST_F(FaultsTest, LibraryCodesAreSentAsFailure) {
  store_all({{"s1", "p", TERM_RESOURCE, "o"}});
  delete_where_removal = fail_removal;
  test_connection c(PERM_ALL);
  for (int code : {DB_RUNRECOVERY, DB_LOCK_DEADLOCK, DB_NOTFOUND, -6, -11}) {
    SCOPED_TRACE(code);
    removal_code = code;
    EXPECT_EQ(c.request("delete from db where (?s <p> <o>)"), "#-4\n");
  }
  removal_code = ERR_NO_DATABASE;
  EXPECT_EQ(c.request("delete from db where (?s <p> <o>)"), "#-5\n");
}

// The reverse index keys a target by its text only: '42', 42 and <42> once each
// found the subjects of all three, and a delete-where listed rows it did not remove.
TEST_F(FaultsTest, LookUpByTargetKeepsItsKind) {
  store_all({{"s1", "age", TERM_LITERAL, "42"},
             {"s2", "age", TERM_INTEGER, "42"},
             {"s3", "age", TERM_RESOURCE, "42"},
             {"q", "want", TERM_LITERAL, "42"},
             {"s3", "age", TERM_RESOURCE, "7"},
             {"u", "is", TERM_RESOURCE, "U"}});
  test_connection c(PERM_ALL);
  expect_replies(
      c, {
             {"select ?s from db where (?s <age> '42')", "?s\t\n<s1>\t\n#0\n"},
             {"select ?s from db where (?s <age> 42)", "?s\t\n<s2>\t\n#0\n"},
             {"select ?s from db where (?s <age> <42>)", "?s\t\n<s3>\t\n#0\n"},
             {"select ?s ?p from db where (?s ?p 42)", "?s\t?p\t\n<s2>\t<age>\t\n#0\n"},
             {"select ?s from db where (<q> <want> ?v) (?s <age> ?v)", "?s\t\n<s1>\t\n#0\n"},
             // a spurious arc of an optional pattern once made a row of its own
             {"select ?p from db where (<u> <is> <U>) ?(?s ?p '7')", "?p\t\n#0\n"},
             {"delete from db where (?s <age> '42') output tab-delimited", "?s\t\n<s1>\t\n#0\n"},
             {"select ?s from db where (?s <age> ?v) and ?s ne <s3>", "?s\t\n<s2>\t\n#0\n"},
         });
}

// One subject with the same text as a target of several kinds under one arc: the
// reverse index lists it once per statement, so a look-up of one kind once gave it once
// per kind. A statement stored under two source ids stays two rows.
TEST_F(FaultsTest, SubjectWithSeveralKindsOfOneTextComesOncePerStatement) {
  store_all({{"s", "age", TERM_LITERAL, "42"},
             {"s", "age", TERM_INTEGER, "42"},
             {"s", "age", TERM_RESOURCE, "42"},
             {"t", "age", TERM_INTEGER, "42"}});
  ASSERT_EQ(update_triple_indexes("db", "t", "age", int_term(42), TERM_INTEGER, UPDATE_ASSERT, "7"),
            INDEX_DONE);
  test_connection c(PERM_ALL);
  expect_replies(
      c, {
             {"select ?s from db where (?s <age> '42')", "?s\t\n<s>\t\n#0\n"},
             {"select ?s from db where (?s <age> <42>)", "?s\t\n<s>\t\n#0\n"},
             {"select ?s from db where (?s <age> 42)", "?s\t\n<t>\t\n<t>\t\n<s>\t\n#0\n"},
             {"delete from db where (?s <age> '42') output tab-delimited", "?s\t\n<s>\t\n#0\n"},
             {"select ?s from db where (?s <age> <42>)", "?s\t\n<s>\t\n#0\n"},
         });
}

int syncs;
int log_flushes;
int counting_sync(DB* handle) {
  ++syncs;
  return handle->sync(handle, 0);
}
int refuse_sync(DB*) { return EIO; }
int counting_log_flush(DB_ENV* env) {
  ++log_flushes;
  return env->log_flush(env, nullptr);
}

// A write waits for one flush of the log, which makes its commit durable, and flushes
// no index file; the first read after it flushes the three files for the readers'
// handles. A command that changed nothing waits for nothing.
TEST_F(FaultsTest, WriteWaitsForTheLogAndReadersFlushTheFiles) {
  sync_index_file = counting_sync;
  flush_log = counting_log_flush;
  test_connection c(PERM_ALL);
  ASSERT_EQ(c.request("select ?o from db where (<a> <p> ?o)"), "?o\t\n#0\n");
  const struct {
    const char* request;
    const char* reply;
    int log_flushes;
    int syncs;
  } cases[] = {
      {"insert into db (<a> <p> <b>) (<a> <p> <c>)", "#0\n", 1, 0},
      {"select ?o from db where (<a> <p> ?o)", "?o\t\n<b>\t\n<c>\t\n#0\n", 0, 3},
      {"select ?o from db where (<a> <p> ?o)", "?o\t\n<b>\t\n<c>\t\n#0\n", 0, 0},
      {"delete from db where (<a> <p> ?o) and ?o eq <x>", "#0\n", 0, 0},
      {"delete from db where (<a> <p> ?o) and ?o eq <c>", "#0\n", 1, 0},
      {"delete from db (<a> <p> <b>)", "#0\n", 1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    syncs = log_flushes = 0;
    EXPECT_EQ(c.request(k.request), k.reply);
    EXPECT_EQ(log_flushes, k.log_flushes);
    EXPECT_EQ(syncs, k.syncs);
  }
  flush_log = real_log_flush;
}

// Index pages that cannot reach their files (a full disk) once left readers with
// files that lacked them: a select answered #0 with no rows. Readers then read the
// environment's cache, and writes go on through the log.
// A load, whose log is durable before it answers, succeeds as well.
TEST_F(FaultsTest, FilesThatCannotBeFlushedStillReadWhole) {
  test_connection c(PERM_ALL);
  std::string doc = write_doc("two.nt", "<urn:a> <urn:b> <urn:c> .\n<urn:a> <urn:b> <urn:d> .\n");
  ASSERT_EQ(c.request("insert into db (<a> <p> <b>)"), "#0\n");
  sync_index_file = refuse_sync;
  expect_replies(c, {
                        {"load ntriples <" + doc + "> into db", "#0:1\n"},
                        {"select ?o from db where (<urn:a> <urn:b> ?o)",
                         "?o\t\n<urn:d>\t\n<urn:c>\t\n#0\n"},
                        {"unload file <" + doc + "> from db", "#0:2:2 Assertions removed\n"},
                        {"insert into db (<a> <p> <c>) (<d> <p> 'e')", "#0\n"},
                        {"select ?s ?o from db where (?s <p> ?o)",
                         "?s\t?o\t\n<d>\t\"e\"\t\n<a>\t<c>\t\n<a>\t<b>\t\n#0\n"},
                        {"select ?s from db where (?s <p> 'e')", "?s\t\n<d>\t\n#0\n"},
                        {"delete from db (<a> <p> <b>)", "#0\n"},
                        {"select ?o from db where (<a> <p> ?o)", "?o\t\n<c>\t\n#0\n"},
                    });
  EXPECT_NE(new_log().find("Problems syncing findex.db of db"), std::string::npos);
  sync_index_file = real_sync;
  EXPECT_EQ(c.request("select ?o from db where (<a> <p> ?o)"), "?o\t\n<c>\t\n#0\n");
}

int steps_taken;
int steps_left;  // when counting down: steps before the walk meets a damaged page
bool counting_down;
int fail_after_steps(DBC* cursor, DBT* key, DBT* data, uint32_t flags) {
  ++steps_taken;
  if (counting_down && --steps_left < 0) return DB_PAGE_NOTFOUND;
  return cursor->c_get(cursor, key, data, flags);
}

// A walk that met a damaged page once ended as if the items had run out: the select
// answered #0 with fewer rows. Each kind of walk now fails the request.
TEST_F(FaultsTest, WalkThatMeetsALibraryErrorFailsTheRequest) {
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(assert_triple("db", "a", "p", text_term(("o" + std::to_string(i)).c_str()),
                            TERM_RESOURCE), 0);
  ASSERT_EQ(assert_triple("db", "b", "p", text_term("o5"), TERM_RESOURCE), 0);
  test_connection c(PERM_ALL);
  const char* requests[] = {
      "select ?o from db where (<a> <p> ?o)",
      "select ?s ?o from db where (?s <p> ?o)",
      "select ?s ?p ?o from db where (?s ?p ?o)",
      "select ?s from db where (?s <p> <o5>)",
      "select ?p from db where (<b> ?p <o5>)",
      "select ?s ?t from db where (?s <p> <o5>) (?s <p> ?t)",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    step_cursor = fail_after_steps;
    steps_taken = 0;
    counting_down = false;
    std::string whole = c.request(request);
    ASSERT_TRUE(whole.ends_with("#0\n")) << whole;
    const int steps = steps_taken;
    counting_down = true;
    for (int k = 0; k < steps; k++) {
      steps_left = k;
      std::string reply = c.request(request);
      EXPECT_TRUE(reply.ends_with("\n#-4\n") || reply == "#-4\n") << k << ": " << reply;
    }
    step_cursor = real_step;
  }
}

// A delete-where whose walk met a library error once kept what it had removed before
// the error. Each walk that fails at any of its steps now leaves the store as it was.
TEST_F(FaultsTest, DeleteWhereWhoseWalkMeetsALibraryErrorRemovesNothing) {
  auto fill = [] {
    for (int i = 0; i < 20; i++)
      ASSERT_EQ(assert_triple("db", "a", "p", text_term(("o" + std::to_string(i)).c_str()),
                              TERM_RESOURCE), 0);
    ASSERT_EQ(assert_triple("db", "b", "p", text_term("o5"), TERM_RESOURCE), 0);
    ASSERT_EQ(assert_triple("db", "b", "q", text_term("o7"), TERM_RESOURCE), 0);
  };
  const char* requests[] = {
      "delete from db where (<a> <p> ?o)",
      "delete from db where (?s <p> ?o)",
      "delete from db where (?s ?p ?o)",
      "delete from db where (?s <p> <o5>)",
      "delete from db where (<b> ?p ?o)",
      "delete from db where (?s <p> <o5>) (?s ?q ?t)",
  };
  test_connection c(PERM_ALL);
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    ASSERT_NO_FATAL_FAILURE(fill());
    const std::string before = everything(c);
    step_cursor = fail_after_steps;
    steps_taken = 0;
    counting_down = false;
    ASSERT_EQ(c.request(request), "#0\n");
    const int steps = steps_taken;
    step_cursor = real_step;
    ASSERT_NE(everything(c), before);
    ASSERT_EQ(c.request("delete from db where (?s ?p ?o)"), "#0\n");
    ASSERT_NO_FATAL_FAILURE(fill());
    ASSERT_EQ(everything(c), before);
    step_cursor = fail_after_steps;
    counting_down = true;
    for (int k = 0; k < steps; k++) {
      steps_left = k;
      EXPECT_EQ(c.request(request), "#-4\n") << k;
      step_cursor = real_step;
      EXPECT_EQ(everything(c), before) << k;
      step_cursor = fail_after_steps;
    }
    step_cursor = real_step;
    ASSERT_EQ(c.request("delete from db where (?s ?p ?o)"), "#0\n");
  }
}

}  // namespace
