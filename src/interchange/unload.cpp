// Unload: replays the source log of a URL and removes every statement it lists, under
// the log's number as source id, so that only what that source contributed goes.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "interchange/import_lock.h"
#include "interchange/interchange.h"
#include "runtime/config.h"
#include "store/store.h"

namespace {

// A body line holds one forward key's worth of arc and subject and one forward value's
// worth of object, so no line the import writes is longer.
constexpr size_t kMaxLogLine = size_t(MAX_KEY_LENGTH) + size_t(MAX_VALUE_LENGTH) + 8;

enum line_read { LINE_END = 0, LINE_OK = 1, LINE_TOO_LONG = 2 };

// Reads one whole line into line, without its line feed.
line_read read_log_line(FILE* file, std::string& line) {
  line.clear();
  bool too_long = false;
  int c;
  while ((c = getc(file)) != EOF && c != '\n') {
    if (line.size() < kMaxLogLine) {
      line.push_back(char(c));
    } else {
      too_long = true;
    }
  }
  if (c == EOF && line.empty()) return LINE_END;
  return too_long ? LINE_TOO_LONG : LINE_OK;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The kind of a logged object: '...' a literal, <...> a resource, an optional '-' and
// digits an integer; 0 for anything else (also a lone quote or bracket).
int classify_log_object(std::string_view object) {
  if (object.size() >= 2 && object.front() == '\'' && object.back() == '\'') return TERM_LITERAL;
  if (object.size() >= 2 && object.front() == '<' && object.back() == '>') return TERM_RESOURCE;
  if (all_digits(object.substr(!object.empty() && object[0] == '-' ? 1 : 0))) return TERM_INTEGER;
  return 0;
}

// The integer of an optional '-' and digits; false when it leaves the 32-bit range.
bool decode_log_integer(std::string_view text, int32_t* out) {
  bool negative = text[0] == '-';
  int64_t value = 0;
  for (char c : text.substr(negative ? 1 : 0)) {
    value = value * 10 + (c - '0');
    if (value > int64_t(INT32_MAX) + 1) return false;
  }
  value = negative ? -value : value;
  if (value > INT32_MAX) return false;
  *out = int32_t(value);
  return true;
}

int unassert_logged_triple(const char* log_number, const char* db_name, const char* subject,
                           const char* arc, term_value object, int kind) {
  trace_statement(LOG_TRACE, "\nUnasserting:", subject, arc, object, kind);
  int rc = update_triple_indexes(db_name, subject, arc, object, kind, UPDATE_UNASSERT, log_number);
  if (rc == INDEX_DONE) {
    count_assertion();
    return 0;
  }
  return rc == INDEX_NO_CHANGE ? 0 : rc;
}

// Removes the statement of one body line (arc, tab, subject, tab, object). The line is
// cut into NUL-terminated texts in place. Malformed lines are passed over.
void unassert_log_line(std::string& line, const char* db_name, const char* log_number) {
  if (memchr(line.data(), '\0', line.size())) return;
  size_t first_tab = line.find('\t');
  if (first_tab == std::string::npos) return;
  size_t second_tab = line.find('\t', first_tab + 1);
  if (second_tab == std::string::npos) return;
  std::string_view object = std::string_view(line).substr(second_tab + 1);
  int kind = classify_log_object(object);
  term_value value;
  if (kind == TERM_INTEGER) {
    if (!decode_log_integer(object, &value.integer)) return;
  } else if (kind == TERM_LITERAL || kind == TERM_RESOURCE) {
    line.back() = '\0';
    value.text = line.data() + second_tab + 2;
  } else {
    return;
  }
  line[first_tab] = '\0';
  line[second_tab] = '\0';
  unassert_logged_triple(log_number, db_name, line.data() + first_tab + 1, line.data(), value, kind);
}

// Replays the body lines from the file's position, and leaves the file where it was.
void unassert_logged_statements(FILE* file, const char* db_name, const char* log_number) {
  long start = ftell(file);
  std::string line;
  line_read r;
  while ((r = read_log_line(file, line)) != LINE_END) {
    if (r == LINE_OK) unassert_log_line(line, db_name, log_number);
  }
  if (start >= 0) fseek(file, start, SEEK_SET);
}

}  // namespace

int unload_source(const char* db_name, const char* url) {
  if (!db_name || !url) return STATUS_OK;
  std::lock_guard<std::mutex> lock(import_mutex());
  database_guard guard(db_name, database_guard::EXCLUSIVE);
  if (!guard.handle()) return STATUS_OK;
  const char* number = nullptr;
  FILE* file = nullptr;
  open_source_log(db_name, url, &number, &file, 0);
  if (!file) return STATUS_OK;
  try {
    unassert_logged_statements(file, db_name, number);
  } catch (const std::bad_alloc&) {
    // What was removed before memory ran out stays removed; the log is unchanged.
  }
  fclose(file);
  return STATUS_OK;
}
