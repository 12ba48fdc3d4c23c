// The triple store: named databases under the data directory, each three Berkeley DB
// index files (findex.db, rindex.db, arcindex.db) and its source logs (<n>.dbfl).
//
// Results are ints: 0 (or a documented non-negative value) on success, a negative
// status_code or a negative Berkeley DB code on failure. Library errors that are
// positive system error numbers are logged and returned as ERR_FAILED.
//
// Durability: the files live in a transactional Berkeley DB environment whose log is
// in the data directory's LOG_FOLDER; at start-up the log is replayed, so that a crash
// leaves every index as its last committed transaction did. Checkpoints bound the log.
//
// Failures: a write command answers negative only when nothing of its transaction
// stays stored, and a load or an unload only for its batch in progress; the batches
// it ended before stay. A batch whose transactions are all prepared is decided, and
// stays. When the library finds that the environment needs recovery, or the log
// cannot reach the disk, the storage restarts within the process: new uses answer
// ERR_FAILED at once, running commands end with it, and once the last has ended every
// handle and the environment are closed and opened again with recovery, which keeps
// exactly what is durable; then the store serves again. When recovery fails, the
// process ends with status 1. Index files that cannot take their pages fail nothing
// once the log holds their writes. No library code leaves the store.
//
// Locking: the store's calls take no database lock of their own. Each command's lock
// is taken in one place by the code that runs it, with a database_guard: query
// execution takes it for the commands it carries out itself (shared for a select,
// exclusive for insert, delete and a delete with `where`, whose walks stay open while
// it writes), and the interchange takes its own (exclusive per written batch for a
// load, an unload and an insert or delete from a document; shared for an export once
// its target is open). An exclusive guard is one transaction: everything written
// under it commits when it ends, or nothing does when a write failed. Its release()
// commits and waits until the commit is on disk, outside the lock, so that writers
// ending together share one log flush; it reports the outcome. A command written in
// batches ends the guard of each batch in turn, so that each batch is durable or
// absent on its own. Pools, the registry and
// the source-log lists have their own mutexes inside the store. Walks outside an
// exclusive guard read through read-only handles of their own thread, which see every
// write committed before they open; walks inside one see the command's own writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "runtime/status.h"

// The end of a walk: result_next's answer when no item is left.
inline constexpr int RESULT_END = -9;

// Results of one index write and of update_triple_indexes.
enum index_result {
  INDEX_DONE = 0,         // stored or removed
  INDEX_KEY_EXISTED = 1,  // stored; the key already had other items (index_put_or_remove only)
  INDEX_NO_CHANGE = 2,    // already stored, or not there to remove
  INDEX_REFUSED = 3,      // over the limits below, or a kind not 1, 2, 3 (update_and_count only)
};

// The op of update_triple_indexes.
enum update_op {
  UPDATE_ASSERT = 1,
  UPDATE_UNASSERT = 2,
};

// The value of a term: text for TERM_RESOURCE and TERM_LITERAL, integer for
// TERM_INTEGER; the kind passed beside it says which field counts.
struct term_value {
  const char* text = nullptr;
  int32_t integer = 0;
};
inline term_value text_term(const char* text) { return term_value{text, 0}; }
inline term_value int_term(int32_t integer) { return term_value{nullptr, integer}; }

// Byte limits of one stored key and one stored value; longer statements are refused.
inline constexpr int32_t MAX_KEY_LENGTH = 16382;
inline constexpr int32_t MAX_VALUE_LENGTH = 16383;

// The store's own files in a database directory: its three index files, and its
// source logs "<n>" SOURCE_LOG_SUFFIX.
inline constexpr const char* INDEX_FILE_NAMES[3] = {"findex.db", "rindex.db", "arcindex.db"};
inline constexpr std::string_view SOURCE_LOG_SUFFIX = ".dbfl";
// The end of the names of the files a bulk build makes in a database directory.
inline constexpr std::string_view BULK_BUILD_SUFFIX = ".bulk";
// The folder of the data directory that holds the transaction log; no database can
// take its name.
inline constexpr const char* LOG_FOLDER = "txnlog";
// True when a file of that name inside a database directory is one of the store's.
bool is_store_file_name(std::string_view name);

