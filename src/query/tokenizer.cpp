// The lexical layer of the query language: keyword tokens by offset, and the scanner
// of words, resources, terms and triple patterns.
#include <cstdint>
#include <cstring>

#include "query/parse.h"
#include "runtime/strings.h"

namespace {

constexpr char word_delimiters[] = "()><=!~";
// The count leaves out the array's closing NUL, so memchr searches the eight delimiters alone.
constexpr size_t word_delimiter_count = sizeof word_delimiters - 1;

// One pattern's terms while it is scanned; the texts move into a pattern on success.
struct triple_terms {
  term source;
  term arc;
  term target;
  int32_t optional;
};

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_node(int32_t type) { return type == TERM_RESOURCE || type == TERM_VARIABLE; }

void free_triple_terms(triple_terms* t) {
  free_memory(t->target.text);
  free_memory(t->arc.text);
  free_memory(t->source.text);
  t->target.text = t->arc.text = t->source.text = nullptr;
}

// [-]digits up to a delimiter, wrapping in 32 bits; cur2 stops at a faulty character.
int scan_integer(term* t, scanner* s) {
  t->type = TERM_INTEGER;
  t->int_value = 0;
  // A lone "-" has no digits to fault and reads as 0. For "12a" cur2 stops at the "a", so the
  // caller's error span covers "12".
  const char* p = s->cur;
  bool negative = *p == '-';
  if (negative) p++;
  uint32_t value = 0;
  for (; p != s->end && !is_word_delimiter(*p); p++) {
    if (!is_decimal_digit(*p)) {
      s->cur2 = p;
      return 0;
    }
    // Unsigned arithmetic makes overflow wrap instead of being undefined: 4294967297 is read as 1.
    value = value * 10 + uint32_t(*p - '0');
  }
  s->cur2 = p;
  // Negating while still unsigned lets -2147483648 through, whose magnitude does not fit in
  // int32_t.
  t->int_value = int32_t(negative ? 0u - value : value);
  return 1;
}

// ?(source arc target): source and arc a resource or variable, the target any term.
// An error span is recorded for every failure after the "(".
int scan_triple(triple_terms* t, scanner* s) {
  if (!t) return 0;
  skip_spaces(s);
  const char* p = s->cur;
  if (p == s->end) return 0;
  if (*p == '?') {
    t->optional = 1;
    if (++p == s->end) return 0;
  }
  // Up to here a failure leaves no error span, which next_triple turns into PATTERN_NONE; the
  // where clause then looks for its keywords at the same offset.
  if (*p != '(') return 0;
  s->cur = s->cur2 = p + 1;
  // The short-circuit stops at the first bad term with cur and cur2 still around it, so
  // record_error marks exactly that term. An integer as source is read in full and then refused by
  // is_node.
  if (!scan_term(&t->source, s) || !is_node(t->source.type) || !scan_term(&t->arc, s) ||
      !is_node(t->arc.type) || !scan_term(&t->target, s)) {
    record_error(s);
    return 0;
  }
  skip_spaces(s);
  if (s->cur == s->end || *s->cur != ')') {
    // skip_spaces left cur equal to cur2, so this span is empty and points at the place where ")"
    // was expected.
    record_error(s);
    return 0;
  }
  s->cur = s->cur2 = s->cur + 1;
  return 1;
}

}  // namespace

int is_word_delimiter(char c) {
  return is_space(c) || (c && memchr(word_delimiters, c, word_delimiter_count)) ? 1 : 0;
}

int next_token(const char* text, int* offset) {
  int i = *offset;
  while (text[i] && (is_space(text[i]) || text[i] == ',')) i++;
  *offset = i;
  // Returning 0 is unambiguous because a real token ends at 1 or later: " select" from offset 0
  // sets *offset to 1 and returns 7.
  if (!text[i]) return 0;
  while (text[i] && !is_space(text[i])) i++;
  return i;
}

int token_matches(const char* text, int start, int end, const char* keyword) {
  if (end <= start) return 0;
  size_t n = size_t(end - start);
  // Checked before the loop so that keyword[i] stays inside the keyword.
  if (n > strlen(keyword)) return 0;
  for (size_t i = 0; i < n; i++) {
    if (ascii_lower(text[start + i]) != ascii_lower(keyword[i])) return 0;
  }
  return 1;
}

char* scanner_copy(scanner* s, const char* first, const char* last) {
  char* copy = copy_range(first, last);
  // Any null counts as a failed allocation, so callers must pass first <= last; copy_range also
  // returns null for a reversed range.
  if (!copy) s->out_of_memory = true;
  return copy;
}

void record_error(scanner* s) {
  // A non-null err_start is how callers learn that an error was recorded.
  s->err_start = s->cur;
  s->err_end = s->cur2;
}

scanner make_scanner(std::string_view text, int offset) {
  scanner s{};
  // The scanner borrows the text, which must outlive it.
  s.start = text.data();
  s.end = text.data() + text.size();
  s.cur = s.cur2 = s.start + offset;
  return s;
}

