// Writing and reading the body lines of a source log.
#include "interchange/source_line.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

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

}  // namespace

bool write_source_line(FILE* file, const char* subject, const char* arc, term_value object,
                       int kind) {
  int rc;
  if (kind == TERM_RESOURCE) {
    rc = fprintf(file, "%s\t%s\t<%s>\n", arc, subject, object.text);
  } else if (kind == TERM_INTEGER) {
    rc = fprintf(file, "%s\t%s\t%i\n", arc, subject, object.integer);
  } else {
    rc = fprintf(file, "%s\t%s\t'%s'\n", arc, subject, object.text);
  }
  return rc >= 0;
}

bool read_source_line(char* line, size_t length, source_statement* out) {
  std::string_view text(line, length);
  if (text.find('\0') != std::string_view::npos) return false;
  size_t first_tab = text.find('\t');
  if (first_tab == std::string_view::npos) return false;
  size_t second_tab = text.find('\t', first_tab + 1);
  if (second_tab == std::string_view::npos) return false;
  std::string_view object = text.substr(second_tab + 1);
  int kind = classify_log_object(object);
  term_value value;
  if (kind == TERM_INTEGER) {
    if (!decode_log_integer(object, &value.integer)) return false;
  } else if (kind == TERM_LITERAL || kind == TERM_RESOURCE) {
    line[length - 1] = '\0';
    value.text = line + second_tab + 2;
  } else {
    return false;
  }
  line[first_tab] = '\0';
  line[second_tab] = '\0';
  *out = source_statement{line + first_tab + 1, line, value, kind};
  return true;
}
