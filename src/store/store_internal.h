// The store's records shared by its own files: database handles, key buffers, index
// cursors, result sets, the pools that recycle them and the index-file primitives.
// Only the store and its tests include this header.
#pragma once

#include <db.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "store/store.h"

// ---- Tuning ----

// Bytes of Berkeley DB cache: of the one process-wide environment, or of each index
// file when the store runs without an environment.
inline constexpr uint32_t STORE_CACHE_BYTES = 128u << 20;

// Whether index files open inside one private environment with one cache (the
// default), or each with a cache of its own; 0 bytes leaves the library's default
// cache. Only before triple_store_init.
// reader_handles chooses the private read-only handles of readers (the default) over
// handles in the environment.
void set_store_tuning(bool environment, uint32_t cache_bytes, bool reader_handles = true);

// Writes one index file's dirty pages to disk: the library's sync, or a stand-in
// that fails, for tests of what a failed flush reports.
extern int (*sync_index_file)(DB* handle);

// ---- Source logs ----

struct source_log_entry {
  char* source_url;  // the log's header line, without the line feed
  char* number;      // the log's number text
  source_log_entry* next;
};

// Fills db->sources from the "*.dbfl" files of the database directory. Runs while the
// database is opened, under the registry mutex.
void load_source_list(database_handle* db);
void free_source_list(source_log_entry* head);

// ---- Databases ----

enum index_file { FINDEX = 0, RINDEX = 1, ARCINDEX = 2 };

// A handle lent to one walk: where it came from decides where it goes back.
struct lent_handle {
  DB* db;
  uint64_t generation;  // reader handles: the database's write generation at opening
  bool reader;          // a private read-only handle, outside the environment
};

// Handles of one index file. `main` lives in the environment and serves writes and
// sync; the walks of a thread that holds the database exclusively borrow `spare`
// handles of the environment, so that they see its own writes. Walks of readers use
// private read-only handles, each with its own small cache, kept by their thread:
// readers that share the environment's cache serialize on its page latches. Those
// handles read what the environment has flushed, and are replaced after each write.
// Without the environment, the one handle serves everyone.
struct index_handles {
  DB* main;
  std::mutex spare_mutex;
  DB* spare[64];
  int spare_count;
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
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct database_handle {
  char* name;
  char* path;  // the database directory, absolute, without a final '/'
  index_handles files[3];
  source_log_entry* sources;  // newest first; guarded by the registry mutex
  writer_first_lock lock;     // the reader-writer lock of database_guard
  std::atomic<uint64_t> generation;  // counts writes; reader handles of older ones are stale
  std::atomic<bool> unflushed;       // written since the files were last flushed
  std::mutex flush_mutex;
};

// Records a write to db: reader handles opened before it are stale, and the next
// reader flushes the files first unless sync_database does.
void note_write(database_handle* db);

// The registry mutex: guards the registry, opening databases, the source-log lists.
std::mutex& registry_mutex();

// A handle of the file for one walk (db nullptr when none can be opened), and its return.
lent_handle borrow_handle(database_handle* db, index_file which);
void return_handle(database_handle* db, index_file which, lent_handle handle);

// Turns a Berkeley DB result into the store's: positive system errors (already
// logged by the caller) become ERR_FAILED, everything else passes.
inline int store_code(int rc) { return rc > 0 ? ERR_FAILED : rc; }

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

// Adds (remove 0) or removes (remove 1) one item; check makes an add look for an
// equal item first. An index_result or a negative code.
int index_put_or_remove(DB* handle, const key_buffer* key, const key_buffer* value, int remove,
                        int check);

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
};

// A cleared cursor state (buffers kept and zeroed), or nullptr when memory ran out.
index_cursor* cursor_state_alloc();
void cursor_state_release(index_cursor* state);
void cursor_state_pool_free();

// Opens a walk of the kind on one index file of db. 0 with *out set, or a negative code.
int index_cursor_open(database_handle* db, index_file which, const char* key_text,
                      int32_t key_len, index_cursor** out, cursor_kind kind);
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
