// The data directory, the registry of open databases and the opening and closing of
// each; start-up and shut-down of the store.
#include <sys/stat.h>
#include <unistd.h>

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
constexpr size_t MAX_PATH_LENGTH = PATH_BYTES - 1;

std::mutex registry_lock;
hash_table* database_registry;
char* data_dir;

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

}  // namespace

int triple_store_init() {
  new_store_run();
  key_buffer_pool_init();
  int rc = init_data_directory();
  if (rc == 0) rc = open_environment(data_dir);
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
