// The Berkeley DB environment and its checkpoints, its restart after a fatal failure,
// the index files' handles, the transactions of writers, flushing for readers, the
// per-thread reader cache and the reader-writer guard.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "store/store_internal.h"

namespace {

const char* const kOpenFailures[3] = {"Cannot open findex.db\n", "Cannot open rindex\n",
                                      "Cannot open arcindex \n"};

// The log is written in buffers of up to this size, a quarter of a log file at most.
constexpr uint32_t LOG_BUFFER_BYTES = 4u << 20;
// A checkpoint is taken once this much log was written since the last one, or once a
// minute has passed with anything written; the checkpoint thread looks this often
// (the library's look is a comparison), and after a failed checkpoint waits longer.
// Little log between checkpoints keeps the index files close behind it, and a start
// after a crash writes what they lack: so it needs little free space, and the log
// little room.
constexpr uint32_t CHECKPOINT_LOG_KBYTES = 2u << 10;
constexpr uint32_t CHECKPOINT_MINUTES = 1;
constexpr std::chrono::milliseconds CHECKPOINT_POLL{100};
constexpr std::chrono::milliseconds CHECKPOINT_RETRY{5000};

DB_ENV* environment;
std::string environment_home;  // the data directory the environment was opened in
uint32_t cache_bytes = STORE_CACHE_BYTES;
uint32_t log_file_bytes = LOG_FILE_BYTES;
bool use_reader_handles = true;

// One counter orders the store's events: a start or stop of the store, and every
// write. Records stamped before the current run began are stale whatever they name.
std::atomic<uint64_t> epoch{1};
std::atomic<uint64_t> run_began{1};

// Once the environment serves, the library's own messages go nowhere: every failure is
// logged by the store.
void drop_library_message(const DB_ENV*, const char*, const char*) {}

// While the environment opens and recovers, the library's message is the only account
// of why it cannot (a log folder it may not write, a log record it cannot read).
void log_library_message(const DB_ENV*, const char*, const char* message) {
  log_output(LOG_ERROR, "Berkeley DB: %s\n", message);
}

int flush_log_with_library(DB_ENV* env) { return env->log_flush(env, nullptr); }

// A thread of the store, started with the environment and stopped before it closes.
// Its loop waits on wake_, under mutex_, for its work or for stopping_. A class that
// runs one stops it in its own destructor, before its members go.
class store_thread {
 protected:
  // Starts loop; failure is logged when no thread can be made.
  template <typename Loop>
  void launch(Loop loop, const char* failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    try {
      thread_ = std::thread(loop);
    } catch (const std::system_error&) {
      log_output(LOG_ERROR, "%s", failure);
    }
  }
  // Asks the loop to end and waits for it. From then on running() is false.
  void halt() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      ending = std::move(thread_);
    }
    wake_.notify_one();
    if (ending.joinable()) ending.join();
  }
  bool running() const { return thread_.joinable(); }  // under mutex_

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;

 private:
  std::thread thread_;
};

// ---- Restarts after a fatal failure ----

int restart_storage();

// Whether the storage serves, and its uses: every guard, statement transaction, walk
// outside a guard and flush is one. Once the library reports that the environment
// needs recovery, or the log cannot reach the disk, the storage has failed: no new use
// begins (each answers ERR_FAILED at once), the running ones end with failures of
// their own, and when the last has ended, a thread of its own closes every handle and
// the environment and opens them again with recovery, which keeps exactly what the
// log holds. When even that fails, the process ends with status 1 for its supervisor
// to start it again.
class storage_state {
 public:
  // Begins a use; false once the storage has failed. Without a lock: a use counts
  // before it looks at the failure, and the restart looks at the uses after it set it.
  bool enter() {
    users_.fetch_add(1);
    if (failed_.load()) {
      end_use();
      return false;
    }
    thread_uses++;
    return true;
  }
  void leave() {
    thread_uses--;
    end_use();
  }
  bool serving() const { return !failed_.load(std::memory_order_relaxed); }
  // Whether the calling thread is inside a use, which the restart waits for.
  static bool in_use() { return thread_uses > 0; }
  // Whether the calling thread may wait for a restart once it has ended `own` uses of
  // its own: it is then in no use and holds no database's lock (a use may wait for
  // that lock), and the store is not shutting down, which starts no restart.
  bool may_wait(int own = 0) {
    if (thread_uses > own || locks_held > 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return !closing_;
  }
  // Database locks the calling thread holds outside any use of its own.
  static thread_local int locks_held;

  // The storage failed (why, for the log): refuses new uses and starts the restart.
  void fail(const char* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_.load()) return;
    failed_.store(true);
    log_output(LOG_ERROR, "The store failed (%s): it restarts with recovery\n", why);
    // Nothing more reaches the files or the log: the restart keeps what is durable.
    // Only the restart, while the storage has failed, replaces the environment.
    if (environment && panic_environment() != 0)
      log_output(LOG_ERROR, "Cannot stop the failed environment's writes\n");
    if (closing_) return;  // the next start recovers
    if (restarter_.joinable()) restarter_.join();  // the last restart has ended
    try {
      restarter_ = std::thread([this] { restart(); });
    } catch (const std::system_error&) {
      give_up("no thread for the restart");
    }
  }

