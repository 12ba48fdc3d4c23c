// The Berkeley DB environment: its settings, its checkpoint and log threads, the storage's
// uses and its restart after a fatal failure, and the index files' handles in it.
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

#include "runtime/config.h"
#include "store/store_internal.h"

std::atomic<uint64_t> checkpoint_looks{0};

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
bool restarting;  // only the restarter opens the environment meanwhile

// One counter orders the store's events: a start or stop of the store, and every
// write. Records stamped before the current run began are stale whatever they name.
std::atomic<uint64_t> epoch{1};
std::atomic<uint64_t> run_began{1};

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
      checkpoint_looks++;
      wait = rc == 0 ? CHECKPOINT_POLL : CHECKPOINT_RETRY;
      lock.lock();
    }
  }
};
checkpointer checkpoints;

// ---- The log thread ----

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
      int rc = environment ? flush_log.load()(environment) : ERR_FAILED;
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
      int rc = flush_log.load()(environment);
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

// ---- Opening the index files ----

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

bool use_reader_handles = true;

void drop_library_message(const DB_ENV*, const char*, const char*) {}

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

// The library's own order, compared with memcmp, which is faster on the long shared
// starts of the keys.
int compare_keys(DB*, const DBT* a, const DBT* b) {
  size_t n = std::min(a->size, b->size);
  int c = n ? memcmp(a->data, b->data, n) : 0;
  if (c != 0) return c;
  return a->size < b->size ? -1 : a->size > b->size ? 1 : 0;
}

// A failed storage writes nothing more: what is not durable yet never will be.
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

void note_batch_began() { durability.batch_began(); }
void note_batch_ended() { durability.batch_ended(); }

std::atomic<log_flush_fn> flush_log{flush_log_with_library};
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
  if (resolve_prepared_batches(environment, restarting) != 0) {
    environment->close(environment, 0);
    environment = nullptr;
    return 1;
  }
  environment->set_errcall(environment, drop_library_message);
  settle_bulk_builds(home, !restarting);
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
  forget_settled_batches();
}

int store_code(int rc) {
  if (rc == 0) return 0;
  if (rc == DB_RUNRECOVERY) storage.fail("the library asks for recovery");
  return rc < 0 && rc > -100 ? rc : ERR_FAILED;
}

bool storage_serving() { return storage.serving(); }

bool enter_storage() { return storage.enter(); }
void leave_storage() { storage.leave(); }
void fail_storage(const char* why) { storage.fail(why); }

DB_ENV* store_environment() { return environment; }

void wait_for_storage() {
  if (!storage.serving() && storage.may_wait()) storage.wait_until_serving();
  storage_waited();
}

bool enter_when_serving() {
  for (;;) {
    wait_for_storage();
    if (storage.enter()) return true;
    if (!storage.may_wait()) return false;
  }
}

bool may_wait_for_storage(int own) { return storage.may_wait(own); }
void count_lock_outside_use(int change) { storage_state::locks_held += change; }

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
