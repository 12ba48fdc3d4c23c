// Bulk builds: a load into an empty database writes its three index files outside the
// log, in key order, under temporary names in the database's folder, and swaps them in
// for the empty files by the environment's removes and renames, once a marker in the
// folder has decided the swap.
//
// The statements come in runs bounded by memory. Each run keeps the records of the
// three files (key, value, the statement's place in the document), sorts each file's
// by key, the items of one key newest first, and goes to an unnamed spill file once it
// is full. The files are then written by merging the runs: one pass over the forward
// runs decides as the logged path does which statements are new (the first of equal
// ones) and which are their subject's first for the arc, then the three files are
// written side by side, each keeping the items of the statements so decided. Each item
// is put at the end of its key's items, so the newest stays first, and in key order, so
// that pages fill.
//
// The files are built by handles outside the environment, which write no log: their
// pages carry the library's mark of a page never logged, which no log position comes
// before, so there is nothing for lsn_reset to clear (and it would rewrite every page).
// What the environment must be given is the file's identity: fileid_reset gives each
// built file a file id of the environment's own making, so that its cache and its log
// can never take it for another file, whatever the handle outside made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "runtime/config.h"
#include "store/store_internal.h"

size_t bulk_run_bytes = 0;

namespace {

// Every file of a database folder whose name ends so is a build's, and one left at
// start is removed.
constexpr std::string_view kBuildSuffix = BULK_BUILD_SUFFIX;

// Bytes of one read or write of a spill file.
constexpr size_t kSpillBuffer = 256u << 10;
// The least and the most memory of a run, whatever the cache; a run's offsets are 32-bit.
constexpr size_t kLeastRunBytes = 64u << 10;
constexpr size_t kMostRunBytes = size_t(1) << 30;
// Bytes of each built file's cache: the pages a put in key order touches are the last
// of each level, so little cache suffices, and more would only delay the writes.
constexpr uint32_t kBuildCacheBytes = 8u << 20;
// Bytes of the items a built file's writer hands the library at once.
constexpr size_t kBulkPutBytes = 1u << 20;
// Items that other commands may have written to the database while it was built, which
// the swap folds into the built files under the database's exclusive guard.
constexpr uint64_t kMostFoldedItems = 100000;
// Statements of each batch that bulk_replay hands on.
constexpr size_t kReplayBatch = 4096;

// Flags of a kept statement, set by the forward index's merge.
constexpr uint8_t KEPT_NEW = 1;      // not equal to a statement before it
constexpr uint8_t FIRST_OF_ARC = 2;  // the first with its subject and arc

// One record of a run: this head, the key's bytes, the value's bytes.
struct record_head {
  uint32_t pos;  // the statement's place among those kept
  uint32_t key_len;
  uint32_t value_len;
  uint32_t subject_len;  // forward records: where the key's subject ends
};

struct record_view {
  record_head head;
  std::string_view key, value;
};

record_view view_at(const char* at) {
  record_view r;
  memcpy(&r.head, at, sizeof r.head);
  r.key = std::string_view(at + sizeof r.head, r.head.key_len);
  r.value = std::string_view(at + sizeof r.head + r.head.key_len, r.head.value_len);
  return r;
}

// Keys in the files' order; within a key the newer statement first.
bool comes_before(const record_view& a, const record_view& b) {
  size_t n = std::min(a.key.size(), b.key.size());
  int c = n ? memcmp(a.key.data(), b.key.data(), n) : 0;
  if (c != 0) return c < 0;
  if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
  return a.head.pos > b.head.pos;
}

// The records of one file in the run being filled.
struct run_file {
  std::string bytes;
  std::vector<uint32_t> offsets;

  void sort() {
    const char* base = bytes.data();
    std::sort(offsets.begin(), offsets.end(), [base](uint32_t a, uint32_t b) {
      return comes_before(view_at(base + a), view_at(base + b));
    });
  }
};

// Where one file's records of a spilled run lie in the spill file.
struct spilled_section {
  uint64_t start, length;
};

struct spilled_run {
  spilled_section files[3];
  uint32_t first_pos, end_pos;  // the kept statements it holds
};

// Reads one section of the spill file, record by record.
class section_reader {
 public:
  section_reader(int fd, spilled_section section)
      : fd_(fd), at_(section.start), end_(section.start + section.length) {}
  // The next record, valid until the next call; false at the end, or when a read failed
  // (*failed set).
  bool next(record_view* out, bool* failed) {
    if (!have(sizeof(record_head), failed)) return false;
    record_head head;
    memcpy(&head, buffer_.data() + pos_, sizeof head);
    size_t size = sizeof head + size_t(head.key_len) + head.value_len;
    if (!have(size, failed)) {
      *failed = true;
      return false;
    }
    *out = view_at(buffer_.data() + pos_);
    pos_ += size;
    return true;
  }

