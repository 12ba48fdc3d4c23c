// The store's records shared by its own files: database handles, key buffers, index
// cursors, result sets, the pools that recycle them and the index-file primitives.
// Only the store and its tests include this header.
#pragma once

#include <db.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/store.h"

// ---- Tuning ----

// Bytes of the Berkeley DB environment's cache, and of each file of its log. A load
// of a million statements fills index files of about 400 MiB; this much cache holds
// half of them while the whole server stays under 384 MiB. Recovery, which every
// start runs, writes zeros over the rest of the log's last file, so a start needs up
// to a log file's bytes of free space besides the index pages it replays: small
// files let a server that filled its disk start again once a little space is freed.
inline constexpr uint32_t STORE_CACHE_BYTES = 192u << 20;
inline constexpr uint32_t LOG_FILE_BYTES = 1u << 20;

// The cache's bytes (0 leaves the library's default), whether readers walk private
// read-only handles (the default) or the environment's handles, and the bytes of a
// log file (at least 64 KiB). Only before triple_store_init.
void set_store_tuning(uint32_t cache_bytes, bool reader_handles = true,
                      uint32_t log_file_bytes = LOG_FILE_BYTES);

// Writes one index file's dirty pages to disk: the library's sync, or a stand-in
// that fails, for tests of what a failed flush reports.
extern int (*sync_index_file)(DB* handle);
// Writes the environment's log to disk up to its end, which makes every committed
// transaction durable: the library's log flush, or a stand-in, for tests. Atomic, as
// a test swaps it while the log thread calls it.
using log_flush_fn = int (*)(DB_ENV* env);
extern std::atomic<log_flush_fn> flush_log;

// Called by a flush for readers once the index files are written, before it records
// how far they are flushed: nothing, or a test's write at that moment.
extern void (*after_index_flush)(database_handle* db);

// Prepares one transaction of a batch: the library's prepare, or a stand-in, for tests
// of a prepare that fails.
extern int (*prepare_transaction)(DB_TXN* txn, uint8_t gid[DB_GID_SIZE]);

// Steps a walk's cursor: the library's get, or a stand-in that fails, for tests of a
// walk that meets a damaged page.
extern int (*step_cursor)(DBC* cursor, DBT* key, DBT* data, uint32_t flags);

// Makes the entries of a directory durable (the files and folders made in it): the
// system's fsync of the directory, or a stand-in for tests. 0 or an errno value.
extern int (*sync_directory)(const char* path);

// Longest path the store builds below the data directory, with its terminator.
inline constexpr size_t PATH_BYTES = 256;

// ---- Source logs ----

struct source_log_entry {
  char* source_url;  // the log's header line, without the line feed
  char* number;      // the log's number text
  source_log_entry* next;
};

struct database_handle;

// Fills db->sources from the "*.dbfl" files of the database directory. Runs while the
// database is opened, under the registry mutex.
void load_source_list(database_handle* db);
// sync_directory of path, logged when it fails. 0 or ERR_FAILED.
int make_entries_durable(const char* path);
void free_source_list(source_log_entry* head);

// open_source_log for a database found by name, with the registry mutex held by
// `held`, which guards db->sources; the log's file is opened after it is unlocked.
int open_log_of(database_handle* db, const char* url, const char** number, FILE** file,
                int create, std::unique_lock<std::mutex>& held);

// ---- Databases ----

enum index_file { FINDEX = 0, RINDEX = 1, ARCINDEX = 2 };

// A handle lent to one walk: where it came from decides where it goes back.
struct lent_handle {
  DB* db;
  DB_TXN* txn;         // the transaction the walk reads in: its thread's exclusive guard's
  uint64_t opened_at;  // the store epoch of what the handle reads
  bool reader;         // a private read-only handle, outside the environment
  bool counted;        // a use of the storage of its own, which ends with the return
};