  // Returns once the storage serves again, or at once in a shut-down, which starts no
  // restart.
  void wait_until_serving() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !failed_.load() || closing_; });
  }

  // Waits for a restart under way, and starts none from then on: a shut-down. One
  // that began after the wait needs the lock to end, so it is joined without it.
  void settle() {
    wait_until_serving();
    storage_waited();
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      ending = std::move(restarter_);
    }
    if (ending.joinable()) ending.join();
  }
  // Once the environment is closed: the next start serves.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = false;
    failed_.store(false);
  }

 private:
  // The last use of a failed storage wakes the restart, under the lock it waits with.
  void end_use() {
    if (users_.fetch_sub(1) == 1 && failed_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      changed_.notify_all();
    }
  }

  void restart() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return users_.load() == 0; });
    }
    if (restart_storage() != 0) give_up("recovery failed, see above");
    log_output(LOG_ERROR, "The store recovered and serves again\n");
    std::lock_guard<std::mutex> lock(mutex_);
    failed_.store(false);
    changed_.notify_all();
  }

  [[noreturn]] static void give_up(const char* why) {
    log_output(LOG_ERROR, "The store cannot restart (%s): the server stops\n", why);
    fflush(nullptr);
    _exit(1);
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // a use ended, or the storage serves again
  std::atomic<bool> failed_{false};
  std::atomic<int> users_{0};
  bool closing_ = false;
  std::thread restarter_;
  static thread_local int thread_uses;
};
thread_local int storage_state::thread_uses = 0;
thread_local int storage_state::locks_held = 0;
storage_state storage;

// Begins a use once the storage serves: waits for a restart under way, also for one
// that began between the wait and the use. false when no use began and the thread may
// not wait (storage_state::may_wait).
bool enter_when_serving() {
  for (;;) {
    wait_for_storage();
    if (storage.enter()) return true;
    if (!storage.may_wait()) return false;
  }
}

// One use of the storage for a scope, when it serves.
class storage_use {
 public:
  storage_use() : entered_(storage.enter()) {}
  storage_use(const storage_use&) = delete;
  storage_use& operator=(const storage_use&) = delete;
  ~storage_use() {
    if (entered_) storage.leave();
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// ---- Checkpoints ----

// Takes checkpoints while the store runs, and removes the log files that recovery no
// longer needs after each one, so that the log stays bounded.
class checkpointer : store_thread {
 public:
  ~checkpointer() { stop(); }
  void start() {
    launch([this] { run(); }, "Cannot start the checkpoint thread: checkpoints only at shut-down\n");
  }
  void stop() { halt(); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::chrono::milliseconds wait = CHECKPOINT_POLL;
    while (!wake_.wait_for(lock, wait, [this] { return stopping_; })) {
      lock.unlock();
      int rc = 0;
      {
        storage_use use;
        if (use.entered()) rc = take_checkpoint(false);
      }
      wait = rc == 0 ? CHECKPOINT_POLL : CHECKPOINT_RETRY;
      lock.lock();
    }
  }
};
checkpointer checkpoints;

// ---- Transactions of exclusive guards ----

// What a thread's exclusive guard holds besides the lock. Kept per thread, not in the
// guard, so that a guard can move; a thread holds few databases at once.
struct exclusive_hold {
  database_handle* db;
  DB_TXN* txn;
  int failure;  // the first failed write, or a transaction that could not begin
  bool wrote;
  // A batch's reverse and arc writers' transactions (batch_transactions), and
  // whether each wrote.
  DB_TXN* side[2];
  bool side_wrote[2];
};
constexpr int MAX_HOLDS = 4;
thread_local exclusive_hold holds[MAX_HOLDS];
thread_local int hold_count;

exclusive_hold* find_hold(const database_handle* db) {
  for (int i = hold_count; i-- > 0;)
    if (holds[i].db == db) return &holds[i];
  return nullptr;
}

int begin_transaction(DB_TXN** out) {
  *out = nullptr;
  if (!environment) return ERR_FAILED;
  int rc = environment->txn_begin(environment, nullptr, out, 0);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems beginning a transaction : %s\n", db_strerror(rc));
    *out = nullptr;
    return store_code(rc);
  }
  return 0;
}

// Commits txn (flags as the library's commit), or aborts it when failure < 0. The
// failure, the commit's failure, or 0.
int end_transaction(DB_TXN* txn, int failure, uint32_t flags, const char* db_name) {
  if (!txn) return failure;
  if (failure < 0) {
    int rc = txn->abort(txn);
    if (rc != 0)
      log_output(LOG_ERROR, "Problems aborting the transaction of %s : %s\n", db_name,
                 db_strerror(rc));
    return failure;
  }
  // A commit that fails aborts the transaction itself, unless its record is in the log
  // already: only recovery can tell, so the storage restarts.
  int rc = txn->commit(txn, flags);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems committing the transaction of %s : %s\n", db_name,
               db_strerror(rc));
    storage.fail("a commit failed");
    return store_code(rc);
  }
  return 0;
}

// ---- Commits of a batch written side by side ----

// A batch's writers each write one index file in a transaction of their own. Their
// commit is two-phase, so that a crash between the commits cannot leave a statement
// in one file and not in the others: every writing transaction is prepared (which
// makes it durable, yet undecided) before any commits, and the one prepared last
// always wrote. Recovery then finds a batch's prepared transactions and commits them
// when the last one is among them, or else aborts them: its absence means either
// that it never got prepared, so nothing committed, or that it committed, so every
// transaction before it did too and none is left.
constexpr char kBatchGidMark[] = "velmo-batch";
std::atomic<uint64_t> next_batch_id{0};

struct batch_gid {
  uint64_t batch;
  uint8_t member;
  uint8_t members;
};

void make_gid(const batch_gid& id, uint8_t out[DB_GID_SIZE]) {
  memset(out, 0, DB_GID_SIZE);
  memcpy(out, kBatchGidMark, sizeof kBatchGidMark);
  memcpy(out + sizeof kBatchGidMark, &id, sizeof id);
}

bool read_gid(const uint8_t gid[DB_GID_SIZE], batch_gid* id) {
  if (memcmp(gid, kBatchGidMark, sizeof kBatchGidMark) != 0) return false;
  memcpy(id, gid + sizeof kBatchGidMark, sizeof *id);
  return id->member < id->members;
}