// The process-wide count of statements asserted, unasserted (and exported). Readers
// take differences of two readings; it wraps modulo 2^32.
uint32_t assertion_count();
// Adds one to assertion_count, atomically (the export counts what it writes).
void count_assertion();
// Takes n back from assertion_count: statements whose transaction was aborted.
void uncount_assertions(uint32_t n);

// ---- Start-up, shut-down and the registry ----

// Reads DIR, enters it (made absolute), locks it against other processes (the file
// velmo.lock in it, held until triple_store_deinit), creates the registry and opens
// the environment, recovering it from its log. 0, or 1 when DIR is unset, empty or
// cannot be entered, another process holds the lock, index files refer to log records
// that the log no longer holds, or the environment cannot be opened (logged).
int triple_store_init();

// Frees the pools, closes every database, takes a last checkpoint, closes the
// environment and forgets the data directory. Returns 0. Only when no other thread
// uses the store.
int triple_store_deinit();

// Closes the reader handles that the calling thread keeps for its next walks, each of
// which holds a descriptor; for a thread about to wait on its client.
void release_thread_handles();

// The data directory (absolute, ending in '/'), or nullptr before triple_store_init.
const char* data_directory();

// One open database; opaque outside the store. Lives until triple_store_deinit.
struct database_handle;

// The open database of that name, opened on first use (never created), or nullptr
// when it does not exist or cannot be opened (logged).
database_handle* get_database(const char* name);

// Opens (create 0) or opens and creates (create 1) the database. 0 when it is open
// (also when it was open already; *out then holds it, when out is given),
// ERR_NO_DATABASE when it is missing (or the name is refused) without create,
// ERR_DIRECTORY when its directory cannot be made or entered (or the name is refused)
// with create, or another negative code when an index file cannot be opened or the
// entries of a new directory or file cannot be made durable (the directory's fsync).
// Names that are empty, ".", "..", LOG_FOLDER, or hold '/' are refused before any
// file access.
int open_named_database(const char* name, int create, database_handle** out);

// The database's name as registered; valid until triple_store_deinit.
const char* database_name(const database_handle* db);

// Makes every committed write of the database durable, then flushes its three index
// files. 0, ERR_NO_DATABASE, or the log's failure (logged); index files that cannot be
// flushed are logged and fail nothing, as the durable log holds their writes. A
// writer's exclusive guard makes its own commit durable when it is released.
int sync_database(const char* name);

// Holds a database's reader-writer lock for a scope: shared for commands that only
// read, exclusive for commands that write, in one transaction. While the storage
// restarts, a shared guard waits for it, and an exclusive one fails at once. A null handle holds
// nothing. Move-only, within its thread. A waiting writer goes before new readers;
// the lock is not recursive, so a thread holds at most one guard per database (one
// per command). An exclusive guard commits when it ends, or aborts when a write under
// it failed; release() does so, and waits for the commit to be durable when anything
// was written; the destructor does the same for a guard not released (its failure is
// only logged). Walks under the guard must be closed before it ends.
class database_guard {
 public:
  enum mode { SHARED, EXCLUSIVE };
  database_guard(database_handle* db, mode m);
  // Opens the database by name (get_database); handle() is nullptr when it has none.
  database_guard(const char* name, mode m);
  database_guard(database_guard&& other) noexcept;
  database_guard(const database_guard&) = delete;
  database_guard& operator=(const database_guard&) = delete;
  database_guard& operator=(database_guard&&) = delete;
  ~database_guard();
  database_handle* handle() const { return db_; }
  // Ends the guard now: commits or aborts (exclusive only), unlocks, and waits until
  // a commit that wrote is durable. 0, or the failure (negative): a failed write,
  // commit or log flush, or a storage that failed; nothing of the guard's is then
  // stored. A second call does nothing and gives 0.
  int release();
  // Fails the guard's transaction for a reason outside the store: its end aborts it
  // and reports rc (negative). The first failure stands.
  void fail(int rc);

 private:
  int end();

  database_handle* db_ = nullptr;
  mode mode_ = SHARED;
  bool entered_ = false;  // a use of the storage, which waits for it to end
};

