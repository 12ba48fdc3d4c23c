// The data directory, the registry of open databases, the index files of each and
// the Berkeley DB environment they share; start-up, shut-down and sync.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "runtime/config.h"
#include "runtime/hash.h"
#include "runtime/strings.h"
#include "store/store_internal.h"

namespace {

constexpr int REGISTRY_BUCKETS = 256;
// Longest path built from a database name: its directory, and in it a source log
// or an index file.
constexpr size_t MAX_PATH_LENGTH = 255;

const char* const kOpenFailures[3] = {"Cannot open findex.db\n", "Cannot open rindex\n",
                                      "Cannot open arcindex \n"};

std::mutex registry_lock;
hash_table* database_registry;
char* data_dir;
DB_ENV* environment;
// Counts start-ups and shut-downs of the store.
std::atomic<uint64_t> store_run{0};

bool use_environment = true;
uint32_t cache_bytes = STORE_CACHE_BYTES;
bool use_reader_handles = true;

// The database this thread holds exclusively, whose walks must see its own writes.
thread_local database_handle* exclusive_db;

// Idle reader handles of one thread, kept for its next walks: reader handles are
// never shared between threads, so borrowing one takes no lock. Entries of an
// earlier start of the store, or of an older write generation, are closed.
class reader_handle_cache {
 public:
  reader_handle_cache(const reader_handle_cache&) = delete;
  reader_handle_cache& operator=(const reader_handle_cache&) = delete;
  reader_handle_cache() = default;
  ~reader_handle_cache() { clear(); }

  DB* take(database_handle* db, index_file which, uint64_t generation) {
    uint64_t run = store_run.load();
    for (int i = 0; i < count_; i++) {
      entry& e = entries_[i];
      if (e.run != run || (e.db == db && e.file == which && e.generation != generation)) {
        e.handle->close(e.handle, 0);
        entries_[i--] = entries_[--count_];
      } else if (e.db == db && e.file == which) {
        DB* handle = e.handle;
        entries_[i] = entries_[--count_];
        return handle;
      }
    }
    return nullptr;
  }
  bool keep(database_handle* db, index_file which, lent_handle handle) {
    if (count_ == int(std::size(entries_))) return false;
    entries_[count_++] = entry{db, which, handle.generation, store_run.load(), handle.db};
    return true;
  }
  void clear() {
    while (count_ > 0) {
      DB* handle = entries_[--count_].handle;
      handle->close(handle, 0);
    }
  }

 private:
  struct entry {
    database_handle* db;  // compared only, never followed: it may be gone
    index_file file;
    uint64_t generation;
    uint64_t run;
    DB* handle;
  };
  // Small: every kept handle holds a file descriptor, and each connection has a thread.
  entry entries_[6];
  int count_ = 0;
};
thread_local reader_handle_cache reader_cache;

// The library's own messages go nowhere: every failure is logged by the store.
void drop_library_message(const DB_ENV*, const char*, const char*) {}

void close_handles(index_handles* files) {
  for (DB*& spare : files->spare) {
    if (spare) spare->close(spare, 0);
    spare = nullptr;
  }
  files->spare_count = 0;
  if (files->main) files->main->close(files->main, 0);
  files->main = nullptr;
}

void free_database(database_handle* db) {
  for (index_handles& files : db->files) close_handles(&files);
  free_source_list(db->sources);
  free_memory(db->name);
  free_memory(db->path);
  delete db;
}

// Opens one index file (a B-tree with duplicates) by its absolute path.
int open_index_file(const char* path, const char* file, DB** out) {
  DB* handle = nullptr;
  int rc = db_create(&handle, environment, 0);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems creating %s : %s\n", file, db_strerror(rc));
    return store_code(rc);
  }
  if (!environment) {
    handle->set_errcall(handle, drop_library_message);
    if (cache_bytes) handle->set_cachesize(handle, 0, cache_bytes, 1);
  }
  rc = handle->set_flags(handle, DB_DUP);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems setting duplicate flag for %s : %s\n", file, db_strerror(rc));
    handle->close(handle, 0);
    return store_code(rc);
  }
  rc = handle->open(handle, nullptr, path, nullptr, DB_BTREE, DB_CREATE | DB_THREAD, 0664);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems opening %s : %s\n", file, db_strerror(rc));
    handle->close(handle, 0);
    return store_code(rc);
  }
  *out = handle;
  return 0;
}