void no_step(int) {}

int prepare_with_library(DB_TXN* txn, uint8_t gid[DB_GID_SIZE]) { return txn->prepare(txn, gid); }

// A batch of the calling thread's guard whose last prepare failed, or 0; the batches
// that the recoveries of restarts committed, until their guards have read it; and the
// undecided batches that the next restart's recovery aborts, whose guards could not
// wait for it. Batch numbers start again in each process, so a start's recovery
// records none.
thread_local uint64_t undecided_batch;
std::mutex settled_mutex;
std::vector<uint64_t> settled_batches;
std::vector<uint64_t> refused_batches;
bool restarting;  // only the restarter opens the environment meanwhile

// What recovery made of an undecided batch, once the restart under way has ended: 0
// when it committed the batch, else ERR_FAILED.
int settled_outcome(uint64_t batch) {
  wait_for_storage();
  std::lock_guard<std::mutex> lock(settled_mutex);
  auto found = std::find(settled_batches.begin(), settled_batches.end(), batch);
  if (found == settled_batches.end()) return ERR_FAILED;
  settled_batches.erase(found);
  return 0;
}

// The next restart's recovery aborts the batch. Only while the thread is in a use,
// which that restart waits for.
void refuse_batch(uint64_t batch) {
  std::lock_guard<std::mutex> lock(settled_mutex);
  refused_batches.push_back(batch);
}

// Prepares the transactions in order, then commits them in the same order without
// waiting for the disk. The last one must have written. 0, or the first failure: a
// failed prepare aborts every transaction, except the last one's, after which the
// storage restarts and its recovery decides the batch (undecided_batch names it for
// the guard's release). Once all are prepared, the batch is
// decided and durable, and its result is 0: a commit that fails then fails the
// storage, whose recovery commits what the library could not.
int commit_side_by_side(DB_TXN* const txns[], int n, const char* db_name) {
  uint64_t batch = next_batch_id.fetch_add(1) + 1;
  int step = 0;
  for (int k = 0; k < n; k++) {
    uint8_t gid[DB_GID_SIZE];
    make_gid(batch_gid{batch, uint8_t(k), uint8_t(n)}, gid);
    int rc = prepare_transaction(txns[k], gid);
    if (rc != 0) {
      log_output(LOG_ERROR, "Problems preparing the transaction of %s : %s\n", db_name,
                 db_strerror(rc));
      if (k + 1 == n) {
        // Whether the last prepare reached the log only recovery can tell: it decides.
        undecided_batch = batch;
        storage.fail("the last prepare of a batch failed");
        return ERR_FAILED;
      }
      for (int i = 0; i < n; i++) end_transaction(txns[i], ERR_FAILED, 0, db_name);
      return store_code(rc);
    }
    batch_commit_step(step++);
  }
  bool committed = true;
  for (int k = 0; k < n; k++) {
    committed &= end_transaction(txns[k], 0, DB_TXN_NOSYNC, db_name) == 0;
    batch_commit_step(step++);
  }
  if (!committed) storage.fail("a prepared batch could not commit");
  return 0;
}

// Ends the transactions of an exclusive hold: commits them (without waiting for the
// disk), or aborts them all when a write failed. *durable tells a commit of a batch
// written side by side, which its prepares made durable.
int end_hold(const exclusive_hold& hold, const char* db_name, bool* durable) {
  int failure = hold.failure;
  bool side_by_side = hold.side_wrote[0] || hold.side_wrote[1];
  *durable = false;
  if (failure < 0 || !side_by_side) {
    // A failure aborts everything; without a side write the sides hold nothing.
    for (DB_TXN* side : hold.side) end_transaction(side, ERR_FAILED, 0, db_name);
    return end_transaction(hold.txn, failure, DB_TXN_NOSYNC, db_name);
  }
  // The reverse writer's goes last: every new statement gives it an item.
  DB_TXN* order[3] = {hold.txn};
  int n = 1;
  for (int i : {1, 0}) {
    if (hold.side_wrote[i])
      order[n++] = hold.side[i];
    else
      end_transaction(hold.side[i], ERR_FAILED, 0, db_name);
  }
  int rc = commit_side_by_side(order, n, db_name);
  *durable = rc == 0;
  return rc;
}

// Settles the batches that a crash left prepared and undecided (see
// commit_side_by_side). 0, or the library's failure (logged).
int resolve_prepared_batches() {
  struct found {
    batch_gid id;
    DB_TXN* txn;
  };
  std::vector<found> prepared;
  DB_PREPLIST list[64];
  uint32_t flags = DB_FIRST;
  for (;;) {
    long got = 0;
    int rc = environment->txn_recover(environment, list, 64, &got, flags);
    if (rc != 0) {
      log_output(LOG_ERROR, "Problems finding prepared transactions : %s\n", db_strerror(rc));
      return rc;
    }
    for (long i = 0; i < got; i++) {
      found f{batch_gid{0, 0, 0}, list[i].txn};
      if (!read_gid(list[i].gid, &f.id)) f.id = batch_gid{0, 1, 0};  // not a batch: aborted
      prepared.push_back(f);
    }
    if (got < 64) break;
    flags = DB_NEXT;
  }
  int first = 0, committed = 0;
  std::lock_guard<std::mutex> lock(settled_mutex);
  for (const found& f : prepared) {
    bool last_prepared = std::any_of(prepared.begin(), prepared.end(), [&](const found& g) {
      return g.id.members && g.id.batch == f.id.batch && g.id.member + 1 == g.id.members;
    });
    bool commit = last_prepared && !(restarting && std::find(refused_batches.begin(),
                                                             refused_batches.end(), f.id.batch) !=
                                                       refused_batches.end());
    int rc = commit ? f.txn->commit(f.txn, 0) : f.txn->abort(f.txn);
    if (rc != 0) {
      log_output(LOG_ERROR, "Problems settling a prepared transaction : %s\n", db_strerror(rc));
      if (first == 0) first = rc;
    }
    committed += commit;
    if (commit && restarting) settled_batches.push_back(f.id.batch);
  }
  refused_batches.clear();
  if (!prepared.empty())
    log_output(LOG_INFO, "Settled %d prepared transactions: %d committed\n", int(prepared.size()),
               committed);
  return first;
}