// A reader-writer lock that lets a waiting writer in before new readers, so that a
// stream of selects cannot hold off a write for ever. Not recursive: one guard per
// thread and database.
class writer_first_lock {
 public:
  writer_first_lock();
  ~writer_first_lock();
  writer_first_lock(const writer_first_lock&) = delete;
  writer_first_lock& operator=(const writer_first_lock&) = delete;
  void lock() {
    writers_waiting_.fetch_add(1, std::memory_order_relaxed);
    pthread_rwlock_wrlock(&lock_);
    writers_waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  // Writers waiting for the lock now.
  int writers_waiting() const { return writers_waiting_.load(std::memory_order_relaxed); }

 private:
  pthread_rwlock_t lock_;
  std::atomic<int> writers_waiting_{0};
};

// One open database. Its index files have one handle each in the environment, which
// serves writes and the walks of the thread holding the database exclusively. Other
// walks read private read-only handles, each with its own small cache, kept by their
// thread: readers that share the environment's cache serialize on its page latches.
// Those handles read what the environment has flushed, and are replaced after each
// write.
struct database_handle {
  char* name;
  char* path;  // the database directory, absolute, without a final '/'
  DB* files[3];
  source_log_entry* sources;  // newest first; guarded by the registry mutex
  writer_first_lock lock;     // the reader-writer lock of database_guard
  std::atomic<uint64_t> written_at;       // the store epoch of the last write
  std::atomic<uint64_t> flushed_through;  // the files hold every write noted up to it
  std::mutex flush_mutex;
  std::atomic<bool> building;  // a bulk build for the database runs
};

// The environment in the data directory home (ending in '/'), recovered from its log
// in LOG_FOLDER, and its checkpoint thread. 0, or 1 (logged).
int open_environment(const char* home);
// Writes the cache's dirty pages and records in the log where recovery starts, then
// removes the log files before that point: when enough log was written since the
// last checkpoint, or a minute passed, or always (force). 0 or ERR_FAILED (logged).
int take_checkpoint(bool force);
// Waits for a restart of the storage under way, then ends the checkpoint thread; the
// first step of a shut-down.
void stop_checkpoints();
// How many looks the checkpoint thread has finished, each one with its checkpoint if
// it took one; a test waits on it rather than on the clock.
extern std::atomic<uint64_t> checkpoint_looks;
// Where the environment's next log record goes: every record the log holds lies
// before it. 0 or a negative code (logged).
int log_end(DB_LSN* out);
// A last checkpoint, then closes the environment; every database is closed before.
void close_environment();

// The store epoch orders starts and stops of the store and writes. new_store_run
// makes everything stamped before it stale; in_this_run tells a stamp of this run.
void new_store_run();
uint64_t current_epoch();
bool in_this_run(uint64_t stamp);

// Records a write to db: reader handles taken before it are stale, and the next
// reader flushes the files first.
void note_write(database_handle* db);

// Opens (creating them when missing) or closes the three index files of db.
int open_index_files(database_handle* db);
void close_index_files(database_handle* db);

// Makes every committed write durable, then flushes db's files. 0, or the log's failure;
// a file that cannot be flushed is only logged.
int sync_database_files(database_handle* db);

// A handle of the file for one walk (db nullptr when none can be opened), and its return.
lent_handle borrow_handle(database_handle* db, index_file which);
void return_handle(database_handle* db, index_file which, lent_handle handle);
// Whether a walk on a handle lent for the file still reads what a new borrow would:
// in the transaction of the thread's exclusive guard on db, when it holds one, else
// from a reader handle opened since db's last write, or from db's own handle.
bool borrow_still_current(database_handle* db, index_file which, const lent_handle& handle);

// Whether the calling thread holds an exclusive guard on db.
bool holds_exclusive_guard(const database_handle* db);

// The transaction one statement's writes go in: that of the calling thread's
// exclusive guard on db, or, without one, a transaction of its own. One thread.
class statement_transaction {
 public:
  explicit statement_transaction(database_handle* db);
  statement_transaction(const statement_transaction&) = delete;
  statement_transaction& operator=(const statement_transaction&) = delete;
  ~statement_transaction();  // aborts its own transaction if not finished
  DB_TXN* get() const { return txn_; }
  int error() const { return error_; }  // non-zero when no transaction could begin
  // Ends the statement with its result rc. Its own transaction commits durably when
  // rc >= 0 and aborts otherwise; a failure under a guard marks the guard's
  // transaction, which its end then aborts. rc, or the commit's failure.
  int finish(int rc);