 private:
  bool have(size_t n, bool* failed) {
    if (fill_ - pos_ >= n) return true;
    buffer_.erase(0, pos_);
    fill_ -= pos_;
    pos_ = 0;
    if (buffer_.size() < std::max(n, kSpillBuffer)) buffer_.resize(std::max(n, kSpillBuffer));
    while (fill_ < n && at_ < end_) {
      size_t want = std::min<uint64_t>(buffer_.size() - fill_, end_ - at_);
      ssize_t got = pread(fd_, buffer_.data() + fill_, want, off_t(at_));
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        *failed = true;
        return false;
      }
      fill_ += size_t(got);
      at_ += uint64_t(got);
    }
    return fill_ - pos_ >= n;
  }

  int fd_;
  uint64_t at_, end_;
  std::string buffer_;
  size_t pos_ = 0, fill_ = 0;
};

// One sorted source of a merge: a spilled run's section, or the run kept in memory.
struct merge_source {
  std::unique_ptr<section_reader> file;
  const run_file* memory = nullptr;
  size_t index = 0;
  record_view current;

  bool advance(bool* failed) {
    if (file) return file->next(&current, failed);
    if (index == memory->offsets.size()) return false;
    current = view_at(memory->bytes.data() + memory->offsets[index++]);
    return true;
  }
};

// The records of one file from every run, in key order.
class merger {
 public:
  merger(std::vector<merge_source> sources) : sources_(std::move(sources)) {
    for (size_t i = 0; i < sources_.size(); i++)
      if (sources_[i].advance(&failed_)) heap_.push_back(int(i));
    std::make_heap(heap_.begin(), heap_.end(), later());
  }
  // The next record, valid until the next call; false at the end or on a failed read.
  bool next(record_view* out) {
    if (pending_ >= 0) {
      if (sources_[pending_].advance(&failed_)) {
        heap_.push_back(pending_);
        std::push_heap(heap_.begin(), heap_.end(), later());
      }
      pending_ = -1;
    }
    if (failed_ || heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), later());
    pending_ = heap_.back();
    heap_.pop_back();
    *out = sources_[pending_].current;
    return true;
  }
  bool failed() const { return failed_; }

 private:
  struct later_order {
    const std::vector<merge_source>* s;
    bool operator()(int a, int b) const { return comes_before((*s)[b].current, (*s)[a].current); }
  };
  later_order later() const { return later_order{&sources_}; }

  std::vector<merge_source> sources_;
  std::vector<int> heap_;
  int pending_ = -1;
  bool failed_ = false;
};

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// An unnamed file in dir for the spilled runs, gone with its descriptor, also after a
// crash; where the file system has no unnamed files, a named one removed at once (and
// at start, should a crash come between). -1 when none can be made.
int open_spill_file(const char* dir) {
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = std::string(dir) + "/spill-XXXXXX" + std::string(kBuildSuffix);
  fd = mkostemps(name.data(), int(kBuildSuffix.size()), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

// A private handle of a built file, outside the environment, ordered as its handles are.
int open_built_file(const std::string& path, uint32_t flags, DB** out) {
  DB* handle = nullptr;
  int rc = db_create(&handle, nullptr, 0);
  if (rc == 0) {
    handle->set_errcall(handle, drop_library_message);
    rc = handle->set_flags(handle, DB_DUP);
    if (rc == 0) rc = handle->set_bt_compare(handle, compare_keys);
    if (rc == 0) rc = handle->set_bt_prefix(handle, separating_prefix);
    if (rc == 0) rc = handle->set_pagesize(handle, INDEX_PAGE_BYTES);
    if (rc == 0) rc = handle->set_cachesize(handle, 0, kBuildCacheBytes, 1);
    if (rc == 0) rc = handle->open(handle, nullptr, path.c_str(), nullptr, DB_BTREE, flags, 0664);
  }
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems opening %s : %s\n", path.c_str(), db_strerror(rc));
    if (handle) handle->close(handle, 0);
    return store_code(rc);
  }
  *out = handle;
  return 0;
}

// Writes the handle's pages and closes it. 0 or a negative code (logged).
int close_built_file(DB* handle, const std::string& path) {
  int rc = handle->sync(handle, 0);
  int closed = handle->close(handle, 0);
  if (rc == 0) rc = closed;
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems writing %s : %s\n", path.c_str(), db_strerror(rc));
    return store_code(rc);
  }
  return 0;
}