// While a batch is being written, its log goes to disk this often, so that the
// prepares at its end, which wait for the disk, find little left to write.
constexpr std::chrono::milliseconds BATCH_LOG_FLUSH_EVERY{2};

// Group commit: writers hand their commit to one flushing thread and wait. The
// thread writes the log to disk for every commit made so far, and again at once for
// those that came during that flush, so the disk never waits for a writer to wake up
// and one flush serves every writer that committed while the last one ran. Without
// the thread (it could not start), each writer flushes for itself.
class log_flusher : store_thread {
 public:
  ~log_flusher() { stop(); }
  void start() {
    launch([this] { run(); }, "Cannot start the log thread: each commit flushes the log itself\n");
  }
  // Returns once every commit handed over is flushed.
  void stop() { halt(); }

  // 0 once every commit made before the call is on disk, or the failed flush's code.
  int wait_for_commits() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running()) {
      lock.unlock();
      int rc = environment ? flush_log(environment) : ERR_FAILED;
      if (rc != 0) storage.fail("the log cannot be written");
      return rc;
    }
    uint64_t mine = ++commits_;
    wake_.notify_one();
    done_.wait(lock, [&] { return flushed_ >= mine || failed_through_ >= mine; });
    return flushed_ >= mine ? 0 : failure_;
  }

  // A batch's writes begin or end.
  void batch_began() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (batches_++ == 0) wake_.notify_one();
  }
  void batch_ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_--;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      auto work = [this] { return stopping_ || commits_ > handled_; };
      if (batches_ > 0)
        wake_.wait_for(lock, BATCH_LOG_FLUSH_EVERY, work);
      else
        wake_.wait(lock, [&] { return work() || batches_ > 0; });
      if (stopping_ && commits_ == handled_) return;  // nothing is left
      if (commits_ == handled_ && batches_ == 0) continue;
      uint64_t covered = commits_;
      lock.unlock();
      int rc = flush_log(environment);
      lock.lock();
      handled_ = covered;
      if (rc == 0) {
        flushed_ = covered;
      } else {
        failed_through_ = covered;
        failure_ = rc;
        storage.fail("the log cannot be written");
      }
      done_.notify_all();
    }
  }

  // wake_: a commit was handed over, or the thread should stop.
  std::condition_variable done_;  // a flush ended
  uint64_t commits_ = 0;          // commits handed over
  uint64_t handled_ = 0;          // of those, the ones a flush has covered or failed
  uint64_t flushed_ = 0;          // of those, the ones known to be on disk
  uint64_t failed_through_ = 0;   // the last commit a failed flush was to cover
  int failure_ = 0;
  int batches_ = 0;               // batches being written
};
log_flusher durability;

// Writes the log to disk up to its end: every transaction committed so far is then
// durable. A failed storage writes nothing more: what is not durable yet never will be.
int make_durable(const char* db_name) {
  if (!storage.serving()) {
    log_output(LOG_ERROR, "The log of %s cannot be written: the store restarts\n", db_name);
    return ERR_FAILED;
  }
  int rc = durability.wait_for_commits();
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems writing the log of %s : %s\n", db_name, db_strerror(rc));
    return store_code(rc);
  }
  return 0;
}

// ---- Reader handles ----

// Reader handles of one thread, kept for its next walks: reader handles are never
// shared between threads, so borrowing one takes no lock. The walks of one thread
// that are open at once on the same file share its handle, each with a cursor of its
// own, so that they share its cache too. Entries opened before the run began, or
// before the last write of their database, are closed once no walk uses them.
class reader_handle_cache {
 public:
  reader_handle_cache(const reader_handle_cache&) = delete;
  reader_handle_cache& operator=(const reader_handle_cache&) = delete;
  reader_handle_cache() = default;
  ~reader_handle_cache() { clear(); }

  // A current handle of the file, lent once more, and the stamp it was opened with;
  // or nullptr.
  DB* take(database_handle* db, index_file which, uint64_t* opened_at) {
    for (int i = 0; i < count_; i++) {
      entry& e = entries_[i];
      bool stale = e.opened_at < run_began.load();
      if (!stale && e.db == db) {
        stale = e.opened_at < db->written_at.load();
        if (!stale && e.file == which) {
          e.lent++;
          *opened_at = e.opened_at;
          return e.handle;
        }
      }
      if (stale && e.lent == 0) {
        e.handle->close(e.handle, 0);
        entries_[i--] = entries_[--count_];
      }
    }
    return nullptr;
  }
  // Keeps a handle just opened, lent once; false when there is no room.
  bool add(database_handle* db, index_file which, lent_handle handle) {
    if (count_ == int(std::size(entries_))) return false;
    entries_[count_++] = entry{db, which, handle.opened_at, handle.db, 1};
    return true;
  }
  // One walk gave the handle back; it is closed when no walk uses it and it is stale.
  // false when the handle is not kept here.
  bool give_back(database_handle* db, DB* handle) {
    for (int i = 0; i < count_; i++) {
      entry& e = entries_[i];
      if (e.handle != handle) continue;
      if (--e.lent == 0 && e.opened_at < db->written_at.load()) {
        e.handle->close(e.handle, 0);
        entries_[i] = entries_[--count_];
      }
      return true;
    }
    return false;
  }
  // Closes the handles no walk uses.
  void clear() {
    for (int i = 0; i < count_; i++) {
      if (entries_[i].lent > 0) continue;
      entries_[i].handle->close(entries_[i].handle, 0);
      entries_[i--] = entries_[--count_];
    }
  }

