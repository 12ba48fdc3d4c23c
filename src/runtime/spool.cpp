// The byte spool: memory first, then an unnamed temporary file.
#include "runtime/spool.h"

#include <cerrno>
#include <cstring>

#include "runtime/config.h"
#include "runtime/status.h"
#include "runtime/strings.h"

FILE* (*spool_file_open)() = tmpfile;

namespace {

// Bytes read back from the temporary file at once.
constexpr size_t kDrainChunk = size_t{16} << 10;

}  // namespace

bool grow_spool_memory(char** memory, size_t* capacity, size_t needed, size_t first,
                       size_t limit) {
  if (needed <= *capacity) return true;
  size_t grown = *capacity ? *capacity : first;
  while (grown < needed) grown *= 2;
  if (grown > limit) grown = limit;
  return ensure_capacity(memory, capacity, grown) != 0;
}

byte_spool::~byte_spool() {
  if (file_) fclose(file_);
  free_memory(memory_);
}

int byte_spool::keep_in_file(const char* data, size_t length) {
  if (!file_) {
    file_ = spool_file_open();
    if (!file_) {
      log_output(LOG_ERROR, "Cannot open a temporary file for %s: %s\n", what_, strerror(errno));
      failed_ = true;
      return ERR_FAILED;
    }
  }
  if (length > file_limit_ - file_bytes_) {
    log_output(LOG_ERROR, "Over %zu bytes of %s waited in its temporary file; it is cut short\n",
               file_limit_, what_);
    failed_ = true;
    return ERR_FAILED;
  }
  file_bytes_ += length;
  if (fwrite(data, 1, length, file_) != length) {
    log_output(LOG_ERROR, "Cannot write %s to its temporary file: %s\n", what_, strerror(errno));
    failed_ = true;
    return ERR_FAILED;
  }
  return STATUS_OK;
}

int byte_spool::write(const char* data, size_t length) {
  if (failed_) return ERR_FAILED;
  if (file_ || length > memory_limit_ - fill_) return keep_in_file(data, length);
  if (!grow_spool_memory(&memory_, &capacity_, fill_ + length, kDrainChunk, memory_limit_))
    return keep_in_file(data, length);
  memcpy(memory_ + fill_, data, length);
  fill_ += length;
  return STATUS_OK;
}

int byte_spool::flush() {
  if (!failed_ && file_ && fflush(file_) != 0) {
    log_output(LOG_ERROR, "Cannot write %s to its temporary file: %s\n", what_, strerror(errno));
    failed_ = true;
  }
  return failed_ ? ERR_FAILED : STATUS_OK;
}

int byte_spool::drain(bool (*sink)(void* context, const char* data, size_t length),
                      void* context) {
  if (fill_ > 0 && !sink(context, memory_, fill_)) return STATUS_OK;
  if (!file_) return STATUS_OK;
  if (fflush(file_) != 0 || fseek(file_, 0, SEEK_SET) != 0) {
    log_output(LOG_ERROR, "Cannot write %s to its temporary file: %s\n", what_, strerror(errno));
    return ERR_FAILED;
  }
  char chunk[kDrainChunk];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0)
    if (!sink(context, chunk, n)) return STATUS_OK;
  if (ferror(file_)) {
    log_output(LOG_ERROR, "Cannot read %s back from its temporary file: %s\n", what_,
               strerror(errno));
    return ERR_FAILED;
  }
  return STATUS_OK;
}