// ---- Statements ----

// Asserts (subject, arc, target) with source id "0". 0 when stored or already
// there (only a new statement is counted), a negative code on failure; a statement
// whose keys or values would pass the limits, or whose kind is not 1, 2 or 3, is
// refused with ERR_FAILED and nothing is stored.
int assert_triple(const char* db_name, const char* subject, const char* arc, term_value target,
                  int kind);

// Removes the statement stored with source id "0". 0 when removed (counted) or not
// there, a negative code on failure.
int unassert_triple(const char* db_name, const char* subject, const char* arc, term_value target,
                    int kind);

// Asserts (UPDATE_ASSERT) or unasserts (UPDATE_UNASSERT) one statement under the
// given source id in all three indexes, counting nothing. INDEX_DONE when the whole
// statement was stored or removed, INDEX_NO_CHANGE when it was there already or not
// there, a negative code on failure (ERR_FAILED for a refused statement, nothing
// touched). Another op does nothing and gives 0.
int update_triple_indexes(const char* db_name, const char* subject, const char* arc,
                          term_value target, int kind, int op, const char* source_id);

// The one write of a statement for every command: traces it ("\nAsserting:" or
// "\nUnasserting:"), asserts or unasserts it under source_id like
// update_triple_indexes and, when that changed the store, adds one to
// assertion_count. INDEX_DONE (counted), INDEX_NO_CHANGE, INDEX_REFUSED for a
// statement over the limits (nothing touched), or a negative code on failure.
int update_and_count(const char* db_name, const char* subject, const char* arc, term_value target,
                     int kind, int op, const char* source_id);

// The removals of a delete with `where`, under the calling thread's exclusive guard
// on the database: they leave what unassert_triple one statement after another would,
// in time linear in what goes. An item that one of the thread's walks stands on is removed
// there. A reverse or arc item that no open walk can still meet is put off, and
// removed with the others of its key in one pass over the key's items: before a walk
// reads that key, when too much waits, and at settle(). So every walk reads what it
// would have read. While the group lives, unassert_in_group on its database removes
// through it. One per thread; it ends before the guard.
class removal_group {
 public:
  explicit removal_group(const char* db_name);
  removal_group(const removal_group&) = delete;
  removal_group& operator=(const removal_group&) = delete;
  // What was put off and not settled is dropped: only for a command that fails, whose
  // guard then aborts.
  ~removal_group();
  // Removes what was put off. 0, or a negative code (logged); the guard then fails.
  int settle();
  struct state;

 private:
  state* state_ = nullptr;
};

// Unasserts (subject, arc, target) with source id "0" as update_and_count does
// (INDEX_DONE counted, INDEX_NO_CHANGE, INDEX_REFUSED, or a negative code), through
// the thread's removal group when it has one on the database.
int unassert_in_group(const char* db_name, const char* subject, const char* arc,
                      term_value target, int kind);

// One statement of a batch for update_batch, and what became of it.
struct batch_statement {
  const char* subject;
  const char* arc;
  term_value target;
  int kind;
  int result;  // set by update_batch: as update_and_count's, or the batch's failure
};

// Writes the n statements under source_id, within the calling thread's exclusive
// guard on the database, as update_and_count would one after another in their order,
// with its traces and counting: each result is INDEX_DONE (counted), INDEX_NO_CHANGE
// or INDEX_REFUSED. Asserts write the three index files side by side, on three
// threads, the forward one in the order of its keys; the guard's end commits them
// together. Unasserts too, the items of each key in one walk over the key, so a
// removal costs what it removes, not what its key holds. 0, or the first failure
// (ERR_FAILED without the guard): every statement's result holds it, and the guard's
// end aborts the batch.
int update_batch(const char* db_name, batch_statement* items, size_t n, int op,
                 const char* source_id);

// Where the arc index lists the items stored under source_id for arc: 1 when one of
// them lies nearer the back of the arc's list than any lies to its front, 0 when
// nearer the front, 2 when none lies among the first and last 32,768 items; or a
// negative code (logged). Reads in
// the calling thread's exclusive guard's transaction, when it holds one.
int items_nearer_back(const char* db_name, const char* arc, const char* source_id);

