// The storage restarts within the process when the library fails for good or the log
// cannot reach the disk: afterwards the store serves, and holds exactly what a start
// of a new process finds.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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
    bulk_swap_step = [](int) { return 0; };
    prepare_transaction = real_prepare_;
    flush_log = real_log_flush_;
    step_cursor = real_step_;
    storage_waited = [] {};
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
  int (*const real_prepare_)(DB_TXN*, uint8_t*) = prepare_transaction;
  int (*const real_step_)(DBC*, DBT*, DBT*, uint32_t) = step_cursor;
};

// Waits for the restart under way to end, with patience.
void expect_serving_again() {
  EXPECT_TRUE(wait_until([] { return storage_serving(); })) << "the store did not serve again";
}

// Runs body in a child process: its status, 0 when body found nothing wrong, or -1
// when it had not ended within the patience (it is then killed).
template <typename Body>
int run_in_child(Body body, std::chrono::seconds patience = std::chrono::seconds(60)) {
  pid_t child = fork();
  if (child == 0) {
    body();
    _exit(::testing::Test::HasFailure() ? 3 : 0);
  }
  if (child < 0) return -1;
  int status = 0;
  if (!wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, patience)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// n texts: prefix followed by 0, 1, ...
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; i++) texts.push_back(prefix + std::to_string(i));
  return texts;
}

// The statements (subject, p, target) of a batch, one per target; they point into
// subject and targets.
std::vector<batch_statement> batch_of(const std::string& subject,
                                      const std::vector<std::string>& targets,
                                      int kind = TERM_RESOURCE) {
  std::vector<batch_statement> items;
  for (const std::string& t : targets)
    items.push_back(batch_statement{subject.c_str(), "p", text_term(t.c_str()), kind, 0});
  return items;
}

// The library fails for good once the last of a batch's three transactions is
// prepared. The batch is decided then: its release answers success, and the restart's
// recovery commits it. Before, the release failed, the load took its source-log lines
// back, and every later write failed with a library code until a new process started.
// A swap that fails once its bulk build's publish is decided (here the swap of the
// second file) restarts the storage, whose recovery finishes it: the database holds the
// whole build, as a new start finds it, and no file of the build is left.
std::atomic<int> swap_failures_left{0};

TEST_F(RestartTest, SwapThatFailsOnceDecidedIsFinishedByTheRestart) {
  swap_failures_left = 1;  // the restart's own swap goes through
  bulk_swap_step = [](int step) { return step == 3 && swap_failures_left.exchange(0) ? ERR_FAILED : 0; };
  std::vector<statement> list;
  for (int i = 0; i < 200; i++)
    list.push_back({"s" + std::to_string(i), "p" + std::to_string(i % 3), "o" + std::to_string(i),
                    TERM_RESOURCE});
  std::vector<batch_statement> items = items_of(list);
  ASSERT_EQ(open_named_database("other", 1, nullptr), 0);
  bulk_build* b = nullptr;
  ASSERT_EQ(bulk_begin("db", "0", "0", 0, &b), 1);
  ASSERT_EQ(bulk_add(b, items.data(), items.size()), 0);
  ASSERT_EQ(bulk_write_files(b), 0);
  {
    // A use of the storage, which the restart waits for, until the build has ended.
    database_guard reading("other", database_guard::SHARED);
    EXPECT_EQ(bulk_publish(b), 0);
    bulk_end(b);
  }
  expect_serving_again();
  for (const char* file : INDEX_FILE_NAMES) EXPECT_EQ(dump(file).size(), list.size()) << file;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/db"))
    EXPECT_FALSE(entry.path().string().ends_with(BULK_BUILD_SUFFIX)) << entry.path();
  expect_a_new_start_finds_the_same();
}