// A private read-only handle of an index file, with the library's small default cache.
int open_reader_handle(const char* path, const char* file, DB** out) {
  DB* handle = nullptr;
  int rc = db_create(&handle, nullptr, 0);
  if (rc == 0) {
    handle->set_errcall(handle, drop_library_message);
    rc = handle->set_flags(handle, DB_DUP);
    if (rc == 0) rc = handle->open(handle, nullptr, path, nullptr, DB_BTREE, DB_RDONLY | DB_THREAD, 0);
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

// Writes the environment's dirty pages of db to its files (always, or only when it
// was written since the last flush), so that reader handles opened afterwards see
// every write. The flag clears only once every file's pages are out. 0, or the first
// failure (logged, positive library codes as ERR_FAILED).
int flush_database(database_handle* db, bool always) {
  std::lock_guard<std::mutex> lock(db->flush_mutex);
  if (!always && !db->unflushed.load()) return 0;
  int first = 0;
  for (int i = 0; i < 3; i++) {
    int rc = sync_index_file(db->files[i].main);
    if (rc != 0) {
      log_output(LOG_ERROR, "Problems syncing %s of %s : %s\n", INDEX_FILE_NAMES[i], db->name,
                 db_strerror(rc));
      if (first == 0) first = store_code(rc);
    }
  }
  if (first == 0) db->unflushed.store(false);
  return first;
}

int index_path(const database_handle* db, index_file which, char* out, size_t size) {
  int n = snprintf(out, size, "%s/%s", db->path, INDEX_FILE_NAMES[which]);
  return n > 0 && size_t(n) < size ? 0 : ERR_FAILED;
}

// One path component, and short enough for every path built from it.
bool valid_database_name(const char* name) {
  if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  if (strchr(name, '/')) return false;
  // The longest file inside: "/" + an 11-digit source-log number + ".dbfl".
  return strlen(data_dir) + strlen(name) + 17 <= MAX_PATH_LENGTH;
}

int open_environment() {
  if (!use_environment) return 0;
  int rc = db_env_create(&environment, 0);
  if (rc == 0) {
    environment->set_errcall(environment, drop_library_message);
    if (cache_bytes) rc = environment->set_cachesize(environment, 0, cache_bytes, 1);
  }
  if (rc == 0)
    rc = environment->open(environment, data_dir,
                           DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE | DB_THREAD, 0);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems creating the database environment : %s\n", db_strerror(rc));
    if (environment) environment->close(environment, 0);
    environment = nullptr;
    return 1;
  }
  return 0;
}

// Opens the database's directory and index files and registers it. Runs under the
// registry mutex, for a name that is not registered.
int open_database_files(const char* name, int create) {
  char path[MAX_PATH_LENGTH + 1];
  bool valid = valid_database_name(name);
  snprintf(path, sizeof path, "%s%s", data_dir, valid ? name : (name ? name : ""));
  if (!valid) {
    log_output(LOG_ERROR, create ? "Cannot mkdir  %s\n" : "%s does not exist!\n", path);
    return create ? ERR_DIRECTORY : ERR_NO_DATABASE;
  }
  if (chdir(path) != 0) {
    if (!create) {
      log_output(LOG_ERROR, "%s does not exist!\n", path);
      return ERR_NO_DATABASE;
    }
    if (mkdir(path, 0777) != 0) {
      log_output(LOG_ERROR, "Cannot mkdir  %s\n", path);
      return ERR_DIRECTORY;
    }
    if (chdir(path) != 0) {
      log_output(LOG_ERROR, "Cannot chdir to %s\n", path);
      return ERR_DIRECTORY;
    }
  }
  database_handle* db = new (std::nothrow) database_handle();
  if (!db) return ERR_FAILED;
  db->name = copy_range_zeroed(name, name + strlen(name));
  db->path = copy_range_zeroed(path, path + strlen(path));
  if (!db->name || !db->path) {
    free_database(db);
    return ERR_FAILED;
  }
  for (int i = 0; i < 3; i++) {
    char file_path[MAX_PATH_LENGTH + 1];
    int rc = index_path(db, index_file(i), file_path, sizeof file_path);
    if (rc == 0) rc = open_index_file(file_path, INDEX_FILE_NAMES[i], &db->files[i].main);
    if (rc != 0) {
      log_output(LOG_ERROR, "%s", kOpenFailures[i]);
      free_database(db);
      return rc;
    }
  }
  load_source_list(db);
  db->unflushed.store(true);  // readers flush once before their first walk
  int out_of_memory = 0;
  hash_put(database_registry, db->name, db, &out_of_memory);
  if (out_of_memory) {
    free_database(db);
    return ERR_FAILED;
  }
  return 0;
}

void close_all_databases() {
  if (!database_registry) return;
  for (int32_t b = 0; b < database_registry->size; b++)
    for (hash_node* node = database_registry->buckets[b]; node; node = node->next)
      free_database(static_cast<database_handle*>(node->value));
}

int init_data_directory() {
  if (!database_registry) database_registry = hash_new(REGISTRY_BUCKETS);
  if (data_dir) return 0;
  const char* setting = get_setting("DIR");
  static const char kPlease[] =
      "********* Please set the (environment) variable (VELMO_)DIR to the directory where you "
      "want the data to be stored!**********\ne.g., export VELMO_DIR=/var/velmo/\n";
  if (!setting || !*setting) {
    log_output(LOG_ERROR, "\n%s", kPlease);
    return 1;
  }
  char cwd[PATH_MAX];
  if (chdir(setting) != 0 || !getcwd(cwd, sizeof cwd)) {
    log_output(LOG_ERROR, "\nVELMO_DIR isn't set to a valid directory!\n%s", kPlease);
    return 1;
  }
  // Absolute, so that later changes of directory do not move the data directory.
  size_t n = strlen(cwd);
  bool slash = n > 0 && cwd[n - 1] == '/';
  data_dir = concat_new(cwd, slash ? "" : "/");
  if (!data_dir) return 1;
  log_output(LOG_INFO, "Database directory = %s\n", data_dir);
  return 0;
}

}  // namespace