 private:
  struct entry {
    database_handle* db;  // followed only while the entry is of the current run
    index_file file;
    uint64_t opened_at;
    DB* handle;
    int lent;  // walks using the handle now
  };
  // Small: every kept handle holds a file descriptor, and each connection has a thread.
  entry entries_[6];
  int count_ = 0;
};
thread_local reader_handle_cache reader_cache;

int index_path(const database_handle* db, index_file which, char* out, size_t size) {
  int n = snprintf(out, size, "%s/%s", db->path, INDEX_FILE_NAMES[which]);
  return n > 0 && size_t(n) < size ? 0 : ERR_FAILED;
}

// The order of keys in every index file: bytes compared as unsigned values, a key
// that is a prefix of another first. It is the library's own order, compared with
// memcmp, which is faster on the long shared starts of the keys.
int compare_keys(DB*, const DBT* a, const DBT* b) {
  size_t n = std::min(a->size, b->size);
  int c = n ? memcmp(a->data, b->data, n) : 0;
  if (c != 0) return c;
  return a->size < b->size ? -1 : a->size > b->size ? 1 : 0;
}

// How many bytes of b, which sorts after a, the tree's inner pages keep to tell the
// two apart: their common start and one byte more, as the library does by default.
size_t separating_prefix(DB*, const DBT* a, const DBT* b) {
  size_t n = std::min(a->size, b->size);
  const auto* pa = static_cast<const unsigned char*>(a->data);
  const auto* pb = static_cast<const unsigned char*>(b->data);
  size_t same = 0;
  while (same < n && pa[same] == pb[same]) same++;
  return same < b->size ? same + 1 : b->size;
}

// Bytes of a page of a new index file (a file made before keeps its own): a put
// descends fewer levels than with the library's default of the file system's block
// size, which makes a load about a third faster.
constexpr uint32_t INDEX_PAGE_BYTES = 16u << 10;

// Opens one index file (a B-tree with duplicates) in the environment, by its path
// below the data directory, so that the log names it wherever the directory is.
int open_index_file(const database_handle* db, index_file which, DB** out) {
  const char* file = INDEX_FILE_NAMES[which];
  std::string relative = std::string(db->name) + '/' + file;
  DB* handle = nullptr;
  int rc = db_create(&handle, environment, 0);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems creating %s : %s\n", file, db_strerror(rc));
    return store_code(rc);
  }
  rc = handle->set_flags(handle, DB_DUP);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems setting duplicate flag for %s : %s\n", file, db_strerror(rc));
    handle->close(handle, 0);
    return store_code(rc);
  }
  rc = handle->set_bt_compare(handle, compare_keys);
  if (rc == 0) rc = handle->set_bt_prefix(handle, separating_prefix);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems setting the key order of %s : %s\n", file, db_strerror(rc));
    handle->close(handle, 0);
    return store_code(rc);
  }
  rc = handle->set_pagesize(handle, INDEX_PAGE_BYTES);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems setting the page size of %s : %s\n", file, db_strerror(rc));
    handle->close(handle, 0);
    return store_code(rc);
  }
  rc = handle->open(handle, nullptr, relative.c_str(), nullptr, DB_BTREE,
                    DB_CREATE | DB_THREAD | DB_AUTO_COMMIT, 0664);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems opening %s : %s\n", file, db_strerror(rc));
    handle->close(handle, 0);
    return store_code(rc);
  }
  *out = handle;
  return 0;
}

// Bytes of the cache of each private reader handle of a file too large to map: room
// for the upper levels of its tree, so that a look-up reads little more than its leaf
// from the file. A larger cache is slower for look-ups that spread over more pages
// than it holds: finding a page to evict then costs more than the reads it saves. A
// handle touches only the pages its thread reads.
constexpr uint32_t READER_CACHE_BYTES = 2u << 20;

// Index files up to this size are mapped read-only into a reader handle instead of
// read into its cache page by page (the library's own limit is 10 MiB): a look-up then
// reads its pages where the kernel keeps them, with no copy and no eviction, which
// halves the time of a look-up on a file larger than the cache. The mapped pages are
// the kernel's page cache, shared with the files and given back under memory
// pressure, though they count in the resident size of every handle that touched them.
// Larger files are read through the cache, so that no handle maps more than this.
constexpr size_t READER_MAP_BYTES = size_t(1) << 30;

// A private read-only handle of an index file, with a cache of its own, comparing keys
// as the environment's handles do. Not free-threaded: a reader handle never leaves its
// thread, so the library's latches on its pages would only cost.
int open_reader_handle(const char* path, const char* file, DB** out) {
  DB* handle = nullptr;
  int rc = db_create(&handle, nullptr, 0);
  if (rc == 0) {
    handle->set_errcall(handle, drop_library_message);
    rc = handle->set_flags(handle, DB_DUP);
    if (rc == 0) rc = handle->set_cachesize(handle, 0, READER_CACHE_BYTES, 1);
    if (rc == 0) rc = handle->set_bt_compare(handle, compare_keys);
    if (rc == 0) {
      DB_ENV* own = handle->get_env(handle);
      rc = own->set_mp_mmapsize(own, READER_MAP_BYTES);
    }
    if (rc == 0) rc = handle->open(handle, nullptr, path, nullptr, DB_BTREE, DB_RDONLY, 0);
  }
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems opening %s : %s\n", file, db_strerror(rc));
    if (handle) handle->close(handle, 0);
    return store_code(rc);
  }
  *out = handle;
  return 0;
}