 private:
  database_handle* db_;
  DB_TXN* txn_ = nullptr;
  int error_ = 0;
  bool own_ = false;
  bool entered_ = false;  // its own transaction is a use of the storage
};

// Work for one of the three files written side by side: on a thread of its own when
// one starts, else on the calling thread when joined, after the calling thread's own
// file, which is as correct, only slower. Joined at the latest when it ends.
class side_work {
 public:
  explicit side_work(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_ = std::thread([this] { work_(); });
    } catch (const std::system_error&) {
      // Run by join.
    }
  }
  side_work(const side_work&) = delete;
  side_work& operator=(const side_work&) = delete;
  ~side_work() { join(); }
  // Waits for the work's end, doing it here when its thread did not start.
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!joined_) {
      joined_ = true;
      work_();
    }
    joined_ = true;
  }

 private:
  std::function<void()> work_;
  std::thread thread_;
  bool joined_ = false;
};

// The transactions one batch of asserts or unasserts writes the three index files
// in, side by side on three threads: the forward index in the calling thread's
// exclusive guard's transaction, the reverse and the arc index each in one of their
// own, begun with the guard's first batch. The guard's end commits all three, or
// none, also across a crash. Each transaction is used by one thread at a time. While
// it lives, the log thread writes the log to disk every few milliseconds. One thread.
class batch_transactions {
 public:
  explicit batch_transactions(database_handle* db);
  ~batch_transactions();
  batch_transactions(const batch_transactions&) = delete;
  batch_transactions& operator=(const batch_transactions&) = delete;
  // Non-zero when the thread holds no exclusive guard on db, or a transaction could
  // not begin (the guard then fails).
  int error() const { return error_; }
  DB_TXN* get(index_file which) const { return txns_[which]; }
  // Ends the batch's writes with their result rc: records the files written, and a
  // failure (rc < 0) fails the guard's transactions. rc.
  int finish(int rc, const bool wrote[3]);

 private:
  database_handle* db_;
  DB_TXN* txns_[3] = {};
  int error_ = 0;
};

// Called after each prepare and each commit of a batch written side by side, with
// its step from 0: nothing, or a test's crash at that point.
extern void (*batch_commit_step)(int step);

// Turns a Berkeley DB result into the store's: 0 stays, the store's own codes pass,
// and every library failure (logged by the caller) becomes ERR_FAILED, so that no
// library code reaches a client. DB_RUNRECOVERY also fails the storage, which then
// restarts with recovery.
int store_code(int rc);

// False while the storage has failed and restarts: every new use of it fails.
bool storage_serving();
// When the storage restarts and the calling thread is in no use of it and holds no
// database's lock, which the restart may wait for, returns once it serves again.
void wait_for_storage();
// Called once a thread has waited for the storage to serve, or found it serving,
// before it goes on: nothing, or a test's failure at that moment.
extern void (*storage_waited)();

// Runs action on every registered database, under the registry mutex, and gives the
// first non-zero result; every database is visited. The restart of the storage.
int for_each_database(int (*action)(database_handle* db));

// The environment, for tests that make the library fail.
DB_ENV* store_environment();
// Stops the environment's writes to its log and files, as a fatal library failure
// does: every library call then answers DB_RUNRECOVERY. 0, the library's failure, or
// ERR_FAILED without an environment.
int panic_environment();

// ---- Bulk builds ----