int (*sync_index_file)(DB* handle) = sync_with_library;

std::mutex& registry_mutex() { return registry_lock; }

void set_store_tuning(bool environment_wanted, uint32_t bytes, bool reader_handles) {
  use_environment = environment_wanted;
  cache_bytes = bytes;
  use_reader_handles = reader_handles;
}

int triple_store_init() {
  store_run++;
  key_buffer_pool_init();
  int rc = init_data_directory();
  if (rc == 0 && !environment) rc = open_environment();
  return rc;
}

int triple_store_deinit() {
  reader_cache.clear();
  store_run++;
  key_buffer_pool_free();
  cursor_state_pool_free();
  close_all_databases();
  hash_free(database_registry);
  database_registry = nullptr;
  free_memory(data_dir);
  data_dir = nullptr;
  if (environment) environment->close(environment, 0);
  environment = nullptr;
  return 0;
}

void release_thread_handles() { reader_cache.clear(); }

const char* data_directory() { return data_dir; }

database_handle* get_database(const char* name) {
  if (!name) return nullptr;
  // Databases stay open until shut-down, so each thread may remember the last one it
  // reached, as long as the store has not been restarted since.
  thread_local database_handle* last_db;
  thread_local uint64_t last_run;
  uint64_t run = store_run.load(std::memory_order_acquire);
  if (last_db && last_run == run && strcmp(last_db->name, name) == 0) return last_db;
  std::lock_guard<std::mutex> lock(registry_lock);
  if (!database_registry || !data_dir) return nullptr;
  auto* db = static_cast<database_handle*>(hash_get(database_registry, name));
  if (!db && open_database_files(name, 0) == 0)
    db = static_cast<database_handle*>(hash_get(database_registry, name));
  if (db) {
    last_db = db;
    last_run = run;
  }
  return db;
}