int sync_with_library(DB* handle) { return handle->sync(handle, 0); }

// Writes the cache's dirty pages of db to its files (always, or only when it was
// written since the last flush), so that reader handles opened afterwards see every
// committed write. A flush covers the writes noted before it began: one noted while it
// runs may have missed it, and leaves the files behind written_at, so that the next
// reader flushes again. 0, or the first failure (logged, positive library codes as
// ERR_FAILED).
int flush_database(database_handle* db, bool always) {
  std::lock_guard<std::mutex> lock(db->flush_mutex);
  uint64_t written = db->written_at.load();
  if (!always && db->flushed_through.load() >= written) return 0;
  int first = 0;
  for (int i = 0; i < 3; i++) {
    int rc = sync_index_file(db->files[i]);
    if (rc != 0) {
      log_output(LOG_ERROR, "Problems syncing %s of %s : %s\n", INDEX_FILE_NAMES[i], db->name,
                 db_strerror(rc));
      if (first == 0) first = store_code(rc);
    }
  }
  if (first != 0) return first;
  after_index_flush(db);
  uint64_t through = db->flushed_through.load();
  while (through < written && !db->flushed_through.compare_exchange_weak(through, written)) {
  }
  return 0;
}

// Opens (creating them when missing) the three index files of db in the environment.
int open_files(database_handle* db) {
  for (int i = 0; i < 3; i++) {
    int rc = environment ? open_index_file(db, index_file(i), &db->files[i]) : ERR_FAILED;
    if (rc != 0) {
      log_output(LOG_ERROR, "%s", kOpenFailures[i]);
      close_index_files(db);
      return rc;
    }
  }
  // Readers flush once before their first walk.
  db->flushed_through.store(0);
  note_write(db);
  return 0;
}

int close_files_for_restart(database_handle* db) {
  close_index_files(db);
  return 0;
}

// Closes every handle and the failed environment, and opens them again with recovery.
// Runs when the storage has no use left. 0, or 1 when recovery or a file failed (logged).
int restart_storage() {
  checkpoints.stop();
  durability.stop();
  for_each_database(close_files_for_restart);
  if (environment) environment->close(environment, 0);  // a failed one says so, and goes
  environment = nullptr;
  // Every reader handle and remembered database of the run before is stale.
  new_store_run();
  std::string home = environment_home;
  restarting = true;
  int opened = open_environment(home.c_str());
  restarting = false;
  if (opened != 0) return 1;
  return for_each_database(open_files) == 0 ? 0 : 1;
}

}  // namespace

int (*sync_index_file)(DB* handle) = sync_with_library;
void (*batch_commit_step)(int step) = no_step;
void (*after_index_flush)(database_handle* db) = [](database_handle*) {};
int (*flush_log)(DB_ENV* env) = flush_log_with_library;
int (*prepare_transaction)(DB_TXN* txn, uint8_t gid[DB_GID_SIZE]) = prepare_with_library;
void (*storage_waited)() = [] {};

void set_store_tuning(uint32_t bytes, bool reader_handles, uint32_t log_bytes) {
  cache_bytes = bytes;
  log_file_bytes = log_bytes;
  use_reader_handles = reader_handles;
}

// ---- The environment ----

int open_environment(const char* home) {
  if (environment) return 0;
  environment_home = home;
  std::string log_dir = std::string(home) + LOG_FOLDER;
  std::string squatter = log_dir + '/' + INDEX_FILE_NAMES[FINDEX];
  if (access(squatter.c_str(), F_OK) == 0) {
    log_output(LOG_ERROR,
               "%s holds a database, but that folder is the store's log: rename it to open it\n",
               log_dir.c_str());
    return 1;
  }
  if (mkdir(log_dir.c_str(), 0777) != 0 && errno != EEXIST) {
    log_output(LOG_ERROR, "Cannot mkdir  %s\n", log_dir.c_str());
    return 1;
  }
  int rc = db_env_create(&environment, 0);
  if (rc == 0) {
    environment->set_errcall(environment, log_library_message);
    if (cache_bytes) rc = environment->set_cachesize(environment, 0, cache_bytes, 1);
  }
  if (rc == 0) rc = environment->set_lg_dir(environment, LOG_FOLDER);
  if (rc == 0)
    rc = environment->set_lg_bsize(environment, std::min(LOG_BUFFER_BYTES, log_file_bytes / 4));
  if (rc == 0) rc = environment->set_lg_max(environment, log_file_bytes);
  // Writers of one database are kept apart by its guard, so a conflict between
  // transactions would be a fault: it is broken at once rather than waited on.
  if (rc == 0) rc = environment->set_lk_detect(environment, DB_LOCK_DEFAULT);
  // Recovery replays the log over the files, so a crash leaves them as the last
  // committed transaction did.
  if (rc == 0)
    rc = environment->open(environment, home,
                           DB_CREATE | DB_RECOVER | DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK |
                               DB_INIT_MPOOL | DB_PRIVATE | DB_THREAD,
                           0);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems creating the database environment : %s\n", db_strerror(rc));
    if (environment) environment->close(environment, 0);
    environment = nullptr;
    return 1;
  }
  if (resolve_prepared_batches() != 0) {
    environment->close(environment, 0);
    environment = nullptr;
    return 1;
  }
  environment->set_errcall(environment, drop_library_message);
  durability.start();
  checkpoints.start();
  return 0;
}