// Called at the steps of a bulk build's publish: 0 before it is decided, then after each
// remove and each rename of its swap, inside the swap's transaction, and before its end.
// 0, or a test's failure at that point: at step 0 the publish then stores nothing; inside
// a swap's transaction the swap aborts, and the storage restarts to finish it.
extern int (*bulk_swap_step)(int step);
// Bytes of a bulk build's run before it is spilled; 0 (the default) takes a sixth of the
// environment's cache. For tests.
extern size_t bulk_run_bytes;
// Once the environment is recovered: finishes the swaps of the bulk builds whose publish
// was under way in the database folders of the data directory, and at start (starting)
// also removes the files of builds that were not published (a crash before their
// publish) and takes their loads' lines out of their source logs.
void settle_bulk_builds(const char* data_dir, bool starting);
// The markers of the build tag in a database folder: the build's, made before its
// load writes a line (a start that finds it takes the lines out again unless the
// publish was decided), and the publish's, whose being made decides the swap.
std::string bulk_build_marker(const std::string& folder, const std::string& tag);
std::string bulk_publish_marker(const std::string& folder, const std::string& tag);
// Makes the empty file path, durable in its folder. 0 or ERR_FAILED (logged).
int make_bulk_marker(const std::string& path);
// Swaps the built files of tag still in the folder of database db_name in for its
// files, one transaction each (steps counted from *step for bulk_swap_step), then
// removes both markers. At start (starting), a file the library cannot swap is renamed
// by the file system. 0, or a negative code (logged): the publish's marker stays.
int finish_bulk_swap(const char* db_name, const std::string& folder, const std::string& tag,
                     int* step, bool starting);
// Writes the file at path to disk. 0 or ERR_FAILED (logged).
int sync_file_at(const std::string& path);

// ---- Shared by the environment, batches, readers and the guard ----

// Whether readers walk private read-only handles (set_store_tuning).
extern bool use_reader_handles;

// Once the environment serves, the library's own messages go nowhere: every failure is
// logged by the store.
void drop_library_message(const DB_ENV*, const char*, const char*);

// The order of keys in every index file: bytes compared as unsigned values, a key
// that is a prefix of another first.
int compare_keys(DB*, const DBT* a, const DBT* b);

// How many bytes of b, which sorts after a, the inner pages of an index file keep to
// tell the two apart.
size_t separating_prefix(DB*, const DBT* a, const DBT* b);

// Bytes of a page of a new index file (a file made before keeps its own): a put
// descends fewer levels than with the library's default of the file system's block
// size, which makes a load about a third faster.
inline constexpr uint32_t INDEX_PAGE_BYTES = 16u << 10;

// Uses of the storage: every guard, statement transaction, walk outside a guard and
// flush is one. enter_storage begins one, false once the storage has failed;
// leave_storage ends it. fail_storage (why, for the log) refuses new uses and starts
// the restart.
bool enter_storage();
void leave_storage();
void fail_storage(const char* why);
// Begins a use once the storage serves: waits for a restart under way, also for one
// that began between the wait and the use. false when no use began and the thread may
// not wait (may_wait_for_storage).
bool enter_when_serving();
// Whether the calling thread may wait for a restart once it has ended `own` uses of
// its own: it is then in no use and holds no database's lock (a use may wait for that
// lock), and the store is not shutting down, which starts no restart.
bool may_wait_for_storage(int own);
// Counts a database lock the calling thread takes (1) or gives back (-1) outside any
// use of its own.
void count_lock_outside_use(int change);

// Writes the log to disk up to its end: every transaction committed so far is then
// durable. 0 or a negative code (logged).
int make_durable(const char* db_name);
// A batch's writes begin or end: while one is written, the log thread writes the log
// to disk every few milliseconds.
void note_batch_began();
void note_batch_ended();

// Writes the cache's dirty pages of db to its files (always, or only when it was
// written since the last flush), so that reader handles opened afterwards see every
// committed write. A flush covers the writes noted before it began: one noted while it
// runs may have missed it, and leaves the files behind written_at, so that the next
// reader flushes again. 0, or the first failure (logged, positive library codes as
// ERR_FAILED).
int flush_database(database_handle* db, bool always);

// What a thread's exclusive guard holds besides the lock.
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
// The calling thread's exclusive hold on db, or nullptr.
exclusive_hold* find_hold(const database_handle* db);

// Begins a transaction in the environment, inside parent when one is given. 0 with
// *out set, or a negative code (logged).
int begin_transaction(DB_TXN** out, DB_TXN* parent = nullptr);
// Commits txn (flags as the library's commit), or aborts it when failure < 0. The
// failure, the commit's failure, or 0.
int end_transaction(DB_TXN* txn, int failure, uint32_t flags, const char* db_name);

