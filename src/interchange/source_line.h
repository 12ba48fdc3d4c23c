// The body line of a source log, written by a load and read back by an unload:
// arc '\t' subject '\t' object '\n', the object as <resource>, 'literal' or the
// integer in decimal. Texts go in unchanged, so a text holding a line feed or a tab
// cannot be read back.
#pragma once

#include <cstddef>
#include <cstdio>

#include "store/store.h"

// Appends the line of one statement to file. false when the write failed.
bool write_source_line(FILE* file, const char* subject, const char* arc, term_value object,
                       int kind);

// One statement read from a body line; its texts point into the line.
struct source_statement {
  const char* subject;
  const char* arc;
  term_value object;
  int kind;
};

// Reads a body line of `length` bytes without its line feed, cutting it into
// NUL-terminated texts in place. false when the line
// is not a statement: fewer than two tabs, a NUL byte, an object of no known form, or
// an integer outside 32 bits.
bool read_source_line(char* line, size_t length, source_statement* out);