int take_checkpoint(bool force) {
  if (!environment) return ERR_FAILED;
  int rc = environment->txn_checkpoint(environment, force ? 0 : CHECKPOINT_LOG_KBYTES,
                                       force ? 0 : CHECKPOINT_MINUTES, force ? DB_FORCE : 0);
  if (rc == 0) rc = environment->log_archive(environment, nullptr, DB_ARCH_REMOVE);
  if (rc != 0) log_output(LOG_ERROR, "Problems taking a checkpoint : %s\n", db_strerror(rc));
  return store_code(rc);
}

void stop_checkpoints() {
  storage.settle();
  checkpoints.stop();
}

int log_end(DB_LSN* out) {
  if (!environment) return ERR_FAILED;
  DB_LOG_STAT* stats = nullptr;
  int rc = environment->log_stat(environment, &stats, 0);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems reading the end of the log : %s\n", db_strerror(rc));
    return store_code(rc);
  }
  out->file = stats->st_cur_file;
  out->offset = stats->st_cur_offset;
  free(stats);
  return 0;
}

void close_environment() {
  if (environment) {
    checkpoints.stop();
    durability.stop();
    take_checkpoint(true);
    if (int rc = environment->close(environment, 0))
      log_output(LOG_ERROR, "Problems closing the database environment : %s\n", db_strerror(rc));
    environment = nullptr;
  }
  storage.reset();
  std::lock_guard<std::mutex> lock(settled_mutex);
  settled_batches.clear();
  refused_batches.clear();
}

int store_code(int rc) {
  if (rc == 0) return 0;
  if (rc == DB_RUNRECOVERY) storage.fail("the library asks for recovery");
  return rc < 0 && rc > -100 ? rc : ERR_FAILED;
}

bool storage_serving() { return storage.serving(); }

DB_ENV* store_environment() { return environment; }

void wait_for_storage() {
  if (!storage.serving() && storage.may_wait()) storage.wait_until_serving();
  storage_waited();
}

int panic_environment() {
  return environment ? environment->set_flags(environment, DB_PANIC_ENVIRONMENT, 1) : ERR_FAILED;
}

void new_store_run() { run_began.store(epoch.fetch_add(1) + 1); }
uint64_t current_epoch() { return epoch.load(); }
bool in_this_run(uint64_t stamp) { return stamp >= run_began.load(); }

void note_write(database_handle* db) {
  db->written_at.store(epoch.fetch_add(1) + 1);
}

// ---- Index files ----

int open_index_files(database_handle* db) {
  storage_use use;
  return use.entered() ? open_files(db) : ERR_FAILED;
}

void close_index_files(database_handle* db) {
  for (int i = 0; i < 3; i++) {
    DB*& file = db->files[i];
    // Closing writes the file's dirty pages; what fails here the log still holds. A
    // failed storage writes nothing: its handles only go.
    bool failed = !storage.serving();
    if (int rc = file ? file->close(file, failed ? DB_NOSYNC : 0) : 0; rc != 0 && !failed)
      log_output(LOG_ERROR, "Problems closing %s of %s : %s\n", INDEX_FILE_NAMES[i], db->name,
                 db_strerror(rc));
    file = nullptr;
  }
}

int sync_database_files(database_handle* db) {
  storage_use use;
  if (!use.entered()) return make_durable(db->name);
  int rc = make_durable(db->name);
  // Once the log is durable, files that cannot take their pages (logged) lose
  // nothing: readers then read the cache, and recovery replays the log.
  flush_database(db, true);
  return rc;
}

void release_thread_handles() { reader_cache.clear(); }

// ---- Lending ----

namespace {

// A handle for a walk outside an exclusive guard: a reader handle, or db's own when
// readers read the cache.
lent_handle lend_for_reading(database_handle* db, index_file which) {
  DB* main = db->files[which];
  // Under a shared guard no write runs, so a flush here covers every write so far;
  // a reader that finds another one flushing waits for it on the flush mutex. When
  // the pages cannot reach the files (a full disk), the files lag behind the cache,
  // so the reader reads the cache.
  bool behind = db->flushed_through.load() < db->written_at.load();
  if (!use_reader_handles || (behind && flush_database(db, false) != 0))
    return lent_handle{main, nullptr, epoch.load(), false, false};
  // A handle opened now reads the writes the files have been flushed through.
  uint64_t opened_at = db->flushed_through.load();
  uint64_t kept_since = 0;
  if (DB* kept = reader_cache.take(db, which, &kept_since))
    return lent_handle{kept, nullptr, kept_since, true, false};
  char path[PATH_BYTES];
  DB* handle = nullptr;
  if (index_path(db, which, path, sizeof path) != 0 ||
      open_reader_handle(path, INDEX_FILE_NAMES[which], &handle) != 0)
    return lent_handle{};
  lent_handle lent{handle, nullptr, opened_at, true, false};
  reader_cache.add(db, which, lent);
  return lent;
}

}  // namespace

lent_handle borrow_handle(database_handle* db, index_file which) {
  if (const exclusive_hold* hold = find_hold(db))
    return hold->txn ? lent_handle{db->files[which], hold->txn, epoch.load(), false, false}
                     : lent_handle{};
  // A walk outside an exclusive guard is a use of the storage until its handle returns;
  // one outside any use waits for a restart under way.
  if (!enter_when_serving()) return lent_handle{};
  lent_handle lent = lend_for_reading(db, which);
  if (lent.db)
    lent.counted = true;
  else
    storage.leave();
  return lent;
}

bool borrow_still_current(database_handle* db, index_file which, const lent_handle& handle) {
  if (!in_this_run(handle.opened_at)) return false;
  if (const exclusive_hold* hold = find_hold(db))
    return handle.db == db->files[which] && handle.txn == hold->txn;
  if (handle.txn) return false;
  return !handle.reader || handle.opened_at >= db->written_at.load();
}

void return_handle(database_handle* db, index_file, lent_handle handle) {
  if (handle.reader && !reader_cache.give_back(db, handle.db)) handle.db->close(handle.db, 0);
  if (handle.counted) storage.leave();
}