void skip_spaces(scanner* s) {
  // Scanning resumes from cur2, so each scan must leave cur2 just past what it consumed.
  s->cur = s->cur2;
  while (s->cur != s->end && is_space(*s->cur)) s->cur++;
  s->cur2 = s->cur;
}

void skip_to_space(scanner* s) {
  while (s->cur2 != s->end && !is_space(*s->cur2)) s->cur2++;
}

// Decodes in place, which works because no step writes more bytes than it has read. A quote mark
// survives only when a backslash precedes it.
void unescape_word(char* word) {
  const char* in = word;
  char* out = word;
  while (*in) {
    char c = *in++;
    if (c == '\'' || c == '"') continue;
    if (c != '\\') {
      *out++ = c;
      continue;
    }
    char n = *in;
    if (n == '\0') {
      *out++ = '\\';
      break;
    }
    in++;
    switch (n) {
      // A backslash before a line break joins the lines: neither is written, and CR LF counts as
      // one break.
      case '\n': break;
      case '\r':
        if (*in == '\n') in++;
        break;
      case '"': case '\'': case '\\': *out++ = n; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      // Unknown escapes keep their backslash, so "\." in a literal reaches the regular-expression
      // compiler intact.
      default:
        *out++ = '\\';
        *out++ = n;
    }
  }
  *out = '\0';
}

char* scan_word(scanner* s) {
  skip_spaces(s);
  const char* p = s->cur;
  const char* end = s->end;
  // A backslash escapes the next byte unless it is the text's last.
  auto step_escape = [end](const char* q) { return q + 1 != end ? q + 2 : q + 1; };
  // Delimiters inside a quoted run do not end the word, and a run may sit mid-word: a"b c"d is one
  // word, decoded to "ab cd".
  while (p != end && !is_word_delimiter(*p)) {
    if (*p == '\'' || *p == '"') {
      char quote = *p++;
      while (p != end && *p != quote) p = *p == '\\' ? step_escape(p) : p + 1;
      // Steps over the closing quote, unless the text ended first.
      if (p != end) p++;
    } else if (*p == '\\') {
      p = step_escape(p);
    } else {
      p++;
    }
  }
  s->cur2 = p;
  char* word = scanner_copy(s, s->cur, p);
  if (word) unescape_word(word);
  return word;
}

char* scan_angle_uri(scanner* s) {
  skip_spaces(s);
  if (s->cur == s->end || *s->cur != '<') return nullptr;
  const char* close = s->cur + 1;
  while (close != s->end && *close != '>') close++;
  if (close == s->end) {
    // Stretches the caller's error span from the "<" to the end of the text.
    s->cur2 = s->end;
    return nullptr;
  }
  s->cur2 = close + 1;
  return scanner_copy(s, s->cur + 1, close);
}

int scan_term(term* t, scanner* s) {
  if (!t) return 0;
  skip_spaces(s);
  if (s->cur == s->end) return 0;
  char c = *s->cur;
  if (c == '\'' || c == '"') {
    t->type = TERM_LITERAL;
    t->text = scan_word(s);
  } else if (c == '<') {
    t->type = TERM_RESOURCE;
    t->text = scan_angle_uri(s);
  } else if (c == '?') {
    t->type = TERM_VARIABLE;
    // Moves past the "?" so that the copied name lacks it. A bare "?" yields an empty name, which
    // is still a non-null copy and is accepted.
    s->cur++;
    const char* p = s->cur;
    while (p != s->end && !is_word_delimiter(*p)) p++;
    s->cur2 = p;
    t->text = scanner_copy(s, s->cur, p);
  } else if (c == '-' || is_decimal_digit(c)) {
    return scan_integer(t, s);
  } else {
    return 0;
  }
  // Null text means an unclosed "<" or a failed copy; out_of_memory tells them apart.
  return t->text ? 1 : 0;
}

triple_result next_triple(std::string_view text, int start, int* end, pattern** found) {
  *found = nullptr;
  scanner s = make_scanner(text, start);
  triple_terms t{};
  if (!scan_triple(&t, &s)) {
    free_triple_terms(&t);
    // Must come before the err_start test, since scan_triple records a span for a failed copy too.
    if (s.out_of_memory) return PATTERN_NO_MEMORY;
    if (!s.err_start) return PATTERN_NONE;
    *end = int(s.err_end - s.start);
    return PATTERN_MALFORMED;
  }
  *end = int(s.cur2 - s.start);
  pattern* p = static_cast<pattern*>(query_allocate(sizeof(pattern)));
  if (!p) {
    free_triple_terms(&t);
    return PATTERN_NO_MEMORY;
  }
  p->source_type = t.source.type;
  // The texts change owner here, so t must not be freed after this point.
  p->source = t.source.text;
  p->arc_type = t.arc.type;
  p->arc = t.arc.text;
  p->target_type = t.target.type;
  // The target is a union: target_type decides which member is valid and whether
  // free_pattern_strings releases a text.
  if (t.target.type == TERM_INTEGER) {
    p->target.integer = t.target.int_value;
  } else {
    p->target.text = t.target.text;
  }
  p->optional = t.optional;
  *found = p;
  return PATTERN_FOUND;
}
