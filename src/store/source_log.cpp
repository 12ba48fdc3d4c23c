// Source logs: the list of a database's "<n>.dbfl" files with their URLs, and the
// finding, creating and opening of the log of one URL.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "runtime/strings.h"
#include "store/store_internal.h"

namespace {

// Bytes of a log's header line kept when the list is loaded.
constexpr size_t HEADER_READ = 1023;
// Characters of the header line that opening for reading skips.
constexpr int HEADER_SKIP = 511;
// Longest source-log path.
constexpr size_t LOG_PATH_SIZE = 512;

// "<database directory>/<number>.dbfl", or false when it would not fit.
bool log_path(const database_handle* db, const char* number, char* out) {
  // The suffix is a string_view, so its length goes with it rather than relying on a terminating
  // NUL. snprintf returns the length the whole path needs even when it had to cut it, which is how
  // the test below detects a path that does not fit.
  int n = snprintf(out, LOG_PATH_SIZE, "%s/%s%.*s", db->path, number,
                   int(SOURCE_LOG_SUFFIX.size()), SOURCE_LOG_SUFFIX.data());
  return n > 0 && size_t(n) < LOG_PATH_SIZE;
}

// The caller owns the returned copy. A file that cannot be opened counts as having an empty
// header.
char* read_header(const char* path) {
  char buffer[HEADER_READ + 1] = {};
  if (FILE* f = fopen(path, "r")) {
    size_t got = fread(buffer, 1, HEADER_READ, f);
    buffer[got] = '\0';
    fclose(f);
  }
  if (char* lf = strchr(buffer, '\n')) *lf = '\0';
  return copy_range_zeroed(buffer, buffer + strlen(buffer));
}

// Takes ownership of url and number even on failure: if one copy or the entry could not be
// allocated, the rest is freed here, so callers can pass fresh allocations straight in.
source_log_entry* new_entry(char* url, char* number) {
  auto* entry = static_cast<source_log_entry*>(zalloc(sizeof(source_log_entry)));
  if (!entry || !url || !number) {
    free_memory(entry);
    free_memory(url);
    free_memory(number);
    return nullptr;
  }
  entry->source_url = url;
  entry->number = number;
  return entry;
}

bool number_listed(const database_handle* db, const char* number) {
  for (const source_log_entry* e = db->sources; e; e = e->next)
    if (strcmp(e->number, number) == 0) return true;
  return false;
}

// The loop stops at the end of a or at the first difference, so the last test holds only when both
// texts ended together: "ab" against "abc" compares NUL with 'c' and fails.
bool same_url_nocase(const char* a, const char* b) {
  while (*a && ascii_lower(*a) == ascii_lower(*b)) a++, b++;
  return *a == *b;
}

}  // namespace

bool is_store_file_name(std::string_view name) {
  for (const char* index : INDEX_FILE_NAMES)
    if (name == index) return true;
  if (name.ends_with(BULK_BUILD_SUFFIX)) return true;
  return name.size() > SOURCE_LOG_SUFFIX.size() && name.ends_with(SOURCE_LOG_SUFFIX);
}

// Runs before the database is registered, so no other thread can reach the list yet. An unreadable
// directory leaves it empty.
void load_source_list(database_handle* db) {
  DIR* dir = opendir(db->path);
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (!std::string_view(name).ends_with(SOURCE_LOG_SUFFIX)) continue;
    // The suffix guarantees a dot, so this is not null; "12.dbfl" gives the number "12".
    const char* dot = strchr(name, '.');
    char path[LOG_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s/%s", db->path, name);
    if (n <= 0 || size_t(n) >= sizeof path) continue;
    source_log_entry* e = new_entry(read_header(path), copy_range_zeroed(name, dot));
    if (!e) continue;
    e->next = db->sources;
    db->sources = e;
  }
  closedir(dir);
}

void free_source_list(source_log_entry* head) {
  while (head) {
    source_log_entry* next = head->next;
    free_memory(head->source_url);
    free_memory(head->number);
    free_memory(head);
    head = next;
  }
}

int open_log_of(database_handle* db, const char* url, const char** number, FILE** file,
                int create, std::unique_lock<std::mutex>& lock) {
  int count = 0;
  source_log_entry* found = nullptr;
  for (source_log_entry* e = db->sources; e; e = e->next, count++) {
    if (same_url_nocase(e->source_url, url)) {
      found = e;
      break;
    }
  }
  char path[LOG_PATH_SIZE];
  if (found) {
    lock.unlock();
    FILE* f = log_path(db, found->number, path) ? fopen(path, create ? "a+" : "r+") : nullptr;
    if (f && !create) {
      char header[HEADER_SKIP + 1];
      if (!fgets(header, sizeof header, f)) header[0] = '\0';
    }
    *number = found->number;
    *file = f;
    return 0;
  }
  if (!create) return 0;
  // The next number, passing over numbers that a gap left listed or on disk.
  char text[16];
  for (int n = count + 1;; n++) {
    snprintf(text, sizeof text, "%i", n);
    if (!log_path(db, text, path) || n == 0x7fffffff) return 0;
    if (!number_listed(db, text) && access(path, F_OK) != 0) break;
  }
  source_log_entry* e = new_entry(copy_range_zeroed(url, url + strlen(url)),
                                  copy_range_zeroed(text, text + strlen(text)));
  if (!e) return 0;
  FILE* f = fopen(path, "a+");
  // A log whose entry a crash could lose would leave its statements impossible to
  // unload; one that cannot be kept is taken back whole, so a new load makes it again.
  if (f && make_entries_durable(db->path) != 0) {
    fclose(f);
    unlink(path);
    free_source_list(e);
    return 0;
  }
  e->next = db->sources;
  db->sources = e;
  if (f) fprintf(f, "%s\n", url);
  *number = e->number;
  *file = f;
  return 0;
}
