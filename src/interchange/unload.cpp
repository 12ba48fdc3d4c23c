// Unload: replays the source log of a URL and removes every statement it lists, under
// the log's number as source id, so that only what that source contributed goes.
// A load's items lie together in their keys' newest-first lists, its last statements
// nearest the front; the store's walks start at the end of a key nearer to what goes.
// So the log is replayed newest line first when the load's items lie nearer the front
// of their keys (nothing was loaded after it), and oldest line first when they lie
// nearer the back: each batch then removes the items at the end of the load's run
// that its walks meet first, instead of passing the rest of the run for every batch.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
// Bytes read at once while the lines are found, and the most a batch's lines may take.
constexpr size_t kReadWindow = size_t(1) << 20;
constexpr size_t kMostBatchBytes = size_t(16) << 20;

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

// Reads body line i into a statement of the batch; a line that holds none is noted.
void read_line(replay* r, size_t i, char* line, size_t length,
               std::vector<batch_statement>* batch) {
  source_statement st;
  if (!read_source_line(line, length, &st)) {
    r->reading[i] = has_two_tabs(line, length) ? LINE_START : LINE_PART;
    return;
  }
  batch->push_back(batch_statement{st.subject, st.arc, st.object, st.kind, 0});
}

// The lines of the batch before `next` (newest_first) or from `next` on, as a range
// [first, last) of at least one line and at most `most` lines and kMostBatchBytes.
void next_window(const std::vector<line_span>& lines, size_t next, bool newest_first,
                 size_t most, size_t* first, size_t* last) {
  auto fits = [&](size_t a, size_t b) {  // lines [a, b) in one batch
    return lines[a].length <= kMaxLogLine && lines[b - 1].length <= kMaxLogLine &&
           size_t(lines[b - 1].start + off_t(lines[b - 1].length) - lines[a].start) <=
               kMostBatchBytes &&
           b - a <= most;
  };
  if (newest_first) {
    *last = next;
    *first = next - 1;
    while (*first > 0 && fits(*first - 1, *last)) --*first;
  } else {
    *first = next;
    *last = next + 1;
    while (*last < lines.size() && fits(*first, *last + 1)) ++*last;
  }
}

// Replays the lines in batches, from the last to the first or from the first to the
// last, reading each batch's lines at once; each batch is removed under one exclusive
// guard, in one transaction, and grows or shrinks to the pace of the store. false when
// the file cannot be read; a batch that fails ends the replay.
bool replay_lines(FILE* file, const std::vector<line_span>& lines, bool newest_first, replay* r) {
  std::string window;
  std::vector<batch_statement> batch;
  size_t next = newest_first ? lines.size() : 0;  // the first line not replayed, in order
  size_t most = kBatchStatements;
  int fd = fileno(file);
  while (newest_first ? next > 0 : next < lines.size()) {
    size_t first, last;
    next_window(lines, next, newest_first, most, &first, &last);
    next = newest_first ? first : last;
    if (last - first == 1 && lines[first].length > kMaxLogLine) {  // never written by a load
      r->reading[first] = LINE_START;
      continue;
    }
    off_t base = lines[first].start;
    off_t end = lines[last - 1].start + off_t(lines[last - 1].length);
    window.resize(size_t(end - base) + 1);
    size_t done = 0;
    while (done < window.size() - 1) {
      ssize_t n = pread(fd, window.data() + done, window.size() - 1 - done, base + off_t(done));
      if (n <= 0) return false;
      done += size_t(n);
    }
    batch.clear();
    for (size_t i = first; i < last; i++) {
      char* line = window.data() + (lines[i].start - base);
      line[lines[i].length] = '\0';  // the line feed, or the window's last byte
      read_line(r, i, line, lines[i].length, &batch);
    }
    if (batch.empty()) continue;
    let_waiting_writers_in(r->db_name);
    database_guard guard(r->db_name, database_guard::EXCLUSIVE);
    auto held_from = std::chrono::steady_clock::now();
    if (!guard.handle()) return true;
    int rc = write_statements(r->db_name, batch.data(), batch.size(), UPDATE_UNASSERT,
                              r->log_number);
    if (rc < 0) guard.fail(rc);
    uint32_t counted = 0;
    for (const batch_statement& st : batch) counted += st.result == INDEX_DONE;
    if ((r->failure = end_batch(std::move(guard)))) {
      uncount_assertions(counted);
      return true;
    }
    // Only a full batch tells the pace.
    if (last - first == most) {
      std::chrono::duration<double> held = std::chrono::steady_clock::now() - held_from;
      most = next_batch_statements(most, held.count());
    }
  }
  return true;
}

// Whether the load's items lie nearer the back of their keys than the front, as the
// arcs of a few of its last lines tell.
bool nearer_back(FILE* file, const std::vector<line_span>& lines, const replay& r) {
  constexpr size_t kLooks = 4;
  std::string line;
  std::vector<std::string> arcs;
  int back = 0, front = 0;
  database_guard guard(r.db_name, database_guard::EXCLUSIVE);
  for (size_t i = lines.size(); i-- > 0 && arcs.size() < kLooks;) {
    if (lines[i].length > kMaxLogLine) continue;
    line.resize(lines[i].length + 1);
    if (pread(fileno(file), line.data(), lines[i].length, lines[i].start) !=
        ssize_t(lines[i].length))
      break;
    line[lines[i].length] = '\0';
    source_statement st;
    if (!read_source_line(line.data(), lines[i].length, &st)) continue;
    if (std::find(arcs.begin(), arcs.end(), st.arc) != arcs.end()) continue;
    arcs.emplace_back(st.arc);
    int side = items_nearer_back(r.db_name, st.arc, r.log_number);
    back += side == 1;
    front += side == 0;
  }
  return back > front;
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
      bool newest_first = !nearer_back(file, lines, r);
      int unread = replay_lines(file, lines, newest_first, &r) ? statements_unread(r.reading) : 0;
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