// ---- Statement transactions ----

bool holds_exclusive_guard(const database_handle* db) { return find_hold(db) != nullptr; }

statement_transaction::statement_transaction(database_handle* db) : db_(db) {
  if (exclusive_hold* hold = find_hold(db)) {
    hold->wrote = true;
    txn_ = hold->txn;
    error_ = hold->failure;
    if (!txn_ && error_ == 0) error_ = ERR_FAILED;
    return;
  }
  own_ = true;
  entered_ = storage.enter();
  error_ = entered_ ? begin_transaction(&txn_) : ERR_FAILED;
}

statement_transaction::~statement_transaction() {
  if (own_ && txn_) end_transaction(txn_, ERR_FAILED, 0, db_->name);
  if (entered_) storage.leave();
}

int statement_transaction::finish(int rc) {
  if (own_) {
    DB_TXN* txn = txn_;
    txn_ = nullptr;
    int ended = end_transaction(txn, rc < 0 ? rc : 0, 0, db_->name);
    return ended < 0 ? ended : rc;
  }
  if (rc < 0) {
    exclusive_hold* hold = find_hold(db_);
    if (hold && hold->failure == 0) hold->failure = rc;
  }
  return rc;
}

// ---- Batch transactions ----

batch_transactions::batch_transactions(database_handle* db) : db_(db) {
  exclusive_hold* hold = find_hold(db);
  if (!hold || !hold->txn) {
    error_ = hold && hold->failure ? hold->failure : ERR_FAILED;
    return;
  }
  error_ = hold->failure;
  txns_[FINDEX] = hold->txn;
  for (int i = 0; i < 2 && error_ == 0; i++) {
    if (!hold->side[i]) error_ = begin_transaction(&hold->side[i]);
    txns_[i + 1] = hold->side[i];
  }
  if (error_ != 0 && hold->failure == 0) hold->failure = error_;
  if (error_ == 0) durability.batch_began();
}

batch_transactions::~batch_transactions() {
  if (error_ == 0) durability.batch_ended();
}

int batch_transactions::finish(int rc, const bool wrote[3]) {
  exclusive_hold* hold = find_hold(db_);
  if (!hold) return rc < 0 ? rc : ERR_FAILED;
  hold->wrote |= wrote[FINDEX];
  hold->side_wrote[0] |= wrote[RINDEX];
  hold->side_wrote[1] |= wrote[ARCINDEX];
  if (rc < 0 && hold->failure == 0) hold->failure = rc;
  return rc;
}

// ---- The reader-writer guard ----

writer_first_lock::writer_first_lock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

writer_first_lock::~writer_first_lock() { pthread_rwlock_destroy(&lock_); }

database_guard::database_guard(database_handle* db, mode m) : db_(db), mode_(m) {
  if (!db_) return;
  // A reader waits for a restart under way; a failed storage takes no write: what a
  // writer does under the guard fails at once. A lock held outside a use keeps its
  // thread from waiting for the restart, which may wait for a use that waits for it.
  entered_ = mode_ == SHARED ? enter_when_serving() : storage.enter();
  if (mode_ == SHARED)
    db_->lock.lock_shared();
  else
    db_->lock.lock();
  if (!entered_) storage_state::locks_held++;
  if (mode_ == SHARED) return;
  if (hold_count == MAX_HOLDS) {
    log_output(LOG_ERROR, "Too many databases held by one thread: %s\n", db_->name);
    return;
  }
  exclusive_hold& hold = holds[hold_count++];
  hold = exclusive_hold{db_, nullptr, 0, false, {nullptr, nullptr}, {false, false}};
  hold.failure = entered_ ? begin_transaction(&hold.txn) : ERR_FAILED;
}

database_guard::database_guard(database_guard&& other) noexcept
    : db_(other.db_), mode_(other.mode_), entered_(other.entered_) {
  other.db_ = nullptr;
  other.entered_ = false;
}

int database_guard::release() {
  undecided_batch = 0;
  int rc = end();
  uint64_t batch = std::exchange(undecided_batch, 0);
  // A thread that cannot wait for the restart once its guard's use ends has its
  // recovery abort the batch; that restart cannot begin before the use ends.
  bool refused = batch && !storage.may_wait(1);
  if (refused) refuse_batch(batch);
  if (entered_) storage.leave();
  entered_ = false;
  if (batch) rc = refused ? ERR_FAILED : settled_outcome(batch);
  return rc;
}

int database_guard::end() {
  if (!db_) return 0;
  database_handle* db = db_;
  db_ = nullptr;
  if (!entered_) storage_state::locks_held--;
  if (mode_ == SHARED) {
    db->lock.unlock();
    return 0;
  }
  exclusive_hold* found = find_hold(db);
  if (!found) {
    db->lock.unlock();
    return ERR_FAILED;
  }
  exclusive_hold hold = *found;
  *found = holds[--hold_count];
  // The commit only enters the log's buffer; the log is written after the unlock, so
  // that the next writer's commit can share its flush.
  bool durable = false;
  int rc = end_hold(hold, db->name, &durable);
  // An abort puts the pages back as they were after the writes noted them, and a
  // flush may have come between.
  if (rc < 0 && hold.wrote) note_write(db);
  db->lock.unlock();
  if (rc == 0 && !durable && hold.wrote) rc = make_durable(db->name);
  return rc;
}

void database_guard::fail(int rc) {
  exclusive_hold* hold = db_ && mode_ == EXCLUSIVE ? find_hold(db_) : nullptr;
  if (hold && rc < 0 && hold->failure == 0) hold->failure = rc;
}

// A failure of an unreleased guard is logged where it happens; nobody is left to tell.
database_guard::~database_guard() { release(); }