// Ends the transactions of an exclusive hold: commits them (without waiting for the
// disk), or aborts them all when a write failed. *durable tells a commit of a batch
// written side by side, which its prepares made durable.
int end_hold(const exclusive_hold& hold, const char* db_name, bool* durable);
// A batch of the calling thread's guard whose last prepare failed, or 0.
extern thread_local uint64_t undecided_batch;
// What recovery made of an undecided batch, once the restart under way has ended: 0
// when it committed the batch, else ERR_FAILED.
int settled_outcome(uint64_t batch);
// The next restart's recovery aborts the batch. Only while the thread is in a use,
// which that restart waits for.
void refuse_batch(uint64_t batch);
// Forgets the batches recorded for guards and for the next recovery: a shut-down.
void forget_settled_batches();
// Settles the batches that a crash left prepared and undecided in the environment just
// opened (see commit_side_by_side); a restart's recovery (restarting) records those it
// commits for their guards and aborts those refused. 0, or the library's failure (logged).
int resolve_prepared_batches(DB_ENV* environment, bool restarting);

// ---- Key buffers ----

inline constexpr int KEY_BUFFER_CLASSES = 128;

struct key_buffer {
  int32_t length;  // bytes of content, set by the builder
  char* data;      // capacity bytes, zero behind the content
  int32_t capacity;
  int32_t size_class;
  key_buffer* next;
  uint32_t released;  // 1 while pooled
};

void key_buffer_pool_init();
// A zero-filled buffer of at least n + 1 bytes, or nullptr for n >= 16384 (or no memory).
key_buffer* key_buffer_get(int32_t n);
// Back to the pool; a second release only logs "Warning! Multiple Index Frees!\n".
void key_buffer_release(key_buffer* buffer);
// Frees the pooled key buffers and result sets (shut-down).
void key_buffer_pool_free();

// Holds a key buffer until the scope ends.
struct key_buffer_holder {
  key_buffer* buffer;
  explicit key_buffer_holder(key_buffer* b) : buffer(b) {}
  key_buffer_holder(const key_buffer_holder&) = delete;
  key_buffer_holder& operator=(const key_buffer_holder&) = delete;
  ~key_buffer_holder() {
    if (buffer) key_buffer_release(buffer);
  }
  key_buffer* release() {
    key_buffer* b = buffer;
    buffer = nullptr;
    return b;
  }
};

// ---- Index records and writes ----

// term, '|', arc (an integer term as decimal), or nullptr for another kind or a key
// over the limit.
key_buffer* make_index_key(term_value term, int kind, const char* arc);
// kind digit, '\t', source id, '\n', term; nullptr for another kind or too long.
key_buffer* make_index_value(term_value term, int kind, const char* source_id);

// Appends term, '|', arc to out; false, out unchanged, for another kind or a key over
// the limit.
bool append_index_key(std::string& out, term_value term, int kind, const char* arc);
// Appends the kind digit, '\t', source id, '\n', term to out; false, out unchanged,
// for another kind or a value over the limit.
bool append_index_value(std::string& out, term_value term, int kind, const char* source_id);

// Counts one put toward the progress line "[%i]" of every thousandth.
void count_index_put();
// Adds n to assertion_count: statements a batch stored.
void count_assertions(uint32_t n);

// Positions the cursor on the first item of the key equal to the value: the library
// looks through the key's items itself, without handing each one out. 0, DB_NOTFOUND,
// or the library's code.
int find_item(DBC* c, const DBT& key, const DBT& value);

// The records of one statement of a batch, as ranges of the batch's bytes.
enum batch_record { FORWARD_KEY, FORWARD_VALUE, REVERSE_KEY, SUBJECT_VALUE, ARC_KEY, RECORDS };

struct batch_entry {
  uint32_t offset[RECORDS];
  uint32_t length[RECORDS];
  bool stored;         // its records could be built
  bool is_new;         // not in the forward index before
  bool first_for_arc;  // the subject had no target for the arc before
};

struct batch_work {
  std::string bytes;
  std::vector<batch_entry> entries;

  std::string_view record(uint32_t i, batch_record r) const {
    return std::string_view(bytes).substr(entries[i].offset[r], entries[i].length[r]);
  }
  DBT dbt(uint32_t i, batch_record r) const {
    DBT d;
    memset(&d, 0, sizeof d);
    d.data = const_cast<char*>(bytes.data()) + entries[i].offset[r];
    d.size = entries[i].length[r];
    return d;
  }
};

