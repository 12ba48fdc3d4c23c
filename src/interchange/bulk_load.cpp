// The import's side of a bulk build: the source-log lines of what it keeps.
#include "interchange/bulk_load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "interchange/source_line.h"
#include "runtime/config.h"
#include "runtime/status.h"

namespace {

// A null text counts as zero, so a caller need not test its fields first.
uint32_t line_feeds(const char* text) {
  uint32_t n = 0;
  if (text)
    for (const char* p = text; (p = strchr(p, '\n')); p++) n++;
  return n;
}

struct file_closer {
  void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

}  // namespace

bulk_load::bulk_load(const char* db_name, const char* log_number, FILE* log_file) : log_(log_file) {
  struct stat st;
  // The flush comes before fstat so that st_size also covers lines still in the stdio buffer;
  // log_start_ is later the length the log is cut back to.
  if (log_ && (fflush(log_) != 0 || fstat(fileno(log_), &st) != 0)) {
    begin_error_ = ERR_FAILED;
    return;
  }
  log_start_ = log_ ? long(st.st_size) : 0;
  int rc = bulk_begin(db_name, log_number ? log_number : "0", log_number ? log_number : "0",
                      log_start_, &build_);
  if (rc < 0) begin_error_ = rc;
}

bulk_load::~bulk_load() { bulk_end(build_); }

// The loop runs even when bulk_add fails, so refusals are still counted, while source lines are
// written only as long as rc is 0.
int bulk_load::add(batch_statement* items, size_t n, int* refused) {
  int rc = bulk_add(build_, items, n);
  for (size_t i = 0; i < n; i++) {
    const batch_statement& st = items[i];
    if (st.result == INDEX_REFUSED) {
      (*refused)++;
      continue;
    }
    if (st.result != INDEX_NO_CHANGE) continue;
    // k numbers the kept statements from 0 across all calls; drop_repeated_lines passes the same
    // number to bulk_is_new, so both must count the same statements in the same order.
    uint64_t k = kept_++;
    if (!log_) continue;
    // An integer target holds no text pointer, so its text must not be read.
    uint32_t extra = line_feeds(st.subject) + line_feeds(st.arc) +
                     (st.kind == TERM_INTEGER ? 0 : line_feeds(st.target.text));
    // A statement with k = 5 and two line feeds in its texts is stored as (5, 2), and
    // drop_repeated_lines then reads three lines for it.
    if (extra) long_lines_.emplace_back(k, extra);
    if (rc == 0 && !write_source_line(log_, st.subject, st.arc, st.target, st.kind))
      rc = ERR_FAILED;
  }
  return rc;
}

// Takes the lines of the statements that were not new (equal to one before them) out
// of the log: what it holds past its start is copied aside and written back without
// them.
int bulk_load::drop_repeated_lines() {
  if (fflush(log_) != 0) return ERR_FAILED;
  int fd = dup(fileno(log_));
  file_ptr in(fd >= 0 ? fdopen(fd, "r") : nullptr);
  // When fdopen fails the duplicate descriptor still has no owner; otherwise in closes it.
  if (!in && fd >= 0) close(fd);
  file_ptr aside(tmpfile());
  if (!in || !aside || fseek(in.get(), log_start_, SEEK_SET) != 0) return ERR_FAILED;
  char* line = nullptr;
  size_t capacity = 0;
  size_t next_long = 0;
  bool ok = true;
  for (uint64_t k = 0; k < kept_ && ok; k++) {
    uint32_t lines = 1;
    if (next_long < long_lines_.size() && long_lines_[next_long].first == k)
      lines += long_lines_[next_long++].second;
    bool keep = bulk_is_new(build_, k);
    for (uint32_t i = 0; i < lines && ok; i++) {
      ssize_t got = getline(&line, &capacity, in.get());
      // A log that ends early clears ok, which returns an error before the log is truncated.
      ok = got > 0 && (!keep || fwrite(line, 1, size_t(got), aside.get()) == size_t(got));
    }
  }
  free(line);
  // The log is cut only once the copy aside is complete and flushed.
  if (!ok || fflush(aside.get()) != 0 || ftruncate(fileno(log_), log_start_) != 0)
    return ERR_FAILED;
  rewind(aside.get());
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, aside.get())) > 0)
    if (fwrite(buffer, 1, got, log_) != got) return ERR_FAILED;
  return ferror(aside.get()) ? ERR_FAILED : 0;
}

int bulk_load::take_lines_back() {
  if (!log_) return 0;
  if (fflush(log_) != 0 || ftruncate(fileno(log_), log_start_) != 0) {
    log_output(LOG_ERROR, "Cannot take the lines of a bulk build out of its log\n");
    return ERR_FAILED;
  }
  return 0;
}

int bulk_load::finish(int (*replay)(void* context, batch_statement* items, size_t n),
                      void* context) {
  int rc = bulk_write_files(build_);
  if (rc == 0 && log_ && bulk_new(build_) < bulk_kept(build_)) rc = drop_repeated_lines();
  // The lines are durable before the swap, so that what it stores stays removable.
  if (rc == 0 && log_ && (fflush(log_) != 0 || fdatasync(fileno(log_)) != 0)) rc = ERR_FAILED;
  if (rc == 0) rc = bulk_publish(build_);
  if (rc == BULK_REPLAY) {
    rc = take_lines_back();
    if (rc == 0) return bulk_replay(build_, replay, context);
  }
  if (rc < 0) {
    // The first error is the one returned, even if cutting the log back fails too.
    take_lines_back();
    return rc;
  }
  uint64_t fresh = bulk_new(build_);
  // With a count of 260 and 10 fresh statements, dots starts at 250 and passes 255 once, so one
  // dot is logged.
  uint32_t dots = assertion_count() - uint32_t(fresh);  // a dot for every 256th counted
  for (uint64_t i = 0; i < fresh; i++)
    if ((++dots & 0xFF) == 0xFF) log_output(LOG_INFO, ".");
  return 0;
}