int open_named_database(const char* name, int create, database_handle** out) {
  std::lock_guard<std::mutex> lock(registry_lock);
  if (!database_registry || !data_dir) return ERR_NO_DATABASE;
  int rc = 0;
  if (!name || !hash_get(database_registry, name)) rc = open_database_files(name, create);
  if (rc == 0 && out) *out = static_cast<database_handle*>(hash_get(database_registry, name));
  return rc;
}

const char* database_name(const database_handle* db) { return db->name; }

int sync_database(const char* name) {
  database_handle* db = get_database(name);
  if (!db) return ERR_NO_DATABASE;
  return flush_database(db, true);
}

void note_write(database_handle* db) {
  db->generation.fetch_add(1);
  db->unflushed.store(true);
}

lent_handle borrow_handle(database_handle* db, index_file which) {
  index_handles& files = db->files[which];
  if (!environment) return lent_handle{files.main, 0, false};
  char path[MAX_PATH_LENGTH + 1];
  if (use_reader_handles && exclusive_db != db) {
    // Under a shared guard no write runs, so a flush here covers every write so far;
    // a reader that finds another one flushing waits for it on the flush mutex.
    if (db->unflushed.load()) flush_database(db, false);
    uint64_t generation = db->generation.load();
    if (DB* kept = reader_cache.take(db, which, generation)) return lent_handle{kept, generation, true};
    DB* handle = nullptr;
    if (index_path(db, which, path, sizeof path) != 0 ||
        open_reader_handle(path, INDEX_FILE_NAMES[which], &handle) != 0)
      return lent_handle{nullptr, 0, false};
    return lent_handle{handle, generation, true};
  }
  {
    std::lock_guard<std::mutex> lock(files.spare_mutex);
    if (files.spare_count > 0) {
      DB* handle = files.spare[--files.spare_count];
      files.spare[files.spare_count] = nullptr;
      return lent_handle{handle, 0, false};
    }
  }
  DB* handle = nullptr;
  if (index_path(db, which, path, sizeof path) != 0 ||
      open_index_file(path, INDEX_FILE_NAMES[which], &handle) != 0)
    return lent_handle{nullptr, 0, false};
  return lent_handle{handle, 0, false};
}

void return_handle(database_handle* db, index_file which, lent_handle handle) {
  index_handles& files = db->files[which];
  if (handle.db == files.main) return;
  if (handle.reader) {
    if (handle.generation == db->generation.load() && reader_cache.keep(db, which, handle))
      return;
  } else {
    std::lock_guard<std::mutex> lock(files.spare_mutex);
    if (files.spare_count < int(std::size(files.spare))) {
      files.spare[files.spare_count++] = handle.db;
      return;
    }
  }
  handle.db->close(handle.db, 0);
}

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
  if (mode_ == EXCLUSIVE) {
    db_->lock.lock();
    outer_exclusive_ = exclusive_db;
    exclusive_db = db_;
  } else {
    db_->lock.lock_shared();
  }
}

database_guard::database_guard(const char* name, mode m) : database_guard(get_database(name), m) {}

database_guard::database_guard(database_guard&& other) noexcept
    : db_(other.db_), mode_(other.mode_), outer_exclusive_(other.outer_exclusive_) {
  other.db_ = nullptr;
}

int database_guard::release() {
  int rc = db_ && mode_ == EXCLUSIVE ? flush_database(db_, false) : 0;
  release_unflushed();
  return rc;
}

void database_guard::release_unflushed() {
  if (!db_) return;
  if (mode_ == EXCLUSIVE) exclusive_db = outer_exclusive_;
  db_->lock.unlock();
  db_ = nullptr;
}

// The flush of an unreleased guard is logged where it fails; nobody is left to tell.
database_guard::~database_guard() { release(); }