// Puts items at the end of their key's items in a built file, many at a time, with the
// put's progress and trace lines. finish() puts what is left.
class built_writer {
 public:
  // The buffer is left unfilled: the library reads only what the writes put in it.
  explicit built_writer(DB* handle)
      : handle_(handle), buffer_(std::make_unique_for_overwrite<uint32_t[]>(kWords)) {
    start();
  }
  int put(std::string_view key, std::string_view value) {
    if (rc_ != 0) return rc_;
    for (int attempt = 0; attempt < 2; attempt++) {
      DB_MULTIPLE_KEY_WRITE_NEXT(next_, &bulk_, key.data(), uint32_t(key.size()), value.data(),
                                 uint32_t(value.size()));
      if (next_) break;
      if (flush() != 0) return rc_;
    }
    if (!next_) {  // an item larger than the buffer, which no statement the store keeps makes
      rc_ = ERR_FAILED;
      return rc_;
    }
    items_++;
    count_index_put();
    if (log_enabled(LOG_TRACE))
      log_output(LOG_TRACE, "\nAdded %s (key %s)\n", std::string(value).c_str(),
                 std::string(key).c_str());
    return 0;
  }
  int finish() { return rc_ == 0 ? flush() : rc_; }

 private:
  void start() {
    memset(&bulk_, 0, sizeof bulk_);
    bulk_.data = buffer_.get();
    bulk_.ulen = uint32_t(kWords * sizeof(uint32_t));
    bulk_.flags = DB_DBT_USERMEM;
    DB_MULTIPLE_WRITE_INIT(next_, &bulk_);
    items_ = 0;
  }
  int flush() {
    if (items_ > 0) {
      int rc = handle_->put(handle_, nullptr, &bulk_, nullptr, DB_MULTIPLE_KEY);
      if (rc != 0) {
        log_output(LOG_ERROR, "Problems putting items into a built index file : %s\n",
                   db_strerror(rc));
        rc_ = store_code(rc);
        return rc_;
      }
    }
    start();
    return 0;
  }

  static constexpr size_t kWords = kBulkPutBytes / sizeof(uint32_t);
  DB* handle_;
  std::unique_ptr<uint32_t[]> buffer_;  // words, as the library aligns the items in it
  DBT bulk_;
  void* next_ = nullptr;
  size_t items_ = 0;
  int rc_ = 0;
};

}  // namespace

struct bulk_build {
  database_handle* db = nullptr;
  std::string source_id;
  std::string tag;            // "<log number>-<log length>", in the built files' names
  std::string built_path[3];  // absolute
  std::string built_name[3];  // below the data directory, as the environment names it
  std::string live_name[3];
  std::string marker;  // the build's marker in the folder
  bool files_made = false;
  int spill_fd = -1;
  uint64_t spill_end = 0;
  std::vector<spilled_run> spilled;
  run_file run[3];       // the run being filled
  run_file spilling[3];  // the run the spill thread writes, then the next to fill
  std::thread spiller;
  int spill_error = 0;     // the spill thread's failure, read once it is joined
  uint32_t run_first = 0;  // the first kept statement of the run being filled
  size_t run_bound = 0;    // bytes of each of the two runs
  uint32_t kept = 0;
  uint64_t fresh = 0;
  std::vector<uint8_t> flags;
  int failure = 0;

  ~bulk_build() {
    if (spiller.joinable()) spiller.join();
    if (spill_fd >= 0) close(spill_fd);
    if (files_made)
      for (const std::string& path : built_path) unlink(path.c_str());
    if (!marker.empty()) unlink(marker.c_str());  // gone already once published
    if (db) db->building.store(false);
  }

  size_t run_bytes() const {
    size_t n = 0;
    for (const run_file& f : run) n += f.bytes.size() + f.offsets.size() * sizeof(uint32_t);
    return n;
  }

  int fail(int rc) {
    if (failure == 0) failure = rc;
    return failure;
  }

  // Sorts a run's three files, side by side.
  static void sort_files(run_file (&files)[3]) {
    side_work reverse([&files] { files[RINDEX].sort(); });
    side_work arcs([&files] { files[ARCINDEX].sort(); });
    files[FINDEX].sort();
  }

  // Hands the full run to the spill thread, which sorts it and writes it to the spill
  // file while the next run fills: once the last run handed over has been written.
  int start_spill() {
    if (int rc = end_spill()) return rc;
    if (spill_fd < 0) spill_fd = open_spill_file(db->path);
    if (spill_fd < 0) {
      log_output(LOG_ERROR, "Cannot make a spill file in %s : %s\n", db->path, strerror(errno));
      return fail(ERR_FAILED);
    }
    for (int i = 0; i < 3; i++) std::swap(run[i], spilling[i]);
    uint32_t first = run_first, end = kept;
    run_first = kept;
    try {
      spiller = std::thread([this, first, end] { spill_error = spill(first, end); });
    } catch (const std::system_error&) {
      spill_error = spill(first, end);
    }
    return 0;
  }

