// Commands whose store fails for good or cannot write its log: they answer failure
// when nothing of theirs stays stored, and the store restarts within the process.
#include <algorithm>

#include "exec_fixture.h"
#include "store/store_internal.h"

// A store that restarts leaves the memory of the environment it replaced with the
// library, which cannot free it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdb-5.3.so\n"; }

namespace {

class ExecRestartTest : public ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
  }
  void TearDown() override {
    flush_log = real_log_flush;
    batch_commit_step = [](int) {};
    ExecTest::TearDown();
  }
  int (*const real_log_flush)(DB_ENV*) = flush_log;
};

// Waits for the restart under way to end, with patience.
void expect_serving_again() {
  EXPECT_TRUE(wait_until([] { return storage_serving(); })) << "the store did not serve again";
}

int log_flushes;
int counting_log_flush(DB_ENV* env) {
  ++log_flushes;
  return env->log_flush(env, nullptr);
}
int refuse_log_flush(DB_ENV*) { return ENOSPC; }

// The guard's own contract: an exclusive guard that wrote reports its commit's log
// flush, and a commit the log could not keep is gone once the store has restarted; a
// shared one and one that wrote nothing wait for nothing; a failed guard stores
// nothing of what was written under it.
TEST_F(ExecRestartTest, GuardReleaseReportsTheCommit) {
  flush_log = refuse_log_flush;
  {
    database_guard shared("db", database_guard::SHARED);
    EXPECT_EQ(shared.release(), 0);
  }
  {
    database_guard idle("db", database_guard::EXCLUSIVE);
    EXPECT_EQ(idle.release(), 0);
  }
  database_guard writer("db", database_guard::EXCLUSIVE);
  ASSERT_EQ(assert_triple("db", "a", "p", text_term("b"), TERM_RESOURCE), 0);
  EXPECT_EQ(writer.release(), ERR_FAILED);
  EXPECT_EQ(writer.release(), 0);
  flush_log = counting_log_flush;
  expect_serving_again();
  EXPECT_EQ(has_assertion("db", "a", "p", TERM_RESOURCE, text_term("b")), 0);
  log_flushes = 0;
  database_guard again("db", database_guard::EXCLUSIVE);
  ASSERT_EQ(assert_triple("db", "a", "p", text_term("b"), TERM_RESOURCE), 0);
  EXPECT_EQ(again.release(), 0);
  EXPECT_EQ(log_flushes, 1);

  database_guard failed("db", database_guard::EXCLUSIVE);
  ASSERT_EQ(assert_triple("db", "a", "p", text_term("c"), TERM_RESOURCE), 0);
  ASSERT_EQ(unassert_triple("db", "a", "p", text_term("b"), TERM_RESOURCE), 0);
  failed.fail(ERR_NO_DATABASE);
  failed.fail(ERR_FAILED);
  EXPECT_EQ(failed.release(), ERR_NO_DATABASE);
  EXPECT_EQ(has_assertion("db", "a", "p", TERM_RESOURCE, text_term("b")), 1);
  EXPECT_EQ(has_assertion("db", "a", "p", TERM_RESOURCE, text_term("c")), 0);
  flush_log = real_log_flush;
}

// A write whose commit cannot reach the disk was once answered #0, and stayed to be
// read. Each refused flush restarts the store, which then holds what the log held: a
// refused write is gone.
TEST_F(ExecRestartTest, FailedLogFlushIsNeverSuccess) {
  test_connection c(PERM_ALL);
  std::string doc = write_doc("one.nt", "<urn:a> <urn:b> <urn:c> .\n");
  std::string other = write_doc("other.nt", "<urn:d> <urn:b> <urn:c> .\n");
  ASSERT_EQ(c.request("insert into db (<a> <p> <b>)"), "#0\n");
  ASSERT_EQ(c.request("load ntriples <" + doc + "> into db"), "#0:1\n");
  flush_log = refuse_log_flush;
  const exchange steps[] = {
      {"insert into db (<a> <p> <c>)", "#-4\n"},
      {"select ?o from db where (<a> <p> ?o)", "?o\t\n<b>\t\n#0\n"},
      {"delete from db (<a> <p> <b>)", "#-4\n"},
      {"delete from db where (<a> <p> ?o)", "#-4\n"},
      {"select ?o from db where (<a> <p> ?o)", "?o\t\n<b>\t\n#0\n"},
      {"unload file <" + doc + "> from db", "#-4:0:0 Assertions removed\n"},
      {"select ?o from db where (<urn:a> <urn:b> ?o)", "?o\t\n<urn:c>\t\n#0\n"},
  };
  for (const exchange& step : steps) {
    SCOPED_TRACE(step.request);
    EXPECT_EQ(c.request(step.request), step.reply);
    expect_serving_again();
  }
  // A load's batch is made durable by its own prepares, which do not go through the
  // refused flush; it fails only when the log thread's flush meets the batch. Either
  // way its answer must say what stays.
  std::string load = c.request("load ntriples <" + other + "> into db");
  expect_serving_again();
  std::string stored = c.request("select ?s from db where (?s <urn:b> <urn:c>)");
  if (load == "#0:2\n") {
    EXPECT_EQ(stored, "?s\t\n<urn:d>\t\n<urn:a>\t\n#0\n");
  } else {
    EXPECT_EQ(load, "#-4:2\n");
    EXPECT_EQ(stored, "?s\t\n<urn:a>\t\n#0\n");
  }
  flush_log = real_log_flush;
  EXPECT_NE(new_log().find("Problems writing the log of db"), std::string::npos);
}

// The library fails for good once a load's batch is prepared: the batch is decided,
// and recovery commits it. The load once took the batch's lines out of its source log
// and answered #-4, so that nothing of what recovery stored could be unloaded.
TEST_F(ExecRestartTest, LoadKeepsTheLinesOfABatchDecidedBeforeAFailure) {
  std::string doc;
  for (int i = 0; i < 100; i++) doc += "<urn:s" + std::to_string(i) + "> <urn:p> <urn:o> .\n";
  std::string url = write_doc("hundred.nt", doc);
  batch_commit_step = [](int step) {
    if (step == 2) {
      ASSERT_EQ(panic_environment(), 0);
    }
  };
  test_connection c(PERM_ALL);
  EXPECT_EQ(c.request("load ntriples <" + url + "> into db"), "#0:1\n");
  batch_commit_step = [](int) {};
  expect_serving_again();
  std::string rows = c.request("select ?s from db where (?s <urn:p> <urn:o>)");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 102) << rows;
  EXPECT_EQ(c.request("unload file <" + url + "> from db"), "#0:100:100 Assertions removed\n");
  EXPECT_EQ(c.request("select ?s from db where (?s <urn:p> <urn:o>)"), "?s\t\n#0\n");
}

}  // namespace