TEST_F(RestartTest, PanicAfterThePreparesKeepsTheBatch) {
  ASSERT_EQ(assert_triple("db", "kept", "p", text_term("before"), TERM_RESOURCE), 0);
  batch_commit_step = [](int step) {
    if (step == 2) {
      ASSERT_EQ(panic_environment(), 0);
    }
  };
  const std::string subject = "s";
  std::vector<std::string> targets = numbered("t", 100);
  std::vector<batch_statement> items = batch_of(subject, targets);
  database_guard guard("db", database_guard::EXCLUSIVE);
  ASSERT_EQ(update_batch("db", items.data(), items.size(), UPDATE_ASSERT, "3"), 0);
  EXPECT_EQ(guard.release(), 0);
  batch_commit_step = [](int) {};
  expect_serving_again();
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

int prepares;
int prepare_then_fail_third(DB_TXN* txn, uint8_t gid[DB_GID_SIZE]) {
  int rc = txn->prepare(txn, gid);
  return ++prepares == 3 && rc == 0 ? EIO : rc;
}
int fail_third(DB_TXN* txn, uint8_t gid[DB_GID_SIZE]) {
  if (++prepares == 3) return EIO;
  return txn->prepare(txn, gid);
}

// The last prepare of a batch fails: whether its record reached the log, only
// recovery can tell. The store restarts, and the release answers what recovery
// decided: success when the record was there (the batch is stored, and a load keeps
// its lines), failure when it was not (nothing is stored). Before, both answered
// failure, though recovery could commit the first.
//
// A thread that holds another use of the storage cannot wait for the restart, which
// waits for that use: the restart's recovery then aborts the batch, as its failure
// said. It once answered failure and recovery committed the batch.
TEST_F(RestartTest, FailedLastPrepareAnswersWhatRecoveryDecided) {
  ASSERT_EQ(open_named_database("held", 1, nullptr), 0);
  const struct {
    int (*prepare)(DB_TXN*, uint8_t*);
    bool other_use;  // a shared guard on another database, held until after the release
    int released;
    int stored;
  } cases[] = {{prepare_then_fail_third, false, 0, 1},
               {fail_third, false, ERR_FAILED, 0},
               {prepare_then_fail_third, true, ERR_FAILED, 0}};
  int run = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(run);
    // A subject new to the arc, so that all three files are written and prepared.
    std::string subject = "s" + std::to_string(run);
    std::vector<std::string> targets = numbered("t", 50);
    std::vector<batch_statement> items = batch_of(subject, targets);
    prepares = 0;
    prepare_transaction = k.prepare;
    std::optional<database_guard> other;
    if (k.other_use) other.emplace("held", database_guard::SHARED);
    database_guard guard("db", database_guard::EXCLUSIVE);
    ASSERT_EQ(update_batch("db", items.data(), items.size(), UPDATE_ASSERT, "2"), 0);
    EXPECT_EQ(guard.release(), k.released);
    other.reset();
    prepare_transaction = real_prepare_;
    expect_serving_again();
    for (const std::string& t : targets)
      EXPECT_EQ(has_assertion("db", subject.c_str(), "p", TERM_RESOURCE, text_term(t.c_str())),
                k.stored)
          << t;
    run++;
  }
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
  expect_serving_again();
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
  ASSERT_EQ(panic_environment(), 0);
  EXPECT_EQ(assert_triple("db", "s", "p", text_term("lost"), TERM_RESOURCE), ERR_FAILED);
  expect_serving_again();
  EXPECT_EQ(assert_triple("other", "a", "b", text_term("c"), TERM_RESOURCE), 0);
  EXPECT_EQ(has_assertion("other", "a", "b", TERM_RESOURCE, text_term("c")), 1);
  EXPECT_EQ(all_statements(), (Strings{"s p 1:o2", "s p 1:o"}));
  expect_a_new_start_finds_the_same();
}