  // Waits for the spill thread. 0, or its failure.
  int end_spill() {
    if (spiller.joinable()) spiller.join();
    return spill_error ? fail(spill_error) : 0;
  }

  // Sorts the spilled run and writes it to the spill file, then empties it for reuse.
  int spill(uint32_t first, uint32_t end) {
    sort_files(spilling);
    spilled_run r{};
    r.first_pos = first;
    r.end_pos = end;
    std::string out;
    out.reserve(kSpillBuffer * 2);
    for (int i = 0; i < 3; i++) {
      r.files[i].start = spill_end;
      for (uint32_t offset : spilling[i].offsets) {
        record_head head;
        memcpy(&head, spilling[i].bytes.data() + offset, sizeof head);
        out.append(spilling[i].bytes.data() + offset, sizeof head + head.key_len + head.value_len);
        if (out.size() >= kSpillBuffer) {
          if (!write_all(spill_fd, out.data(), out.size())) return spill_failed();
          spill_end += out.size();
          out.clear();
        }
      }
      if (!write_all(spill_fd, out.data(), out.size())) return spill_failed();
      spill_end += out.size();
      out.clear();
      r.files[i].length = spill_end - r.files[i].start;
      spilling[i].bytes.clear();
      spilling[i].offsets.clear();
    }
    spilled.push_back(r);
    log_output(LOG_INFO, "Bulk build of %s: run %u of %u statements kept on disk\n", db->name,
               unsigned(spilled.size()), unsigned(r.end_pos - r.first_pos));
    return 0;
  }

  // Logs a failed write or read of the spill file; ERR_FAILED. Called on the spill and
  // writer threads too, so it leaves the build's failure to the thread that owns it.
  int spill_failed() const {
    log_output(LOG_ERROR, "Cannot write the spill file of %s : %s\n", db->name, strerror(errno));
    return ERR_FAILED;
  }

  std::vector<merge_source> sources(index_file which) const {
    std::vector<merge_source> out;
    for (const spilled_run& r : spilled) {
      merge_source s;
      s.file = std::make_unique<section_reader>(spill_fd, r.files[which]);
      out.push_back(std::move(s));
    }
    if (!run[which].offsets.empty()) {
      merge_source s;
      s.memory = &run[which];
      out.push_back(std::move(s));
    }
    return out;
  }

  int decide();
  int write_kept(DB* handle, index_file which, uint8_t flag);
};

namespace {

// Appends one record; false, out unchanged, when a part cannot be built.
template <typename Build>
bool append_record(run_file* file, uint32_t pos, uint32_t subject_len, Build build) {
  std::string& b = file->bytes;
  size_t start = b.size();
  b.resize(start + sizeof(record_head));
  size_t key_start = b.size();
  size_t value_start = 0;
  if (!build(b, &value_start) || b.size() - start > UINT32_MAX) {
    b.resize(start);
    return false;
  }
  record_head head{pos, uint32_t(value_start - key_start), uint32_t(b.size() - value_start),
                   subject_len};
  memcpy(b.data() + start, &head, sizeof head);
  file->offsets.push_back(uint32_t(start));
  return true;
}

}  // namespace

// Decides, key by key in the forward index's order, which statements are new: of the
// items of one key, which come newest first, the oldest of equal ones is; and the
// oldest of all is its subject's first target for the arc.
int bulk_build::decide() {
  merger m(sources(FINDEX));
  std::string key;
  std::string values;
  std::vector<std::pair<uint32_t, uint32_t>> group;  // (pos, offset of value in values)
  std::vector<uint32_t> value_end;
  record_view r;
  bool have = m.next(&r);
  while (have) {
    key.assign(r.key);
    group.clear();
    values.clear();
    value_end.clear();
    do {
      group.emplace_back(r.head.pos, uint32_t(values.size()));
      values.append(r.value);
      value_end.push_back(uint32_t(values.size()));
      have = m.next(&r);
    } while (have && r.key == key);
    if (group.size() == 1) {
      flags[group[0].first] = KEPT_NEW | FIRST_OF_ARC;
      fresh++;
      continue;
    }
    std::unordered_set<std::string_view> seen;
    for (size_t i = group.size(); i-- > 0;) {
      std::string_view value =
          std::string_view(values).substr(group[i].second, value_end[i] - group[i].second);
      bool is_new = seen.insert(value).second;
      flags[group[i].first] = is_new ? KEPT_NEW : 0;
      fresh += is_new;
      if (!is_new) log_output(LOG_WARNING, "\tAlready in database\n");
    }
    flags[group.back().first] |= FIRST_OF_ARC;
  }
  if (m.failed()) return spill_failed();
  return 0;
}