// Waits until the commands that wait for the database's exclusive guard now have had
// it, for at most a tenth of a second: a command that writes in batches under
// guards of its own in turn calls it before each, since the lock lets the thread that
// just released it take it again before those that waited, and a single insert would
// then wait for several batches.
void let_waiting_writers_in(const char* db_name);

// Logs the statement at mask as: label " (<subject> <arc> " then the target
// (<r>, 'l' or the integer) and ")". Null texts print as "(null)".
void trace_statement(uint32_t mask, const char* label, const char* subject, const char* arc,
                     term_value target, int kind);

// ---- Look-ups ----

// A look-up's walk over matching items; read it only through the result_ operations.
struct result_set;

// 1 when the statement is stored (under any source id), 0 when not, or a negative
// code (ERR_NO_DATABASE; ERR_FAILED when the library failed, logged).
int has_assertion(const char* db_name, const char* subject, const char* arc, int target_kind,
                  term_value target);

// Each of these returns 0 and a new result set through *out, or a negative code and
// leaves *out alone: ERR_NO_DATABASE when the database does not exist, ERR_FAILED for
// a key that cannot be built (a kind other than 1, 2, 3, or a key over the limit),
// or when the library failed (logged). Items of one key come newest first, keys in
// byte order.

// The targets of (subject, arc): kinds 1, 2 or 3, one item per stored item.
int get_targets(const char* db_name, const char* subject, const char* arc, result_set** out);
// The distinct arcs leaving subject, kind 1, in key order.
int get_arcs_out(const char* db_name, const char* subject, result_set** out);
// The distinct arcs arriving at the target, kind 1, in key order.
int get_arcs_in(const char* db_name, int target_kind, term_value target, result_set** out);
// The subjects that have the arc, once each, kind 1. arc must live until result_close.
int get_arc_sources(const char* db_name, const char* arc, result_set** out);
// The subjects of (arc, target), kind 1.
int get_sources(const char* db_name, int target_kind, term_value target, const char* arc,
                result_set** out);
// Every stored statement, in key order: result_subject and result_arc give its
// subject and arc, the value its target. The pattern arguments only go into the trace
// (pass nullptr and 0). This is the walk an export uses.
int find_statements(const char* db_name, const char* subject, const char* arc, int target_kind,
                    term_value target, result_set** out);

// Re-aims rs, a result set of one of the six look-ups above that is not closed, at the
// key that the same look-up builds from these arguments (each reads those it takes,
// find_statements none), as if rs had been closed and that look-up made again on the
// same database: the walk starts before its first item, and the look-up's trace line
// is written. Cheaper than a new look-up: the walk's cursor and handle are kept while
// they still read what a new look-up would. 0, or a negative code as the look-up's
// (ERR_FAILED for a null rs, or one whose re-aim failed before); rs then has no walk
// and is only closed. The arc of get_arc_sources must live until the next re-aim or
// result_close.
int result_reopen(result_set* rs, const char* subject, const char* arc, int target_kind,
                  term_value target);

// Steps to the next item: 0 when one is current, RESULT_END at the end (also for a
// null rs), or ERR_FAILED when a fetch failed (logged): the walk did not see every
// item. Stop at any non-zero.
int result_next(result_set* rs);

// The current item's value: text (NUL-terminated at text + length) for kinds 1 and 3,
// integer for kind 2. Valid until the next result_next or result_close. 0, RESULT_END
// for a null rs, ERR_FAILED for a result set without a walk.
int result_value(const result_set* rs, term_value* out);
// The current value's length in bytes (4 for an integer); codes as result_value.
int result_length(const result_set* rs, int32_t* out);
// The current value's term_type (1, 2 or 3); codes as result_value.
int result_type(const result_set* rs, int32_t* out);
// find_statements only: the current statement's subject or arc, NUL-terminated, valid
// until the next result_next or result_close. ERR_FAILED for another look-up's result.
int result_subject(const result_set* rs, const char** out);
int result_arc(const result_set* rs, const char** out);

// The current text value as a view (empty for an integer or a null rs); same lifetime.
std::string_view result_text(const result_set* rs);

