// Reader handles: the per-thread cache, their mapping of the files, the flush they read
// behind, and the lending of handles to walks.
#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "runtime/config.h"
#include "store/store_internal.h"

namespace {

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
      bool stale = !in_this_run(e.opened_at);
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
// Larger files are read through the cache. The library finds a mapped page at its
// number times the page size, computed in 32 bits, so a page at 4 GiB or beyond would
// be read from the wrong place: the limit stays below that.
constexpr size_t READER_MAP_BYTES = size_t(3) << 30;
static_assert(uint64_t(READER_MAP_BYTES) < (uint64_t(1) << 32), "mapped pages past 4 GiB are misread");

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

}  // namespace

int (*sync_index_file)(DB* handle) = sync_with_library;

void (*after_index_flush)(database_handle* db) = [](database_handle*) {};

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
    return lent_handle{main, nullptr, current_epoch(), false, false};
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
    return hold->txn ? lent_handle{db->files[which], hold->txn, current_epoch(), false, false}
                     : lent_handle{};
  // A walk outside an exclusive guard is a use of the storage until its handle returns;
  // one outside any use waits for a restart under way.
  if (!enter_when_serving()) return lent_handle{};
  lent_handle lent = lend_for_reading(db, which);
  if (lent.db)
    lent.counted = true;
  else
    leave_storage();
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
  if (handle.counted) leave_storage();
}