// Puts the items of the statements whose flags hold flag.
int bulk_build::write_kept(DB* handle, index_file which, uint8_t flag) {
  merger m(sources(which));
  built_writer out(handle);
  record_view r;
  while (m.next(&r)) {
    if (!(flags[r.head.pos] & flag)) continue;
    if (int rc = out.put(r.key, r.value)) return rc;
  }
  if (m.failed()) return spill_failed();
  return out.finish();
}

namespace {

// Whether the database's forward index holds no item, read in the transaction of the
// calling thread's exclusive guard on it. 1, 0, or a negative code (logged).
int holds_nothing(database_handle* db) {
  exclusive_hold* hold = find_hold(db);
  if (!hold || !hold->txn) return hold && hold->failure ? hold->failure : ERR_FAILED;
  write_cursor cursor(db->files[FINDEX], hold->txn);
  if (cursor.error()) return store_code(cursor.error());
  DBT k, d;
  memset(&k, 0, sizeof k);
  memset(&d, 0, sizeof d);
  k.flags = d.flags = DB_DBT_PARTIAL;
  int rc = cursor.get()->c_get(cursor.get(), &k, &d, DB_FIRST);
  if (rc == DB_NOTFOUND) return 1;
  if (rc != 0) {
    log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
    return store_code(rc);
  }
  return 0;
}

// What other commands wrote to the database while it was built, when the build can take
// it in as if it had come first: few items, none of whose forward keys the build has, so
// that it changes no decision of the build and only follows the build's items of a key.
// 1 when it can (empty or not), 0 when not, or a negative code (logged).
int can_fold(database_handle* db, DB_TXN* txn, DB* built_forward) {
  write_cursor live(db->files[FINDEX], txn);
  if (live.error()) return store_code(live.error());
  DBT k, d;
  memset(&k, 0, sizeof k);
  memset(&d, 0, sizeof d);
  d.flags = DB_DBT_PARTIAL;
  uint64_t items = 0;
  int rc;
  while ((rc = live.get()->c_get(live.get(), &k, &d, DB_NEXT_NODUP)) == 0) {
    DBT key = k, found;
    memset(&found, 0, sizeof found);
    found.flags = DB_DBT_PARTIAL;
    int in_build = built_forward->get(built_forward, nullptr, &key, &found, 0);
    if (in_build == 0) return 0;
    if (in_build != DB_NOTFOUND) {
      log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(in_build));
      return store_code(in_build);
    }
    db_recno_t dups = 0;
    if (int c = live.get()->c_count(live.get(), &dups, 0)) {
      log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(c));
      return store_code(c);
    }
    items += dups;
    if (items > kMostFoldedItems) return 0;
  }
  if (rc != DB_NOTFOUND) {
    log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
    return store_code(rc);
  }
  return 1;
}

// Appends every item of one of the database's files, in order, to the built file: each
// after the build's items of its key. The number of items, or a negative code.
int64_t fold_file(DB* live_file, DB_TXN* txn, DB* built) {
  write_cursor live(live_file, txn);
  if (live.error()) return store_code(live.error());
  built_writer out(built);
  DBT k, d;
  memset(&k, 0, sizeof k);
  memset(&d, 0, sizeof d);
  int64_t n = 0;
  int rc;
  while ((rc = live.get()->c_get(live.get(), &k, &d, DB_NEXT)) == 0) {
    if (int put = out.put(std::string_view(static_cast<const char*>(k.data), k.size),
                          std::string_view(static_cast<const char*>(d.data), d.size)))
      return put;
    n++;
  }
  if (rc != DB_NOTFOUND) {
    log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
    return store_code(rc);
  }
  if (int finished = out.finish()) return finished;
  return n;
}

}  // namespace

int bulk_begin(const char* db_name, const char* source_id, const char* log_number, long log_length,
               bulk_build** out) {
  *out = nullptr;
  database_handle* db = get_database(db_name);
  if (!db || !source_id || !log_number) return ERR_NO_DATABASE;
  database_guard guard(db, database_guard::EXCLUSIVE);
  int empty = holds_nothing(db);
  if (empty <= 0) {
    guard.fail(ERR_FAILED);
    return empty;
  }
  bool idle = false;
  if (!db->building.compare_exchange_strong(idle, true)) return 0;
  auto* b = new (std::nothrow) bulk_build();
  if (!b) {
    db->building.store(false);
    return ERR_FAILED;
  }
  b->db = db;
  try {
    b->source_id = source_id;
    b->tag = std::string(log_number) + "-" + std::to_string(log_length);
    for (int i = 0; i < 3; i++) {
      std::string file =
          std::string(INDEX_FILE_NAMES[i]) + "." + b->tag + std::string(kBuildSuffix);
      b->built_path[i] = std::string(db->path) + "/" + file;
      b->built_name[i] = std::string(db->name) + "/" + file;
      b->live_name[i] = std::string(db->name) + "/" + INDEX_FILE_NAMES[i];
    }
  } catch (const std::bad_alloc&) {
    delete b;
    return ERR_FAILED;
  }
  // The build's marker is in the folder before the load writes a line to its log: a
  // start after a crash that finds it takes those lines out again.
  b->marker = bulk_build_marker(db->path, b->tag);
  if (make_bulk_marker(b->marker) != 0) {
    delete b;
    return ERR_FAILED;
  }
  b->run_bound = bulk_run_bytes;
  if (b->run_bound == 0) {
    uint32_t gbytes = 0, bytes = 0;
    int caches = 0;
    DB_ENV* env = store_environment();
    if (env && env->get_cachesize(env, &gbytes, &bytes, &caches) == 0)
      b->run_bound = (size_t(gbytes) << 30 | bytes) / 6;
    b->run_bound = std::clamp(b->run_bound, kLeastRunBytes, kMostRunBytes);
  }
  *out = b;
  return 1;
}