// Ends the walk and gives its records back to the pools. Returns 0. rs must come from
// a look-up and not be closed already; nullptr is accepted and ignored.
int result_close(result_set* rs);

// Owns one result set: closes it on every path.
struct result_closer {
  void operator()(result_set* rs) const { result_close(rs); }
};
using result_set_ptr = std::unique_ptr<result_set, result_closer>;

// ---- Source logs ----

// Finds the source log of url (compared ignoring ASCII case) in the database. Without
// create: opens it for reading ("r+") with the header line skipped. With create:
// opens it for appending ("a+"), first creating it with its header line when url has
// none yet. On success *number is the log's number text (valid until shut-down) and
// *file the open file (nullptr when it could not be opened; the caller closes it).
// A new log's directory entry is durable before it is listed. Returns 0 always; when
// the database does not exist, url has no log and create is 0, or a new log's entry
// could not be made durable (the file is removed again), neither output is set.
int open_source_log(const char* db_name, const char* url, const char** number, FILE** file,
                    int create);

// ---- Bulk builds ----

// A load, or an insert from a document, into a database that holds no statement builds
// the database's three index files outside the log: its statements are kept in sorted
// runs (on disk past a memory bound, a share of the cache), merged into new files under
// temporary names in the database's folder, written in key order (the items of one key
// newest first, as the logged path leaves them), synced, and then swapped in for the
// empty files, the swap decided at once by a marker in the folder. Until then, the
// database answers from its files as they are, and other commands write to them as
// usual: at the swap their statements are folded into the built files when they share no
// subject and arc with the build, or else the build's statements go in through the log
// after all (bulk_replay). A crash before the swap is decided leaves the database as it
// was, and the files it left are removed at start; after, the start finishes the swap.
// One thread uses a build.
struct bulk_build;

// bulk_publish's answer when the build could not be swapped in: the database gained
// statements meanwhile that the build cannot take in; bulk_replay writes the build's
// statements through the logged path instead.
inline constexpr int BULK_REPLAY = 1;

// Begins a build into db_name under source_id when the database holds no statement and
// no other build runs for it. log_number and log_length (the bytes of the source log
// before this load; "0" and 0 for an import without a log) name the temporary files,
// so that a start after a crash before the swap takes this load's lines out of its log.
// 1 with *out set, 0 when the import takes the logged path, or a negative code.
int bulk_begin(const char* db_name, const char* source_id, const char* log_number,
               long log_length, bulk_build** out);

// Takes n statements in the document's order. Each result becomes INDEX_REFUSED for a
// statement over the limits (not kept), else INDEX_NO_CHANGE (kept; whether it is new is
// known once the files are built). 0, or a negative code (logged): the build failed.
int bulk_add(bulk_build* build, batch_statement* items, size_t n);

// Merges the runs and writes and syncs the three files. 0 or a negative code (logged).
int bulk_write_files(bulk_build* build);
// After bulk_write_files: statements kept, and of those the new ones (the first of
// equal statements), and whether the kept statement k (counted from 0) is new.
uint64_t bulk_kept(const bulk_build* build);
uint64_t bulk_new(const bulk_build* build);
bool bulk_is_new(const bulk_build* build, uint64_t k);

// Under the database's exclusive guard: folds in what other commands wrote meanwhile,
// decides the swap, swaps the built files in for the database's files (a transaction of
// the environment's remove and rename for each), makes the folder durable, makes every
// reader handle stale, and counts the new statements in assertion_count. 0 when
// published (a swap that fails once decided restarts the storage, whose recovery
// finishes it), BULK_REPLAY, or a negative code (logged): nothing of the build is then
// stored.
int bulk_publish(bulk_build* build);

// Hands the kept statements, in the document's order, to write in batches; stops at the
// first negative result of write and gives it. From then on a start after a crash
// leaves the load's source log as it is: call it once the build's lines are out of the
// log. 0, or a negative code (logged).
int bulk_replay(bulk_build* build,
                int (*write)(void* context, batch_statement* items, size_t n), void* context);

// Ends the build: removes its temporary files and frees it. nullptr is accepted.
void bulk_end(bulk_build* build);