// The statements whose records could be built, in the order of the record r (bytes as
// unsigned values, as the files compare keys); equal keys keep the batch's order.
std::vector<uint32_t> key_order(const batch_work& work, batch_record r);
// Builds the five records of every statement under source_id; one over the limits gets
// INDEX_REFUSED, the others INDEX_NO_CHANGE. False when the batch's bytes outgrow its
// 32-bit offsets.
bool build_records(batch_statement* items, size_t n, const char* source_id, batch_work* work);

// The items a removal walk looks for under one key, each with how many times: by
// their bytes, or (by_subject) by the subject that a reverse or arc item names.
struct wanted_items {
  struct counts {
    uint32_t wanted = 0;
    uint32_t found = 0;
  };
  std::unordered_map<std::string_view, counts> items;  // the views outlive the walk
  bool by_subject = false;
  size_t left = 0;  // wanted and not found yet

  void want(std::string_view item);
  // Whether the walk removes this item, which it then counts as found.
  bool take(std::string_view item);
  // Hands out one of the items found equal to item: false once none is left.
  bool use_found(std::string_view item);
};

// Walks the items of key once, removing those wanted, until every one was found or the
// walk met every item; with both_ends, a key of many items is walked from its front and
// its back in turn until one end meets a wanted item, and then from that end on.
// *items_left tells whether the key still holds items. 0, or a negative code (logged).
int remove_wanted_items(DB* handle, DB_TXN* txn, std::string_view key, wanted_items* wanted,
                        bool both_ends, bool* items_left);

// Removes the arc items that list the subjects of values (each a subject value, as a
// reverse item) under arc, as remove_arc_subject would one after another: the item
// equal to the value, or else the first that names its subject. (*found)[i] tells
// whether values[i]'s went. 0, or a negative code.
int remove_arc_items(DB* handle, DB_TXN* txn, std::string_view arc,
                     const std::vector<std::string_view>& values, std::vector<bool>* found);

// update_batch's unasserts, in db under the calling thread's exclusive guard: as
// update_and_count one after another, key by key, the three files side by side in the
// transactions of batch_transactions. 0, or the first failure (the guard's
// transactions then abort).
int unassert_batch(database_handle* db, batch_statement* items, size_t n, const char* source_id);

// update_batch's asserts, in db under the calling thread's exclusive guard. 0, or the
// first failure (the guard's transactions then abort).
int assert_batch(database_handle* db, batch_statement* items, size_t n, const char* source_id);

// Cursor of one write, in the statement's transaction; closed on every path.
class write_cursor {
 public:
  write_cursor(DB* db, DB_TXN* txn) { rc_ = db->cursor(db, txn, &c_, 0); }
  write_cursor(const write_cursor&) = delete;
  write_cursor& operator=(const write_cursor&) = delete;
  ~write_cursor() {
    if (c_) c_->close(c_);
  }
  DBC* get() const { return c_; }
  int error() const { return rc_; }
  // Hands the open cursor over to the caller, who closes it.
  DBC* release() {
    DBC* c = c_;
    c_ = nullptr;
    return c;
  }

 private:
  DBC* c_ = nullptr;
  int rc_ = 0;
};

// The five records of one statement under a source id, in pooled buffers: its forward
// key and value, its reverse key, the subject value of its reverse and arc items, and
// its arc key.
struct statement_records {
  statement_records(const char* subject, const char* arc, term_value target, int kind,
                    const char* source_id);
  // False when one could not be built: a missing text, another kind, over the limits.
  bool built() const;
  key_buffer_holder forward_key, forward_value, reverse_key, subject_value, arc_key;
};

// Adds (remove 0) or removes (remove 1) one item; check makes an add look for an
// equal item first. An index_result or a negative code.
int index_put_or_remove(DB* handle, DB_TXN* txn, const key_buffer* key, const key_buffer* value,
                        int remove, int check);

// Whether the forward index still holds any item under key: 1, 0, or a negative code.
int key_has_items(DB* handle, DB_TXN* txn, const key_buffer* key);

