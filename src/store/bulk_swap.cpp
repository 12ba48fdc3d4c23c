// The markers of a bulk build in its database's folder, its swap into the database's
// files, and what a start does with what a crash left of builds: it finishes the swaps
// that were decided and removes the files of the others, with their loads' lines.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/config.h"
#include "store/store_internal.h"

int (*bulk_swap_step)(int step) = [](int) { return 0; };

namespace {

constexpr std::string_view kBuildSuffix = BULK_BUILD_SUFFIX;
// The start of the names of the markers of a build and of its publish, then the
// build's tag and the suffix.
constexpr char kBuildMark[] = "build.";
constexpr char kPublishMark[] = "publish.";

// Whether the file at path begins as a Berkeley DB B-tree does (its metadata page's
// magic number, in either byte order).
bool is_btree_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uint32_t meta[4] = {};
  bool read = fd >= 0 && pread(fd, meta, sizeof meta, 0) == ssize_t(sizeof meta);
  if (fd >= 0) close(fd);
  return read && (meta[3] == DB_BTREEMAGIC || meta[3] == __builtin_bswap32(DB_BTREEMAGIC));
}

std::string marker_path(const std::string& folder, const char* mark, const std::string& tag) {
  return folder + "/" + mark + tag + std::string(kBuildSuffix);
}

// Swaps one built file in for the database's file of that name, in a transaction of
// the environment's remove and rename. 0, or a negative code (logged): the transaction
// aborted.
int swap_one(DB_ENV* env, const std::string& built, const std::string& live, int* step) {
  DB_TXN* txn = nullptr;
  int rc = begin_transaction(&txn);
  if (rc != 0) return rc;
  rc = env->dbremove(env, txn, live.c_str(), nullptr, 0);
  if (rc != 0) log_output(LOG_ERROR, "Problems removing %s : %s\n", live.c_str(), db_strerror(rc));
  if (rc == 0) rc = bulk_swap_step((*step)++);
  if (rc == 0) {
    rc = env->dbrename(env, txn, built.c_str(), nullptr, live.c_str(), 0);
    if (rc != 0)
      log_output(LOG_ERROR, "Problems renaming %s : %s\n", built.c_str(), db_strerror(rc));
  }
  if (rc == 0) rc = bulk_swap_step((*step)++);
  return end_transaction(txn, store_code(rc), 0, live.c_str());
}

}  // namespace

int sync_file_at(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int rc = fd < 0 ? errno : fsync(fd) == 0 ? 0 : errno;
  if (fd >= 0) close(fd);
  if (rc != 0) {
    log_output(LOG_ERROR, "Cannot sync %s : %s\n", path.c_str(), strerror(rc));
    return ERR_FAILED;
  }
  return 0;
}

// The marker of a build: while it is in the folder, a start takes the load's lines out
// of its log, unless the build's publish was decided.
std::string bulk_build_marker(const std::string& folder, const std::string& tag) {
  return marker_path(folder, kBuildMark, tag);
}
// The marker of a publish under way: once it is in the folder, the build is decided,
// and a start after a crash finishes its swap.
std::string bulk_publish_marker(const std::string& folder, const std::string& tag) {
  return marker_path(folder, kPublishMark, tag);
}

// Makes the empty file path, durable in its folder. 0 or ERR_FAILED (logged).
int make_bulk_marker(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  std::string folder = path.substr(0, path.rfind('/'));
  if (!ok || make_entries_durable(folder.c_str()) != 0) {
    log_output(LOG_ERROR, "Cannot make %s : %s\n", path.c_str(), strerror(errno));
    unlink(path.c_str());
    return ERR_FAILED;
  }
  return 0;
}