// A walk that meets the failed environment (readers here read the environment's own
// handles) fails, and restarts the store as a write would.
TEST_F(RestartTest, WalkThatMeetsAFailedEnvironmentRestartsTheStore) {
  stop_store();
  set_store_tuning(STORE_CACHE_BYTES, false);
  start_store(dir_);
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE), 0);
  ASSERT_EQ(panic_environment(), 0);
  {
    database_guard reader("db", database_guard::SHARED);
    result_set* rs = nullptr;
    EXPECT_EQ(get_targets("db", "s", "p", &rs), ERR_FAILED);
  }
  expect_serving_again();
  result_set* rs = nullptr;
  ASSERT_EQ(get_targets("db", "s", "p", &rs), 0);
  EXPECT_EQ(drain(rs), Strings{"1:o"});
  EXPECT_EQ(assert_triple("db", "s", "p", text_term("o2"), TERM_RESOURCE), 0);
  stop_store();
  set_store_tuning(STORE_CACHE_BYTES);
  start_store(dir_);
}

// A failure that only the shut-down's last checkpoint meets starts no restart beside
// the closing store; the next start recovers.
TEST_F(RestartTest, FailureAtShutDownLeavesItToTheNextStart) {
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE), 0);
  ASSERT_EQ(panic_environment(), 0);
  stop_store();
  start_store(dir_);
  EXPECT_TRUE(storage_serving());
  EXPECT_EQ(all_statements(), Strings{"s p 1:o"});
  EXPECT_EQ(assert_triple("db", "s", "p", text_term("o2"), TERM_RESOURCE), 0);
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
    ASSERT_EQ(panic_environment(), 0);
    assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE);
    expect_serving_again();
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