int bulk_add(bulk_build* b, batch_statement* items, size_t n) {
  if (b->failure) return b->failure;
  try {
    for (size_t i = 0; i < n; i++) {
      batch_statement& st = items[i];
      trace_statement(LOG_TRACE, "\nAsserting:", st.subject, st.arc, st.target, st.kind);
      st.result = INDEX_REFUSED;
      if (!st.subject || !st.arc || b->kept == UINT32_MAX) continue;
      uint32_t pos = b->kept;
      uint32_t subject_len = uint32_t(strlen(st.subject));
      const char* id = b->source_id.c_str();
      size_t marks[3] = {b->run[0].bytes.size(), b->run[1].bytes.size(), b->run[2].bytes.size()};
      bool ok =
          append_record(&b->run[FINDEX], pos, subject_len,
                        [&](std::string& out, size_t* value) {
                          if (!append_index_key(out, text_term(st.subject), TERM_RESOURCE, st.arc))
                            return false;
                          *value = out.size();
                          return append_index_value(out, st.target, st.kind, id);
                        }) &&
          append_record(&b->run[RINDEX], pos, 0,
                        [&](std::string& out, size_t* value) {
                          if (!append_index_key(out, st.target, st.kind, st.arc)) return false;
                          *value = out.size();
                          return append_index_value(out, text_term(st.subject), TERM_RESOURCE, id);
                        }) &&
          append_record(&b->run[ARCINDEX], pos, 0, [&](std::string& out, size_t* value) {
            out.append(st.arc);
            *value = out.size();
            return append_index_value(out, text_term(st.subject), TERM_RESOURCE, id);
          });
      if (!ok) {
        for (int f = 0; f < 3; f++) {
          run_file& file = b->run[f];
          if (!file.offsets.empty() && file.offsets.back() >= marks[f]) file.offsets.pop_back();
          file.bytes.resize(marks[f]);
        }
        continue;
      }
      st.result = INDEX_NO_CHANGE;
      b->kept++;
      if (b->run_bytes() >= b->run_bound) {
        if (int rc = b->start_spill()) return rc;
      }
    }
  } catch (const std::bad_alloc&) {
    log_output(LOG_ERROR, "Out of memory for the bulk build of %s\n", b->db->name);
    return b->fail(ERR_FAILED);
  }
  return 0;
}

int bulk_write_files(bulk_build* b) {
  if (b->failure) return b->failure;
  if (int rc = b->end_spill()) return rc;
  try {
    bulk_build::sort_files(b->run);
    b->flags.assign(b->kept, 0);
  } catch (const std::bad_alloc&) {
    log_output(LOG_ERROR, "Out of memory for the bulk build of %s\n", b->db->name);
    return b->fail(ERR_FAILED);
  }
  if (!b->spilled.empty())
    log_output(LOG_INFO, "Bulk build of %s: merging %u runs, %llu MiB of them on disk\n",
               b->db->name, unsigned(b->spilled.size() + (b->run[FINDEX].offsets.empty() ? 0 : 1)),
               (unsigned long long)(b->spill_end >> 20));
  DB* files[3] = {};
  b->files_made = true;
  for (int i = 0; i < 3; i++) {
    unlink(b->built_path[i].c_str());  // a failed build's, by the same name
    if (int rc = open_built_file(b->built_path[i], DB_CREATE | DB_EXCL, &files[i])) {
      for (int j = 0; j < i; j++) files[j]->close(files[j], 0);
      return b->fail(rc);
    }
  }
  // Once decided, the three files are written side by side.
  int rc = b->decide();
  int written[3] = {0, 0, 0};
  if (rc == 0) {
    side_work reverse([&] { written[RINDEX] = b->write_kept(files[RINDEX], RINDEX, KEPT_NEW); });
    side_work arcs(
        [&] { written[ARCINDEX] = b->write_kept(files[ARCINDEX], ARCINDEX, FIRST_OF_ARC); });
    written[FINDEX] = b->write_kept(files[FINDEX], FINDEX, KEPT_NEW);
    reverse.join();
    arcs.join();
  }
  for (int i = 0; i < 3; i++) {
    int closed = close_built_file(files[i], b->built_path[i]);
    if (rc == 0) rc = written[i] ? written[i] : closed;
  }
  if (rc == 0) rc = make_entries_durable(b->db->path);
  if (rc != 0) return b->fail(rc);
  log_output(LOG_INFO, "Bulk build of %s: index files written and synced\n", b->db->name);
  return 0;
}

