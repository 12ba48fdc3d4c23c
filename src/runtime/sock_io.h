// Buffered line reader and writer over one connected stream socket.
#pragma once

#include <cstddef>
#include <cstdint>

struct sock_io {
  int sock;  // not owned: the connection closes it
  char* read_buf;
  int32_t read_size;
  int32_t read_pos;   // first byte not yet handed out
  int32_t read_fill;  // valid bytes in read_buf
  char* write_buf;
  int32_t write_size;
  int32_t write_fill;  // bytes waiting to be sent, at the start of write_buf
  int32_t line_ended;  // 1 when the last sock_read_line reached its line's line feed
};

// A reader and writer with buffers of the given sizes, or nullptr.
sock_io* sock_io_new(int sock, int32_t read_size, int32_t write_size);
void sock_io_free(sock_io* io);

// Buffers data, sending whenever the buffer must make room. length, or -1 when a
// send failed (the part of data not yet buffered is dropped).
int sock_write(sock_io* io, const char* data, int32_t length);

// Sends everything waiting: the bytes sent, 0 when nothing waited, -1 on failure
// (the unsent bytes stay waiting).
int sock_flush(sock_io* io);

// Copies one line, without its line feed, into buffer (size >= 1) and NUL-terminates
// it. Returns size when the line goes on past size - 1 characters, the number of
// characters copied (a carriage return before the line feed is kept and the line
// feed left for the next call), 0 for an empty line or a closed peer, or a negative
// value on a receive error.
int sock_read_line(sock_io* io, char* buffer, int32_t size);

// 1 when the last sock_read_line stopped at its line's line feed (taken, or left
// behind a carriage return); 0 when it stopped because the room ran out or the
// buffered bytes did, so that the line may go on.
int sock_line_ended(const sock_io* io);

// Received bytes not yet handed out: a read now would not wait when this is not 0.
int32_t sock_buffered(const sock_io* io);

// The platform's send (never raising SIGPIPE) and recv on io->sock.
int sock_send(sock_io* io, const char* data, int32_t length);
int sock_recv(sock_io* io, char* buffer, int32_t size);