// Runs body in a child process without the rights of root, which would write into a
// read-only folder; the data directory becomes the child's. The child's status: 0
// when body found nothing wrong.
template <typename Body>
int run_as_nobody(const std::string& dir, Body body) {
  return run_in_child([&] {
    if (geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (chown(entry.path().c_str(), kNobody, kNobody) != 0) _exit(4);
      if (chown(dir.c_str(), kNobody, kNobody) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(4);
    }
    body();
  });
}

// The log folder turns read-only while batches need a new log file: the library then
// fails for good. The restart waits for every use of the storage (here a guard held
// meanwhile, while the folder is made writable again), recovers, and the store holds
// exactly the batches that answered success.
TEST_F(RestartTest, ReadOnlyLogFolderRestartsTheStore) {
  stop_store();
  // Small log files, in a data directory of their own: a log file keeps its size.
  std::string own = dir_;
  dir_ = own + "/small-log";
  ASSERT_TRUE(std::filesystem::create_directory(dir_));
  set_store_tuning(STORE_CACHE_BYTES, true, 64u << 10);
  int status = run_as_nobody(own, [this] {
    start_store(dir_);
    ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
    ASSERT_EQ(open_named_database("held", 1, nullptr), 0);
    std::string folder = dir_ + "/" + LOG_FOLDER;
    database_guard held("held", database_guard::SHARED);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    std::vector<int> answers;
    std::vector<std::vector<std::string>> batches;
    std::thread writer([&] {
      for (int b = 0; b < 40 && (answers.empty() || answers.back() == 0); b++) {
        std::vector<std::string> targets =
            numbered("batch " + std::to_string(b) + " target ", 400);
        const std::string subject = "s";
        std::vector<batch_statement> items = batch_of(subject, targets, TERM_LITERAL);
        database_guard guard("db", database_guard::EXCLUSIVE);
        update_batch("db", items.data(), items.size(), UPDATE_ASSERT, "1");
        answers.push_back(guard.release());
        batches.push_back(targets);
      }
    });
    writer.join();
    ASSERT_NE(answers.back(), 0) << "every batch found room in the log";
    ASSERT_FALSE(storage_serving());
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(held.release(), 0);
    expect_serving_again();
    for (size_t b = 0; b < batches.size(); b++) {
      for (const std::string& t : batches[b])
        ASSERT_EQ(has_assertion("db", "s", "p", TERM_LITERAL, text_term(t.c_str())),
                  answers[b] == 0 ? 1 : 0)
            << t << " answered " << answers[b];
    }
    EXPECT_EQ(assert_triple("db", "after", "p", text_term("x"), TERM_RESOURCE), 0);
    result_set* rs = nullptr;
    ASSERT_EQ(get_targets("db", "after", "p", &rs), 0);
    EXPECT_EQ(drain(rs), Strings{"1:x"});
    expect_a_new_start_finds_the_same();
    stop_store();
  });
  set_store_tuning(STORE_CACHE_BYTES);
  EXPECT_EQ(status, 0);
  dir_ = own;
  start_store(dir_);
}

int recovery_code_at;  // the step of walks that answers DB_RUNRECOVERY, from 0; -1 for none
int walk_steps;
int ask_for_recovery_at_step(DBC* cursor, DBT* key, DBT* data, uint32_t flags) {
  if (walk_steps++ == recovery_code_at) return DB_RUNRECOVERY;
  return cursor->c_get(cursor, key, data, flags);
}

// Each step of a walk that meets the library's call for recovery fails the walk and
// restarts the store. Two steps once failed the walk only, and left the store serving
// a failed environment: a full scan's walk of the subjects an arc lists, and a prefix
// walk's step over a key that differs from the one before only in letter case.
TEST_F(RestartTest, WalkStepThatAsksForRecoveryRestartsTheStore) {
  // (u, b|p) under two source ids: for the second, a full scan walks the items of the
  // arc index to find which split of u|b|p is the statement's.
  ASSERT_EQ(assert_triple("db", "u", "b|p", text_term("o1"), TERM_RESOURCE), 0);
  ASSERT_EQ(update_triple_indexes("db", "u", "b|p", text_term("o2"), TERM_RESOURCE, UPDATE_ASSERT,
                                  "7"),
            INDEX_DONE);
  ASSERT_EQ(assert_triple("db", "S", "p1", text_term("x"), TERM_RESOURCE), 0);
  ASSERT_EQ(assert_triple("db", "s", "p1", text_term("y"), TERM_RESOURCE), 0);
  const struct {
    const char* name;
    int (*open)(result_set**);
    size_t items;
  } walks[] = {
      {"full scan",
       [](result_set** rs) { return find_statements("db", nullptr, nullptr, 0, term_value{}, rs); },
       4},
      {"arcs of S", [](result_set** rs) { return get_arcs_out("db", "S", rs); }, 1},
  };
  step_cursor = ask_for_recovery_at_step;
  for (const auto& w : walks) {
    SCOPED_TRACE(w.name);
    recovery_code_at = -1;
    walk_steps = 0;
    result_set* raw = nullptr;
    ASSERT_EQ(w.open(&raw), 0);
    ASSERT_EQ(drain(raw).size(), w.items);
    const int steps = walk_steps;
    for (int k = 0; k < steps; k++) {
      SCOPED_TRACE(k);
      recovery_code_at = k;
      walk_steps = 0;
      ASSERT_EQ(w.open(&raw), 0);
      result_set_ptr rs(raw);
      int rc;
      while ((rc = result_next(rs.get())) == 0) {
      }
      EXPECT_EQ(rc, ERR_FAILED);
      EXPECT_FALSE(storage_serving()) << "the walk left the failed storage serving";
      rs.reset();
      expect_serving_again();
    }
  }
  step_cursor = real_step_;
  EXPECT_EQ(all_statements().size(), 4u);
}

std::atomic<bool> fail_at_next_wait;
// Fails the storage once, at the first wait for it after fail_at_next_wait is set.
void fail_after_the_wait() {
  if (fail_at_next_wait.exchange(false)) store_code(DB_RUNRECOVERY);
}

// A thread never holds a database's lock outside a use of the storage while it waits
// for the storage's restart: the restart waits for every use, and a use may wait for
// that lock. Once, a reader whose storage failed between its wait and its use took its
// lock uncounted, and its walk then waited for the restart while a writer, in a use,
// waited for its lock; and a writer whose guard began on a failed storage held its
// lock while its look-up in another database waited. Each case runs in a child
// process, which a deadlock keeps from ending.
TEST_F(RestartTest, NoLockIsHeldOutsideAUseWhileTheRestartWaits) {
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE), 0);
  ASSERT_EQ(open_named_database("held", 1, nullptr), 0);
  ASSERT_EQ(open_named_database("other", 1, nullptr), 0);
  stop_store();
  storage_waited = fail_after_the_wait;
  // A reader's storage fails between its wait and its use; a writer in another use
  // then wants the database.
  int reader_case = run_in_child([this] {
    start_store(dir_);
    database_guard held("held", database_guard::SHARED);
    std::atomic<bool> locked{false};
    Strings found;
    std::thread reader([&] {
      database_handle* db = get_database("db");
      fail_at_next_wait = true;
      database_guard guard(db, database_guard::SHARED);
      locked = true;
      result_set* rs = nullptr;
      ASSERT_EQ(get_targets("db", "s", "p", &rs), 0);
      found = drain(rs);
    });
    ASSERT_TRUE(wait_until([] { return !storage_serving(); }));
    // A reader that took its lock at once does so in this time; one that waits for the
    // restart does not take it before this thread's use ends.
    wait_until([&] { return locked.load(); }, std::chrono::seconds(1));
    {
      database_guard writer("db", database_guard::EXCLUSIVE);
      EXPECT_EQ(assert_triple("db", "s", "p", text_term("refused"), TERM_RESOURCE), ERR_FAILED);
    }
    held.release();
    reader.join();
    EXPECT_EQ(found, Strings{"1:o"});
    stop_store();
  }, std::chrono::seconds(30));
  EXPECT_EQ(reader_case, 0) << "a reader held its lock outside a use";
  // A writer whose guard began on the failed storage looks into another database while
  // a reader in another use waits for its lock.
  int writer_case = run_in_child([this] {
    start_store(dir_);
    ASSERT_EQ(open_named_database("other", 0, nullptr), 0);
    std::atomic<bool> holding{false}, locked{false};
    std::thread reader([&] {
      database_guard held("held", database_guard::SHARED);
      holding = true;
      ASSERT_TRUE(wait_until([&] { return locked.load(); }));
      database_guard guard("db", database_guard::SHARED);
    });
    ASSERT_TRUE(wait_until([&] { return holding.load(); }));
    database_handle* db = get_database("db");
    store_code(DB_RUNRECOVERY);
    {
      database_guard writer(db, database_guard::EXCLUSIVE);
      locked = true;
      result_set* rs = nullptr;
      EXPECT_EQ(get_targets("other", "s", "p", &rs), ERR_FAILED);
    }
    reader.join();
    expect_serving_again();
    result_set* rs = nullptr;
    ASSERT_EQ(get_targets("db", "s", "p", &rs), 0);
    EXPECT_EQ(drain(rs), Strings{"1:o"});
    stop_store();
  }, std::chrono::seconds(30));
  EXPECT_EQ(writer_case, 0) << "a writer held its lock outside a use";
  storage_waited = [] {};
  start_store(dir_);
}

// A failure that comes once a shut-down has waited for the last restart starts one
// more, which the shut-down waits for without the lock that restart needs. Once, the
// shut-down held that lock while it waited, and never ended.
TEST_F(RestartTest, ShutDownWaitsForARestartThatBeganAfterItsWait) {
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE), 0);
  stop_store();
  storage_waited = fail_after_the_wait;
  int status = run_in_child([this] {
    start_store(dir_);
    fail_at_next_wait = true;
    stop_store();
    start_store(dir_);
    EXPECT_EQ(all_statements(), Strings{"s p 1:o"});
    stop_store();
  }, std::chrono::seconds(30));
  EXPECT_EQ(status, 0) << "the shut-down did not end";
  storage_waited = [] {};
  start_store(dir_);
}

}  // namespace