uint64_t bulk_kept(const bulk_build* b) { return b->kept; }
uint64_t bulk_new(const bulk_build* b) { return b->fresh; }
bool bulk_is_new(const bulk_build* b, uint64_t k) {
  return k < b->flags.size() && (b->flags[k] & KEPT_NEW);
}

namespace {

// Folds what other commands wrote to the database while it was built into the built
// files, when it can (can_fold), under the caller's exclusive guard. Reads in a
// transaction of its own, ended before the swap, whose page locks would keep the swap's
// removes waiting. 1 when folded (*folded: the statements), 0 when it cannot be, or a
// negative code (logged).
int fold_others(bulk_build* b, int64_t* folded) {
  database_handle* db = b->db;
  DB_TXN* reading = nullptr;
  int rc = begin_transaction(&reading);
  DB* forward = nullptr;
  if (rc == 0) rc = open_built_file(b->built_path[FINDEX], DB_RDONLY, &forward);
  int foldable = rc == 0 ? can_fold(db, reading, forward) : rc;
  if (forward) forward->close(forward, 0);
  for (int i = 0; i < 3 && foldable == 1; i++) {
    DB* built = nullptr;
    rc = open_built_file(b->built_path[i], 0, &built);
    if (rc != 0) {
      foldable = rc;
      break;
    }
    int64_t n = fold_file(db->files[i], reading, built);
    rc = close_built_file(built, b->built_path[i]);
    if (n < 0) rc = int(n);
    if (rc != 0) foldable = rc;
    if (i == FINDEX) *folded = n;
  }
  int ended = end_transaction(reading, foldable < 0 ? foldable : 0, DB_TXN_NOSYNC, db->name);
  return foldable < 0 ? foldable : ended < 0 ? ended : foldable;
}

// Closes the database's files, swaps the built ones in for them, and opens them again.
// The three swaps are three transactions: the publish is decided once its marker is
// durable in the folder, before the first, so that a crash between them is finished at
// the next start. (One transaction of the three removes and renames is not recovered
// whole by the library: an abort after two renames leaves the first file renamed.) 0,
// or a negative code (logged): the database keeps its files when the marker could not
// be made; after it, the storage restarts, and its recovery finishes the swap.
int swap_files(bulk_build* b) {
  database_handle* db = b->db;
  if (int rc = bulk_swap_step(0)) return rc;
  if (int rc = make_bulk_marker(bulk_publish_marker(db->path, b->tag))) return rc;
  // Decided: the built files and the build's marker are the swap's from now on, which
  // the restart finishes should it fail here.
  b->files_made = false;
  b->marker.clear();
  close_index_files(db);
  int step = 1;
  if (finish_bulk_swap(db->name, db->path, b->tag, &step, false) != 0) {
    fail_storage("a bulk build could not be swapped in: the restart finishes it");
    return 0;
  }
  int opened = open_index_files(db);
  if (opened != 0) fail_storage("the index files cannot be opened again after a bulk build");
  return 0;
}

}  // namespace

