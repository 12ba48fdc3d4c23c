// Bytes kept to be handed on later: in memory up to a bound, then in an unnamed
// temporary file up to another. Work done under a guard writes here what would wait
// on a slow reader, and hands it on once the guard is gone.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens the unnamed temporary file of a spool (tmpfile), or nullptr; a seam for tests.
extern FILE* (*spool_file_open)();

// Makes *memory hold at least needed bytes (needed <= limit): the capacity doubles from
// first, and stops at limit. false when memory ran out, the buffer as it was.
bool grow_spool_memory(char** memory, size_t* capacity, size_t needed, size_t first,
                       size_t limit);

class byte_spool {
 public:
  // what names the bytes in the log lines ("a reply"); not copied.
  byte_spool(const char* what, size_t memory_limit, size_t file_limit)
      : what_(what), memory_limit_(memory_limit), file_limit_(file_limit) {}
  byte_spool(const byte_spool&) = delete;
  byte_spool& operator=(const byte_spool&) = delete;
  ~byte_spool();

  // 0, or ERR_FAILED when the bytes cannot be kept (logged); every later write then
  // fails the same way.
  int write(const char* data, size_t length);

  // Writes what waits in the temporary file's buffer to the file. 0, or ERR_FAILED
  // (logged); every later write then fails.
  int flush();

  // Bytes kept so far.
  size_t size() const { return fill_ + file_bytes_; }
  bool failed() const { return failed_; }

  // Hands every byte kept, in order, to sink, until sink returns false. 0, or
  // ERR_FAILED when the temporary file cannot be read back (logged).
  int drain(bool (*sink)(void* context, const char* data, size_t length), void* context);

 private:
  int keep_in_file(const char* data, size_t length);

  const char* what_;
  size_t memory_limit_;
  size_t file_limit_;
  char* memory_ = nullptr;
  size_t capacity_ = 0;
  size_t fill_ = 0;
  FILE* file_ = nullptr;  // once open, every later byte goes here, after memory_
  size_t file_bytes_ = 0;
  bool failed_ = false;
};
