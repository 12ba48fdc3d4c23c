// The data directory, the registry of open databases and the opening and closing of
// each; start-up and shut-down of the store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/config.h"
#include "runtime/hash.h"
#include "runtime/strings.h"
#include "store/store_internal.h"

namespace {

constexpr int REGISTRY_BUCKETS = 256;
// Longest path built from a database name: its directory, and in it a source log
// or an index file.
constexpr size_t MAX_PATH_LENGTH = PATH_BYTES - 1;

std::mutex registry_lock;
hash_table* database_registry;
char* data_dir;

// The file in the data directory that the running server holds locked.
constexpr char LOCK_FILE[] = "velmo.lock";
int lock_fd = -1;

int sync_directory_with_system(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

void free_database(database_handle* db) {
  close_index_files(db);
  free_source_list(db->sources);
  free_memory(db->name);
  free_memory(db->path);
  delete db;
}

// One path component, and short enough for every path built from it.
bool valid_database_name(const char* name) {
  if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  if (strchr(name, '/')) return false;
  if (strcmp(name, LOG_FOLDER) == 0) return false;
  // The longest file inside: "/" + an 11-digit source-log number + ".dbfl".
  return strlen(data_dir) + strlen(name) + 17 <= MAX_PATH_LENGTH;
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
    // A folder lost in a crash would stop the next start: recovery replays the
    // creation of the index files inside it. Taken back when it cannot be kept, so
    // that a new attempt makes it again.
    if (make_entries_durable(data_dir) != 0) {
      rmdir(path);
      return ERR_FAILED;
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
  if (int rc = open_index_files(db)) {
    free_database(db);
    return rc;
  }
  // Made durable at every first open, as a failed sync after a file was created
  // leaves nothing that tells the next open the file is new.
  if (make_entries_durable(path) != 0) {
    free_database(db);
    return ERR_FAILED;
  }
  load_source_list(db);
  int out_of_memory = 0;
  hash_put(database_registry, db->name, db, &out_of_memory);
  if (out_of_memory) {
    free_database(db);
    return ERR_FAILED;
  }
  return 0;
}

void close_all_databases() {
  for_each_database([](database_handle* db) {
    free_database(db);
    return 0;
  });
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

// Locks the data directory for this process until unlock_data_directory. Two servers on
// one directory would each recover and write its files in an environment of their own.
// 0, or 1 (logged) when another process holds the lock.
int lock_data_directory() {
  if (lock_fd >= 0) return 0;
  std::string path = std::string(data_dir) + LOCK_FILE;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_output(LOG_ERROR, "Cannot open %s : %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      log_output(LOG_ERROR, "Another process is serving the data directory %s: one server per directory\n",
                 data_dir);
    else
      log_output(LOG_ERROR, "Cannot lock %s : %s\n", path.c_str(), strerror(errno));
    close(fd);
    return 1;
  }
  lock_fd = fd;
  return 0;
}

void unlock_data_directory() {
  if (lock_fd >= 0) close(lock_fd);
  lock_fd = -1;
}

// ---- Index files and the log they refer to ----

// Whether log position a comes before b. The log's end comes after every record it holds.
bool lsn_before(const DB_LSN& a, const DB_LSN& b) {
  return a.file < b.file || (a.file == b.file && a.offset < b.offset);
}

// An index file and the newest log record it refers to.
struct referring_file {
  DB_LSN lsn;
  std::string path;
};

// Raises *newest to the newest log record the file at path refers to, as far as its
// metadata page, its first tree page and its last page show: the pages that every
// write to a small file and every split of a large one changes, read without reading
// the whole file. A file that is no Berkeley DB B-tree counts as referring to nothing;
// its open reports it.
void newest_page_lsn(const std::string& path, referring_file* newest) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Every page begins with its log position; the metadata page follows it with its
  // number, the file's magic number (in the byte order of the file) and page size.
  uint32_t meta[6];
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            pread(fd, meta, sizeof meta, 0) == ssize_t(sizeof meta);
  bool swapped = ok && meta[3] == __builtin_bswap32(DB_BTREEMAGIC);
  ok = ok && (meta[3] == DB_BTREEMAGIC || swapped);
  auto host = [swapped](uint32_t v) { return swapped ? __builtin_bswap32(v) : v; };
  uint32_t page = ok ? host(meta[5]) : 0;
  ok = ok && page >= 512 && page <= 65536 && (page & (page - 1)) == 0;
  off_t pages = ok ? st.st_size / page : 0;
  for (off_t number : {off_t(0), off_t(1), pages - 1}) {
    uint32_t lsn[2];
    if (number < 0 || number >= pages || pread(fd, lsn, sizeof lsn, number * page) != ssize_t(sizeof lsn))
      continue;
    DB_LSN found{host(lsn[0]), host(lsn[1])};
    if (lsn_before(newest->lsn, found)) *newest = referring_file{found, path};
  }
  close(fd);
}

// The newest log record that an index file of a database under the data directory
// refers to; {0, 0} and no path when none refers to any.
referring_file newest_index_reference() {
  referring_file newest{DB_LSN{0, 0}, ""};
  DIR* dir = opendir(data_dir);
  if (!dir) return newest;
  while (const dirent* entry = readdir(dir)) {
    if (!valid_database_name(entry->d_name)) continue;
    for (const char* file : INDEX_FILE_NAMES)
      newest_page_lsn(std::string(data_dir) + entry->d_name + '/' + file, &newest);
  }
  closedir(dir);
  return newest;
}

// The number of the log's newest file, from the names of the log folder; 0 for none.
uint32_t last_log_file() {
  uint32_t last = 0;
  std::string folder = std::string(data_dir) + LOG_FOLDER;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  while (const dirent* entry = readdir(dir)) {
    unsigned number = 0;
    if (strlen(entry->d_name) == 14 && sscanf(entry->d_name, "log.%10u", &number) == 1)
      last = std::max(last, uint32_t(number));
  }
  closedir(dir);
  return last;
}

// Refuses a start over index files that refer to records the log does not hold (the
// log folder was deleted, or restored from an older backup than the files): their
// pages would fail to open or to be written, and the writes that only the log held
// are gone. Before the environment opens, by the log's file names, so that nothing is
// written into the log folder that restoring it would have to meet; after, by the
// log's end. 0, or 1 (logged).
int refuse_missing_log(const referring_file& newest, const DB_LSN& end) {
  if (lsn_before(newest.lsn, end)) return 0;
  log_output(LOG_ERROR,
             "%s refers to log record %u/%u, which the log in %s%s does not hold: its files were "
             "removed or are older than the index files. Restore %s%s together with the index "
             "files it was backed up with, or, only if the server was stopped cleanly, reset the "
             "log sequence numbers of every index file (db5.3_load -r lsn, or the environment's "
             "lsn_reset) and start with an empty %s\n",
             newest.path.c_str(), unsigned(newest.lsn.file), unsigned(newest.lsn.offset), data_dir,
             LOG_FOLDER, data_dir, LOG_FOLDER, LOG_FOLDER);
  return 1;
}

}  // namespace

int make_entries_durable(const char* path) {
  if (int rc = sync_directory(path)) {
    log_output(LOG_ERROR, "Cannot sync the directory %s : %s\n", path, strerror(rc));
    return ERR_FAILED;
  }
  return 0;
}

int (*sync_directory)(const char* path) = sync_directory_with_system;

int triple_store_init() {
  new_store_run();
  key_buffer_pool_init();
  int rc = init_data_directory();
  if (rc == 0) rc = lock_data_directory();
  referring_file newest{DB_LSN{0, 0}, ""};
  if (rc == 0) {
    newest = newest_index_reference();
    rc = refuse_missing_log(newest, DB_LSN{last_log_file() + 1, 0});
  }
  if (rc == 0) rc = open_environment(data_dir);
  DB_LSN end{0, 0};
  if (rc == 0) rc = log_end(&end) == 0 ? refuse_missing_log(newest, end) : 1;
  return rc;
}

int triple_store_deinit() {
  stop_checkpoints();
  release_thread_handles();
  new_store_run();
  key_buffer_pool_free();
  cursor_state_pool_free();
  close_all_databases();
  hash_free(database_registry);
  database_registry = nullptr;
  close_environment();
  unlock_data_directory();
  free_memory(data_dir);
  data_dir = nullptr;
  return 0;
}

const char* data_directory() { return data_dir; }

database_handle* get_database(const char* name) {
  if (!name) return nullptr;
  // Databases stay open until shut-down, so each thread may remember the last one it
  // reached, as long as the store has not been restarted since.
  thread_local database_handle* last_db;
  thread_local uint64_t last_found_at;
  if (last_db && in_this_run(last_found_at) && strcmp(last_db->name, name) == 0) return last_db;
  // A restart of the storage closes and opens every database's files.
  wait_for_storage();
  std::lock_guard<std::mutex> lock(registry_lock);
  if (!database_registry || !data_dir) return nullptr;
  auto* db = static_cast<database_handle*>(hash_get(database_registry, name));
  if (!db && open_database_files(name, 0) == 0)
    db = static_cast<database_handle*>(hash_get(database_registry, name));
  if (db) {
    last_db = db;
    last_found_at = current_epoch();
  }
  return db;
}

int open_named_database(const char* name, int create, database_handle** out) {
  wait_for_storage();
  std::lock_guard<std::mutex> lock(registry_lock);
  if (!database_registry || !data_dir) return ERR_NO_DATABASE;
  int rc = 0;
  if (!name || !hash_get(database_registry, name)) rc = open_database_files(name, create);
  if (rc == 0 && out) *out = static_cast<database_handle*>(hash_get(database_registry, name));
  return rc;
}

const char* database_name(const database_handle* db) { return db->name; }

int for_each_database(int (*action)(database_handle* db)) {
  std::lock_guard<std::mutex> lock(registry_lock);
  if (!database_registry) return 0;
  int first = 0;
  for (int32_t b = 0; b < database_registry->size; b++)
    for (hash_node* node = database_registry->buckets[b]; node; node = node->next)
      if (int rc = action(static_cast<database_handle*>(node->value)); rc != 0 && first == 0)
        first = rc;
  return first;
}

int sync_database(const char* name) {
  database_handle* db = get_database(name);
  if (!db) return ERR_NO_DATABASE;
  return sync_database_files(db);
}

int open_source_log(const char* db_name, const char* url, const char** number, FILE** file,
                    int create) {
  database_handle* db = get_database(db_name);
  if (!db || !url) return 0;
  std::unique_lock<std::mutex> lock(registry_lock);
  return open_log_of(db, url, number, file, create, lock);
}

// The guard by name finds its database through the registry.
database_guard::database_guard(const char* name, mode m) : database_guard(get_database(name), m) {}