int bulk_publish(bulk_build* b) {
  if (b->failure) return b->failure;
  database_handle* db = b->db;
  database_guard guard(db, database_guard::EXCLUSIVE);
  auto held_from = std::chrono::steady_clock::now();
  exclusive_hold* hold = find_hold(db);
  if (!hold || !hold->txn) return b->fail(hold && hold->failure ? hold->failure : ERR_FAILED);
  int64_t folded = 0;
  int rc = fold_others(b, &folded);
  if (rc < 0) {
    guard.fail(rc);
    return b->fail(rc);
  }
  if (rc == 0) {
    log_output(LOG_INFO,
               "Bulk build of %s: other commands wrote statements the build cannot take in; "
               "the load goes on through the log\n",
               db->name);
    return BULK_REPLAY;
  }
  rc = 0;
  DB_ENV* env = store_environment();
  for (int i = 0; i < 3 && rc == 0; i++) {
    rc = env ? env->fileid_reset(env, b->built_name[i].c_str(), 0) : ERR_FAILED;
    if (rc != 0 && env)
      log_output(LOG_ERROR, "Problems giving %s a file id : %s\n", b->built_path[i].c_str(),
                 db_strerror(rc));
    rc = store_code(rc);
    if (rc == 0) rc = sync_file_at(b->built_path[i]);
  }
  if (rc == 0 && folded > 0)
    log_output(LOG_INFO,
               "Bulk build of %s: %lld statements that other commands wrote meanwhile folded in\n",
               db->name, (long long)folded);
  if (rc == 0) {
    log_output(LOG_INFO, "Bulk build of %s: swapping the index files in\n", db->name);
    rc = swap_files(b);
  }
  if (rc != 0) {
    guard.fail(rc);
    return b->fail(rc);
  }
  count_assertions(uint32_t(b->fresh));
  std::chrono::duration<double> held = std::chrono::steady_clock::now() - held_from;
  log_output(LOG_INFO,
             "Bulk build of %s: published, %llu statements; the database was held %.3f s\n",
             db->name, (unsigned long long)b->fresh, held.count());
  return 0;
}

int bulk_replay(bulk_build* b, int (*write)(void* context, batch_statement* items, size_t n),
                void* context) {
  if (b->failure) return b->failure;
  // The batches go in through the log with their lines, which a start must keep.
  if (!b->marker.empty()) {
    if (unlink(b->marker.c_str()) != 0 || make_entries_durable(b->db->path) != 0) {
      log_output(LOG_ERROR, "Cannot remove %s : %s\n", b->marker.c_str(), strerror(errno));
      return b->fail(ERR_FAILED);
    }
    b->marker.clear();
  }
  // Each run's forward records, back in the document's order, give its statements.
  std::vector<const spilled_run*> runs;
  for (const spilled_run& r : b->spilled) runs.push_back(&r);
  std::vector<std::pair<uint32_t, std::string>> records;
  std::vector<batch_statement> batch;
  std::string texts;
  auto replay = [&](std::vector<std::pair<uint32_t, std::string>>& rs) -> int {
    std::sort(rs.begin(), rs.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
    for (size_t at = 0; at < rs.size(); at += kReplayBatch) {
      size_t end = std::min(rs.size(), at + kReplayBatch);
      texts.clear();
      std::vector<size_t> offsets;
      for (size_t i = at; i < end; i++) {
        record_view r = view_at(rs[i].second.data());
        std::string_view subject = r.key.substr(0, r.head.subject_len);
        std::string_view arc = r.key.substr(std::min(r.key.size(), size_t(r.head.subject_len) + 1));
        size_t lf = r.value.find('\n');
        std::string_view target =
            lf == std::string_view::npos ? std::string_view() : r.value.substr(lf + 1);
        offsets.push_back(texts.size());
        texts.append(subject).push_back('\0');
        texts.append(arc).push_back('\0');
        texts.append(target).push_back('\0');
        texts.push_back(r.value.empty() ? '0' : r.value[0]);
      }
      batch.clear();
      for (size_t offset : offsets) {
        const char* s = texts.data() + offset;
        const char* a = s + strlen(s) + 1;
        const char* t = a + strlen(a) + 1;
        int kind = t[strlen(t) + 1] - '0';
        term_value target =
            kind == TERM_INTEGER ? int_term(int32_t(strtol(t, nullptr, 10))) : text_term(t);
        batch.push_back(batch_statement{s, a, target, kind, 0});
      }
      if (int rc = write(context, batch.data(), batch.size()); rc < 0) return rc;
    }
    return 0;
  };
  try {
    for (const spilled_run* r : runs) {
      records.clear();
      section_reader reader(b->spill_fd, r->files[FINDEX]);
      record_view v;
      bool failed = false;
      while (reader.next(&v, &failed))
        records.emplace_back(v.head.pos,
                             std::string(reinterpret_cast<const char*>(&v.head), sizeof v.head)
                                 .append(v.key)
                                 .append(v.value));
      if (failed) return b->fail(b->spill_failed());
      if (int rc = replay(records)) return rc;
    }
    records.clear();
    const run_file& last = b->run[FINDEX];
    for (uint32_t offset : last.offsets) {
      record_view v = view_at(last.bytes.data() + offset);
      size_t size = sizeof v.head + v.key.size() + v.value.size();
      records.emplace_back(v.head.pos, std::string(last.bytes.data() + offset, size));
    }
    return replay(records);
  } catch (const std::bad_alloc&) {
    log_output(LOG_ERROR, "Out of memory for the bulk build of %s\n", b->db->name);
    return b->fail(ERR_FAILED);
  }
}

void bulk_end(bulk_build* b) { delete b; }