// Removes the arc item that lists the subject of subject_value, whatever its source
// id. INDEX_DONE, INDEX_NO_CHANGE, or a negative code (logged).
int remove_arc_subject(DB* handle, DB_TXN* txn, const key_buffer* arc,
                       const key_buffer* subject_value);

// The subject text of a reverse or arc item: everything after its first line feed;
// a view with no data when the item has none.
std::string_view item_subject(const char* bytes, size_t size);

// ---- Index cursors ----

enum cursor_kind { CURSOR_EXACT = 0, CURSOR_PREFIX = 1, CURSOR_SCAN = 2 };

// Initial size of a walk's buffers; they grow when an item does not fit.
inline constexpr uint32_t CURSOR_BUFFER_SIZE = 4096;

// A growable byte buffer of a cursor, kept when the cursor is pooled.
struct cursor_buffer {
  char* bytes;
  uint32_t capacity;  // one more than offered to the library, for a terminator
};

struct index_cursor {
  DBT key;
  DBT data;
  DBC* dbc;
  DB* db;
  database_handle* owner;  // where the handle goes back to
  lent_handle handle;
  index_file file;
  uint32_t started;
  char* key_left;   // full scan: subject, inside buf_a
  char* key_right;  // full scan: arc, inside buf_a
  lent_handle reverse;  // full scan: the reverse index, borrowed for keys with several '|'
  const char* value_text;
  int32_t value_int;
  int32_t value_len;
  int32_t value_type;
  int32_t count;
  cursor_kind kind;
  const char* prefix;  // prefix walk: the caller's prefix, not copied
  int32_t prefix_len;
  index_cursor* pool_next;
  cursor_buffer buf_a;  // exact: data items; prefix: keys; scan: keys
  cursor_buffer buf_b;  // scan: data items
  cursor_buffer remainder;  // prefix walk: the current distinct remainder
  // Exact walks on reader handles fetch a key's items many at a time: the last batch
  // fetched, where the next item of it lies (nullptr when it is used up), and whether
  // the key has no more.
  cursor_buffer bulk;
  DBT bulk_items;
  void* bulk_next;
  bool bulk_end;
  // Walks in the transaction of their thread's exclusive guard are listed for the
  // thread's removal group (guarded_walks): whether the walk stands on the item it
  // fetched last, which is still stored, and whether it has ended.
  bool guarded;
  bool standing;
  bool ended;
  index_cursor* walk_prev;
  index_cursor* walk_next;
};

// The calling thread's open walks in its exclusive guard's transaction, linked by
// walk_next; nullptr when there are none.
index_cursor* guarded_walks();

// Makes the removals the thread's removal group put off in the file of a walk on db
// about to read it: those of the key, or all of the file's when whole_file. 0, or a
// negative code (logged; the guard then fails).
int settle_before_walk(database_handle* db, index_file which, std::string_view key,
                       bool whole_file);

// A cleared cursor state (buffers kept and zeroed), or nullptr when memory ran out.
index_cursor* cursor_state_alloc();
void cursor_state_release(index_cursor* state);
void cursor_state_pool_free();

// Opens a walk of the kind on one index file of db. 0 with *out set, or a negative code.
int index_cursor_open(database_handle* db, index_file which, const char* key_text,
                      int32_t key_len, index_cursor** out, cursor_kind kind);
// Re-aims an open walk at another key (or prefix) of its kind, to start again before
// its first item, as a walk just opened would; the full scan starts again from the
// first statement. The cursor and the handle are kept while they read what a new
// borrow would (borrow_still_current), else replaced. 0, or a negative code: the
// cursor is then only closed.
int index_cursor_reopen(index_cursor* cursor, const char* key_text, int32_t key_len);
// 0 when an item is current, RESULT_END at the end, or a negative library code.
int index_cursor_next(index_cursor* cursor);
int index_cursor_close(index_cursor* cursor);

// ---- Result sets ----

struct result_set {
  index_cursor* cursor;
  result_set* pool_next;
  key_buffer* key;
};

result_set* result_set_alloc();
void result_set_release(result_set* record);
