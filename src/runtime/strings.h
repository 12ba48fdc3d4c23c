// Memory and text helpers: zero-filled allocation, growable buffers, trimming,
// case-insensitive tests, range copies and the two quoting writers for output.
//
// White space is exactly space, tab, line feed, vertical tab, form feed and carriage
// return; case folding touches only A-Z and a-z. Bytes from 0x80 up are neither.
#pragma once

#include <cstddef>
#include <cstdint>

inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// A zero-filled heap block, or nullptr. Release with free_memory.
void* zalloc(size_t size);
void free_memory(void* block);

// Grows *buffer to exactly `needed` bytes when *capacity is smaller. 1 on success
// (or when nothing was needed), 0 when memory ran out, leaving the buffer as it was.
int ensure_capacity(char** buffer, size_t* capacity, size_t needed);

// Removes leading and trailing white space in place; returns how many bytes went.
int trim_spaces(char* text);

int starts_with_nocase(const char* text, const char* prefix);
int starts_with_nocase_after_spaces(const char* text, const char* prefix);
int ends_with_nocase(const char* text, const char* suffix);

// Characters of the decimal form of value, minus sign included.
int int_text_length(int32_t value);

// A new NUL-terminated heap copy of [start, end), or nullptr.
char* copy_range_zeroed(const char* start, const char* end);

// Compares a text with the range [start, end): -1, 0 or 1. A text that is a proper
// prefix of the range is smaller; differing bytes compare as signed 8-bit values.
int compare_range(const char* text, const char* start, const char* end);

// A new heap text holding first followed by second, or nullptr.
char* concat_new(const char* first, const char* second);

// Copies at most size - 1 bytes of source upper-cased, then a NUL. size >= 1.
void copy_upper(char* destination, const char* source, size_t size);

// The first of `length` bytes equal to byte, or nullptr.
const char* find_byte(const char* buffer, char byte, size_t length);

// Write text in double quotes into out, which must hold 2n + 3 bytes for a text of
// n bytes. Return the position of the terminating NUL. quote_escaped escapes tab,
// line feed, carriage return, double quote and backslash with a backslash;
// quote_doubled doubles inner double quotes and copies everything else.
char* quote_escaped(const char* text, char* out);
char* quote_doubled(const char* text, char* out);
