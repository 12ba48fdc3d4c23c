// The reply spool: what a client's socket cannot take while a guard is held waits in
// memory, then in an unnamed temporary file, and goes out once the guard is gone.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "exec/exec_internal.h"
#include "runtime/config.h"
#include "runtime/sock_io.h"
#include "runtime/strings.h"

size_t spool_file_limit = SPOOL_FILE_LIMIT;

reply_spool::~reply_spool() { free_memory(memory_); }

// Sends what waits in memory as far as the socket takes it without waiting. A socket
// that refuses for any other reason belongs to a client that has gone.
bool reply_spool::offer() {
  offered_at_ = fill_;
  while (!gone_ && start_ < fill_) {
    ssize_t n = ::send(conn_->sock, memory_ + start_, fill_ - start_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      start_ += size_t(n);
      last_sent_ = memory_[start_ - 1];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    gone_ = true;
    return true;
  }
  if (start_ == fill_) start_ = fill_ = offered_at_ = 0;
  return gone_;
}

int reply_spool::keep_in_file(const char* data, size_t length) {
  if (overflow_.write(data, length) != 0) {
    failed_ = true;
    return ERR_FAILED;
  }
  return int(length);
}

int reply_spool::write(const char* data, size_t length) {
  if (failed_) return ERR_FAILED;
  if (gone_) return -1;
  if (overflow_.size() > 0) return keep_in_file(data, length);
  if (fill_ - offered_at_ >= SPOOL_SEND_CHUNK || fill_ + length > SPOOL_MEMORY_SIZE) {
    if (offer()) return -1;
  }
  if (start_ > 0 && fill_ + length > SPOOL_MEMORY_SIZE) {
    memmove(memory_, memory_ + start_, fill_ - start_);
    fill_ -= start_;
    offered_at_ = offered_at_ > start_ ? offered_at_ - start_ : 0;
    start_ = 0;
  }
  if (fill_ + length > SPOOL_MEMORY_SIZE) return keep_in_file(data, length);
  if (!grow_spool_memory(&memory_, &capacity_, fill_ + length, SPOOL_SEND_CHUNK,
                         SPOOL_MEMORY_SIZE))
    return keep_in_file(data, length);
  memcpy(memory_ + fill_, data, length);
  fill_ += length;
  return int(length);
}

int reply_spool::kept() {
  if (!failed_ && overflow_.flush() != 0) failed_ = true;
  return failed_ ? ERR_FAILED : 0;
}

void reply_spool::pass(const char* data, size_t length) {
  if (gone_ || length == 0) return;
  if (sock_write(conn_->io, data, int32_t(length)) < 0) {
    gone_ = true;
    return;
  }
  last_sent_ = data[length - 1];
}

int reply_spool::send_kept() {
  if (failed_) {
    // What follows the last whole line in memory was cut; it is not sent.
    const void* lf = memrchr(memory_ + start_, '\n', fill_ - start_);
    fill_ = lf ? size_t(static_cast<const char*>(lf) + 1 - memory_) : start_;
  }
  pass(memory_ + start_, fill_ - start_);
  if (failed_) return ERR_FAILED;
  if (gone_) return 0;
  return overflow_.drain(pass_kept, this);
}

bool reply_spool::pass_kept(void* spool, const char* data, size_t length) {
  auto* self = static_cast<reply_spool*>(spool);
  self->pass(data, length);
  return !self->gone_;
}

int reply_spool::send() {
  int rc = send_kept();
  // A reply cut short still ends its last line, so that the status line opens one.
  if (rc != 0 && last_sent_ != '\0' && last_sent_ != '\n') pass("\n", 1);
  start_ = fill_ = offered_at_ = 0;
  return rc;
}
