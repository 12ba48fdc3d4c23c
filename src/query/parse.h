// Inside the query language only: the tokenizer, the scanner of terms and patterns,
// the where clause and the record helpers shared by the command parsers.
#pragma once

#include <cstddef>
#include <string_view>

#include "query/query.h"

// Every record and text of the query language comes from here; tests swap it to make
// an allocation fail. Returns zero-filled memory released with free_memory, or null.
extern void* (*query_allocate)(size_t size);

// A new NUL-terminated copy of [first, last), or null when last lies before first or
// memory ran out.
char* copy_range(const char* first, const char* last);
char* copy_text(const char* text);

// Wipes the password, frees both texts and sets them back to null.
void free_login(login_credentials* login);

// White space or one of "()><=!~": what ends a word, a variable name or an integer.
int is_word_delimiter(char c);

// Keyword tokens. Skips white space and commas from *offset, leaves *offset at the
// next token's first character and returns the offset just past it (only white space
// ends a token). Returns 0 with *offset at the text's length when no token is left.
int next_token(const char* text, int* offset);

// 1 when text[start, end) is a non-empty case-insensitive prefix of keyword; end 0
// (no token) matches nothing.
int token_matches(const char* text, int start, int end, const char* keyword);

// A cursor over one request text. cur is where the last item began, cur2 the scan
// position; err_start/err_end hold the span of the first syntax error.
struct scanner {
  const char* start;
  const char* end;  // the text's NUL; nothing at or past it is read
  const char* cur;
  const char* cur2;
  const char* err_start;
  const char* err_end;
  bool out_of_memory;  // a copy failed: the scan's result says nothing about the text
};

// A scanner over text with cur and cur2 at offset.
scanner make_scanner(std::string_view text, int offset);

// copy_range that notes a failed allocation in the scanner.
char* scanner_copy(scanner* s, const char* first, const char* last);

// Records [cur, cur2) as the error span.
void record_error(scanner* s);

void skip_spaces(scanner* s);
void skip_to_space(scanner* s);
void unescape_word(char* word);

// The next word with its quoted runs and escapes decoded (possibly empty); null only
// when memory ran out.
char* scan_word(scanner* s);

// The text between the next "<" and the first ">" after it; null when none can be
// read (or memory ran out).
char* scan_angle_uri(scanner* s);

// 1 when a literal, resource, variable or integer was read into t.
int scan_term(term* t, scanner* s);

enum triple_result {
  PATTERN_NONE,       // no pattern starts here; *end untouched
  PATTERN_FOUND,      // *found holds the new pattern, *end the offset after its ")"
  PATTERN_MALFORMED,  // a pattern starts here but is faulty; *end is where it failed
  PATTERN_NO_MEMORY,  // an allocation failed; *found is null
};

// Reads one "?(source arc target)" pattern from offset start of text (a NUL-terminated
// text of that size).
triple_result next_triple(std::string_view text, int start, int* end, pattern** found);

void free_pattern_strings(pattern* p);
void free_conditions(condition* list);

// Reads the rest of a select or delete-where after the keyword "where" at offset.
// 0, ERR_SYNTAX with the message set, ERR_NO_PATTERN, ERR_UNCONSTRAINED, or
// ERR_FAILED when memory ran out.
int parse_where_clause(query* q, int offset);

// Logs the allocation failure of a parse and returns ERR_FAILED.
int out_of_memory();
