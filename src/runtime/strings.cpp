// Memory and text helpers.
#include "runtime/strings.h"

#include <cstdlib>
#include <cstring>

// Allocates, measures, compares and rewrites NUL-terminated text. New blocks come zero-filled, and
// the copying helpers rely on that for their terminating NUL. A request for 0 bytes still asks for
// one, so a null result means that memory ran out. copy_upper and the quoting writers fill memory
// the caller provides, and the quoting writers do no bounds check.
void* zalloc(size_t size) { return calloc(1, size ? size : 1); }

void free_memory(void* block) { free(block); }

int ensure_capacity(char** buffer, size_t* capacity, size_t needed) {
  if (needed <= *capacity) return 1;
  // The result goes into a separate pointer because a failed realloc leaves the old block
  // allocated. Bytes added by growth are not zeroed.
  char* grown = static_cast<char*>(realloc(*buffer, needed));
  if (!grown) return 0;
  *buffer = grown;
  *capacity = needed;
  return 1;
}

int trim_spaces(char* text) {
  size_t length = strlen(text);
  size_t first = 0;
  while (first < length && is_space(text[first])) first++;
  size_t last = length;
  while (last > first && is_space(text[last - 1])) last--;
  // The two ranges may overlap, hence memmove. For " ab  " first is 1 and last is 3, so two bytes
  // move and 3 is returned.
  memmove(text, text + first, last - first);
  text[last - first] = '\0';
  return int(length - (last - first));
}

int starts_with_nocase(const char* text, const char* prefix) {
  for (; *prefix; text++, prefix++) {
    if (!*text || ascii_lower(*text) != ascii_lower(*prefix)) return 0;
  }
  return 1;
}

int starts_with_nocase_after_spaces(const char* text, const char* prefix) {
  while (is_space(*text)) text++;
  return starts_with_nocase(text, prefix);
}

int ends_with_nocase(const char* text, const char* suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  if (n < m) return 0;
  return starts_with_nocase(text + n - m, suffix);
}

int int_text_length(int32_t value) {
  int count = value < 0 ? 2 : 1;
  // Work on the negative side so that INT32_MIN needs no special case.
  int64_t v = value < 0 ? int64_t(value) : -int64_t(value);
  // For -1234 the count starts at 2 for the sign and one digit, and three divisions bring it to 5.
  while (v <= -10) {
    v /= 10;
    count++;
  }
  return count;
}

char* copy_range_zeroed(const char* start, const char* end) {
  size_t n = size_t(end - start);
  char* copy = static_cast<char*>(zalloc(n + 1));
  if (copy && n) memcpy(copy, start, n);
  return copy;
}

int compare_range(const char* text, const char* start, const char* end) {
  while (*text && start < end && *text == *start) {
    text++;
    start++;
  }
  // "ab" against the range "abc" gives -1; "abc" against the range "ab" gives 1 below.
  if (!*text) return start == end ? 0 : -1;
  if (start == end) return 1;
  // The casts fix the order whether or not plain char is signed: byte 0xC3 counts as -61 and sorts
  // before 'a'.
  return static_cast<signed char>(*text) < static_cast<signed char>(*start) ? -1 : 1;
}

char* concat_new(const char* first, const char* second) {
  size_t a = strlen(first), b = strlen(second);
  char* joined = static_cast<char*>(zalloc(a + b + 1));
  if (!joined) return nullptr;
  memcpy(joined, first, a);
  memcpy(joined + a, second, b);
  return joined;
}

void copy_upper(char* destination, const char* source, size_t size) {
  size_t i = 0;
  // The i + 1 keeps a byte for the NUL: "path" with size 3 becomes "PA".
  for (; i + 1 < size && source[i]; i++) destination[i] = ascii_upper(source[i]);
  destination[i] = '\0';
}

const char* find_byte(const char* buffer, char byte, size_t length) {
  return length ? static_cast<const char*>(memchr(buffer, byte, length)) : nullptr;
}

char* quote_escaped(const char* text, char* out) {
  *out++ = '"';
  // Each byte grows to two at most, which with two quotes and the NUL gives the 2n + 3 bytes out
  // must hold.
  for (; *text; text++) {
    switch (*text) {
      case '\t': *out++ = '\\'; *out++ = 't'; break;
      case '\n': *out++ = '\\'; *out++ = 'n'; break;
      case '\r': *out++ = '\\'; *out++ = 'r'; break;
      case '"': *out++ = '\\'; *out++ = '"'; break;
      case '\\': *out++ = '\\'; *out++ = '\\'; break;
      default: *out++ = *text;
    }
  }
  *out++ = '"';
  *out = '\0';
  return out;
}

char* quote_doubled(const char* text, char* out) {
  *out++ = '"';
  for (; *text; text++) {
    // The extra quote goes before the original, so a"b becomes "a""b".
    if (*text == '"') *out++ = '"';
    *out++ = *text;
  }
  *out++ = '"';
  *out = '\0';
  return out;
}