// Swaps in, one after the other, the built files of tag that are still in the folder of
// the database db_name (below the environment's home), then removes the publish's
// marker. 0, or a negative code (logged): the marker stays, for the next start.
int finish_bulk_swap(const char* db_name, const std::string& folder, const std::string& tag,
                     int* step, bool starting) {
  DB_ENV* env = store_environment();
  if (!env) return ERR_FAILED;
  for (const char* file : INDEX_FILE_NAMES) {
    std::string built = std::string(file) + "." + tag + std::string(kBuildSuffix);
    std::string built_path = folder + "/" + built, live_path = folder + "/" + file;
    if (access(built_path.c_str(), F_OK) != 0) {
      *step += 2;
      continue;
    }
    // A swap cut short can leave the library's placeholder under the built file's name,
    // the built file having its place already.
    if (!is_btree_file(built_path) && is_btree_file(live_path)) {
      unlink(built_path.c_str());
      *step += 2;
      continue;
    }
    std::string name = std::string(db_name) + "/";
    int rc = swap_one(env, name + built, name + file, step);
    // At start nothing has the files open: the build is decided and holds all the
    // database held, so the file system's rename does what the library could not.
    if (rc != 0 && starting && rename(built_path.c_str(), live_path.c_str()) == 0) rc = 0;
    if (rc != 0) return rc;
  }
  bulk_swap_step((*step)++);
  std::string marker = bulk_publish_marker(folder, tag);
  unlink(bulk_build_marker(folder, tag).c_str());
  if (unlink(marker.c_str()) != 0) {
    log_output(LOG_ERROR, "Cannot remove %s : %s\n", marker.c_str(), strerror(errno));
    return ERR_FAILED;
  }
  return make_entries_durable(folder.c_str());
}

void settle_bulk_builds(const char* data_dir, bool starting) {
  DIR* top = opendir(data_dir);
  if (!top) return;
  while (const dirent* entry = readdir(top)) {
    std::string folder = std::string(data_dir) + entry->d_name;
    if (entry->d_name[0] == '.' || strcmp(entry->d_name, LOG_FOLDER) == 0) continue;
    DIR* dir = opendir(folder.c_str());
    if (!dir) continue;
    std::vector<std::string> names;
    while (const dirent* file = readdir(dir)) {
      std::string_view name = file->d_name;
      if (name.ends_with(kBuildSuffix) && name.size() > kBuildSuffix.size())
        names.emplace_back(name);
    }
    closedir(dir);
    // A publish under way is decided: its swap is finished first, and while it cannot
    // be, the folder's builds stay for the next start.
    bool unfinished = false;
    for (const std::string& name : names) {
      if (!name.starts_with(kPublishMark)) continue;
      std::string tag = name.substr(strlen(kPublishMark),
                                    name.size() - strlen(kPublishMark) - kBuildSuffix.size());
      int step = 1;
      if (finish_bulk_swap(entry->d_name, folder, tag, &step, starting) == 0)
        log_output(LOG_INFO, "Finished publishing the bulk build %s of %s\n", tag.c_str(),
                   entry->d_name);
      else
        unfinished = true;
    }
    if (!starting || unfinished) continue;  // the files of builds still running stay
    bool removed = false;
    for (const std::string& name : names) {
      if (name.starts_with(kPublishMark)) continue;
      std::string path = folder + "/" + name;
      if (access(path.c_str(), F_OK) != 0) continue;  // swapped in above
      // "build.<log number>-<log length>.bulk": the load's lines go from its log.
      unsigned long number = 0;
      long long length = 0;
      if (name.starts_with(kBuildMark) &&
          sscanf(name.c_str() + strlen(kBuildMark), "%lu-%lld", &number, &length) == 2 &&
          number > 0) {
        std::string log = folder + "/" + std::to_string(number) + std::string(SOURCE_LOG_SUFFIX);
        struct stat st;
        if (stat(log.c_str(), &st) == 0 && st.st_size > length &&
            (truncate(log.c_str(), length) != 0 || sync_file_at(log) != 0))
          log_output(LOG_ERROR, "Cannot take the lines of an unpublished build out of %s : %s\n",
                     log.c_str(), strerror(errno));
      }
      if (unlink(path.c_str()) == 0) {
        removed = true;
        log_output(LOG_INFO, "Removed %s, left by a bulk build that was not published\n",
                   path.c_str());
      }
    }
    if (removed) make_entries_durable(folder.c_str());
  }
  closedir(top);
}
