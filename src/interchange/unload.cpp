// Unload: replays the source log of a URL and removes every statement it lists, under
// the log's number as source id, so that only what that source contributed goes.
// The log is replayed newest line first: a load's items sit at the end of their
// newest-first lists, and its last statements are nearest the front of them, so each
// removal finds its item at once instead of walking every item loaded after it.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "interchange/batch.h"
#include "interchange/interchange.h"
#include "interchange/source_line.h"
#include "runtime/config.h"
#include "store/store.h"

namespace {

// A body line holds one forward key's worth of arc and subject and one forward value's
// worth of object, so no line the import writes is longer.
constexpr size_t kMaxLogLine = size_t(MAX_KEY_LENGTH) + size_t(MAX_VALUE_LENGTH) + 8;
// Bytes read at once, forward while the lines are found and backward while they are
// replayed.
constexpr size_t kReadWindow = size_t(1) << 20;

// Where one body line lies in the file, without its line feed.
struct line_span {
  off_t start;
  size_t length;
};

// The spans of the body lines from the file's position to its end. false when the
// file cannot be read.
bool find_lines(FILE* file, std::vector<line_span>* lines) {
  off_t position = ftello(file);
  if (position < 0) return false;
  std::string window(kReadWindow, '\0');
  off_t line_start = position;
  size_t got;
  while ((got = fread(window.data(), 1, window.size(), file)) > 0) {
    for (size_t i = 0; i < got; i++) {
      if (window[i] != '\n') continue;
      off_t end = position + off_t(i);
      lines->push_back(line_span{line_start, size_t(end - line_start)});
      line_start = end + 1;
    }
    position += off_t(got);
  }
  if (ferror(file)) return false;
  if (position > line_start) lines->push_back(line_span{line_start, size_t(position - line_start)});
  return true;
}

// What the replay made of a body line.
enum line_reading : char {
  LINE_READ,   // a statement
  LINE_PART,   // none, and fewer than two tabs: the rest of a text that held a line feed
  LINE_START,  // none, but two tabs, as every line a load writes begins
};

struct replay {
  const char* db_name;
  const char* log_number;
  std::vector<char> reading;  // a line_reading per body line
  int failure = 0;            // the batch that could not be written, which ends the replay
};

bool has_two_tabs(const char* line, size_t length) {
  const void* tab = memchr(line, '\t', length);
  if (!tab) return false;
  const char* after = static_cast<const char*>(tab) + 1;
  return memchr(after, '\t', length - size_t(after - line)) != nullptr;
}

// The statements that lines which could not be read held, as nearly as the lines tell:
// a text with k line feeds spreads its statement over k + 1 lines, of which only the
// first holds two tabs. So a run of unread lines counts one statement for every line
// in it with two tabs, and one more when its first line has fewer.
int statements_unread(const std::vector<char>& reading) {
  int n = 0;
  for (size_t i = 0; i < reading.size(); i++) {
    if (reading[i] == LINE_START) n++;
    if (reading[i] == LINE_PART && (i == 0 || reading[i - 1] == LINE_READ)) n++;
  }
  return n;
}

// Removes the statement of body line i; a line that holds none is noted. The store's
// answer: INDEX_DONE when a statement was removed (and counted), or a failure, which
// fails the line's batch.
int replay_line(replay* r, size_t i, char* line, size_t length, removal_run* run) {
  source_statement st;
  if (!read_source_line(line, length, &st)) {
    r->reading[i] = has_two_tabs(line, length) ? LINE_START : LINE_PART;
    return INDEX_NO_CHANGE;
  }
  return write_statement(r->db_name, st.subject, st.arc, st.object, st.kind, UPDATE_UNASSERT,
                         r->log_number, run);
}

// Replays the lines from the last to the first, reading them in windows of whole
// lines; each batch of lines is removed under one exclusive guard, in one transaction.
// false when the file cannot be read; a batch that fails ends the replay.
bool replay_backwards(FILE* file, const std::vector<line_span>& lines, replay* r) {
  std::string window;
  size_t next = lines.size();  // lines [0, next) are still to be replayed
  int fd = fileno(file);
  while (next > 0) {
    if (lines[next - 1].length > kMaxLogLine) {  // never written by a load: not read
      r->reading[next - 1] = LINE_START;
      next--;
      continue;
    }
    // The lines of this window: [first, next), at least one, and no more than fit.
    size_t first = next - 1;
    off_t end = lines[next - 1].start + off_t(lines[next - 1].length);
    while (first > 0 && lines[first - 1].length <= kMaxLogLine &&
           size_t(end - lines[first - 1].start) <= kReadWindow &&
           next - first < size_t(kBatchStatements))
      first--;
    off_t base = lines[first].start;
    window.resize(size_t(end - base) + 1);
    size_t done = 0;
    while (done < window.size() - 1) {
      ssize_t n = pread(fd, window.data() + done, window.size() - 1 - done, base + off_t(done));
      if (n <= 0) return false;
      done += size_t(n);
    }
    database_guard guard(r->db_name, database_guard::EXCLUSIVE);
    if (!guard.handle()) return true;
    uint32_t counted = 0;
    {
      removal_run run;
      for (size_t i = next; i-- > first;) {
        char* line = window.data() + (lines[i].start - base);
        size_t length = lines[i].length;
        char saved = line[length];
        line[length] = '\0';
        int rc = replay_line(r, i, line, length, &run);
        line[length] = saved;
        if (rc == INDEX_DONE) counted++;
        if (rc < 0) {
          guard.fail(rc);
          break;
        }
      }
    }
    if ((r->failure = end_batch(std::move(guard)))) {
      uncount_assertions(counted);
      return true;
    }
    next = first;
  }
  return true;
}

}  // namespace

int unload_source(const char* db_name, const char* url) {
  if (!db_name || !url || !get_database(db_name)) return STATUS_OK;
  const char* number = nullptr;
  FILE* file = nullptr;
  open_source_log(db_name, url, &number, &file, 0);
  if (!file) return STATUS_OK;
  replay r{db_name, number, {}};
  try {
    source_log_lock lock(db_name, number);
    std::vector<line_span> lines;
    if (find_lines(file, &lines)) {
      r.reading.assign(lines.size(), LINE_READ);
      int unread = replay_backwards(file, lines, &r) ? statements_unread(r.reading) : 0;
      if (unread > 0)
        log_output(LOG_INFO,
                   "%i statements of the source log of %s could not be read and were not "
                   "removed\n",
                   unread, url);
    }
  } catch (const std::bad_alloc&) {
    // What was removed before memory ran out stays removed; the log is unchanged.
  }
  fclose(file);
  return r.failure == 0 ? STATUS_OK : ERR_FAILED;
}
