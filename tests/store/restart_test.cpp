// The storage restarts within the process when the library fails for good or the log
// cannot reach the disk: afterwards the store serves, and holds exactly what a start
// of a new process finds.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store_internal.h"
#include "store_fixture.h"

// An environment that failed keeps its memory in the library, which cannot free it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdb-5.3.so\n"; }

namespace {

class RestartTest : public StoreTest {
 protected:
  void TearDown() override {
    batch_commit_step = [](int) {};
    flush_log = real_log_flush_;
    StoreTest::TearDown();
  }

  // Every statement now, and again after a start of the store anew: the two agree.
  void expect_a_new_start_finds_the_same() {
    Strings now = all_statements();
    stop_store();
    start_store(dir_);
    EXPECT_EQ(all_statements(), now);
  }

  int (*const real_log_flush_)(DB_ENV*) = flush_log;
};

std::vector<batch_statement> batch_of(std::vector<std::string>& targets, int n) {
  std::vector<batch_statement> items;
  for (int i = 0; i < n; i++) targets.push_back("t" + std::to_string(i));
  for (const std::string& t : targets)
    items.push_back(batch_statement{"s", "p", text_term(t.c_str()), TERM_RESOURCE, 0});
  return items;
}

void panic_environment() {
  DB_ENV* env = store_environment();
  ASSERT_NE(env, nullptr);
  env->set_flags(env, DB_PANIC_ENVIRONMENT, 1);
}

// The library fails for good once the last of a batch's three transactions is
// prepared. The batch is decided then: its release answers success, and the restart's
// recovery commits it. Before, the release failed, the load took its source-log lines
// back, and every later write failed with a library code until a new process started.
TEST_F(RestartTest, PanicAfterThePreparesKeepsTheBatch) {
  ASSERT_EQ(assert_triple("db", "kept", "p", text_term("before"), TERM_RESOURCE), 0);
  batch_commit_step = [](int step) {
    if (step == 2) panic_environment();
  };
  std::vector<std::string> targets;
  std::vector<batch_statement> items = batch_of(targets, 100);
  database_guard guard("db", database_guard::EXCLUSIVE);
  ASSERT_EQ(update_batch("db", items.data(), items.size(), UPDATE_ASSERT, "3"), 0);
  EXPECT_EQ(guard.release(), 0);
  batch_commit_step = [](int) {};
  wait_for_storage();
  for (const std::string& t : targets)
    EXPECT_EQ(has_assertion("db", "s", "p", TERM_RESOURCE, text_term(t.c_str())), 1) << t;
  result_set* rs = nullptr;
  ASSERT_EQ(get_sources("db", TERM_RESOURCE, text_term("t7"), "p", &rs), 0);
  EXPECT_EQ(drain(rs), Strings{"1:s"});
  EXPECT_EQ(assert_triple("db", "after", "p", text_term("x"), TERM_RESOURCE), 0);
  ASSERT_EQ(get_targets("db", "after", "p", &rs), 0);
  EXPECT_EQ(drain(rs), Strings{"1:x"});
  expect_a_new_start_finds_the_same();
}

int refuse_log_flush(DB_ENV*) { return EIO; }

// A write whose log flush fails answers failure, and after the restart nothing of it
// is stored; before, the next read found it. Writes then succeed again.
TEST_F(RestartTest, FailedLogFlushLeavesNothingOfTheWrite) {
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("kept"), TERM_RESOURCE), 0);
  flush_log = refuse_log_flush;
  {
    database_guard writer("db", database_guard::EXCLUSIVE);
    ASSERT_EQ(assert_triple("db", "s", "p", text_term("refused"), TERM_RESOURCE), 0);
    EXPECT_EQ(writer.release(), ERR_FAILED);
  }
  flush_log = real_log_flush_;
  wait_for_storage();
  result_set* rs = nullptr;
  ASSERT_EQ(get_targets("db", "s", "p", &rs), 0);
  EXPECT_EQ(drain(rs), Strings{"1:kept"});
  {
    database_guard writer("db", database_guard::EXCLUSIVE);
    ASSERT_EQ(assert_triple("db", "s", "p", text_term("later"), TERM_RESOURCE), 0);
    EXPECT_EQ(writer.release(), 0);
  }
  ASSERT_EQ(get_targets("db", "s", "p", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:later", "1:kept"}));
  expect_a_new_start_finds_the_same();
}

// Every call of a failed environment answers DB_RUNRECOVERY; the store answers
// ERR_FAILED instead (an insert once answered the library's code), restarts, and every
// database serves again, also one not opened before.
TEST_F(RestartTest, LibraryCodesStayInsideAndTheStoreServesAgain) {
  ASSERT_EQ(open_named_database("other", 1, nullptr), 0);
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE), 0);
  stop_store();
  start_store(dir_);
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("o2"), TERM_RESOURCE), 0);
  panic_environment();
  EXPECT_EQ(assert_triple("db", "s", "p", text_term("lost"), TERM_RESOURCE), ERR_FAILED);
  wait_for_storage();
  EXPECT_EQ(assert_triple("other", "a", "b", text_term("c"), TERM_RESOURCE), 0);
  EXPECT_EQ(has_assertion("other", "a", "b", TERM_RESOURCE, text_term("c")), 1);
  EXPECT_EQ(all_statements(), (Strings{"s p 1:o2", "s p 1:o"}));
  expect_a_new_start_finds_the_same();
}

// When recovery fails too (here the log's folder has become a plain file), the
// process ends with status 1, for its supervisor to start it again.
TEST_F(RestartTest, RestartThatCannotRecoverEndsTheProcess) {
  stop_store();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    start_store(dir_, "200", dir_ + "/log");
    std::string folder = dir_ + "/" + LOG_FOLDER;
    std::filesystem::rename(folder, dir_ + "/moved");
    FILE* plain = fopen(folder.c_str(), "w");
    if (plain) fclose(plain);
    panic_environment();
    assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE);
    wait_for_storage();
    _exit(2);  // recovered where it could not
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_log().find("The store cannot restart"), std::string::npos) << read_log();
  std::filesystem::remove(dir_ + "/" + LOG_FOLDER);
  std::filesystem::rename(dir_ + "/moved", dir_ + "/" + LOG_FOLDER);
  start_store(dir_);
}

}  // namespace
