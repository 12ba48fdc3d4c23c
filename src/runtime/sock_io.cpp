// Buffered socket input and output.
#include "runtime/sock_io.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "runtime/strings.h"

// Holds one read and one write buffer per socket. Reading hands out received bytes line by line
// and calls recv only once they are used up; writing collects bytes and sends them when the buffer
// must make room. The last bytes of a reply therefore stay behind until sock_flush is called.
sock_io* sock_io_new(int sock, int32_t read_size, int32_t write_size) {
  sock_io* io = static_cast<sock_io*>(zalloc(sizeof(sock_io)));
  if (!io) return nullptr;
  io->read_buf = static_cast<char*>(zalloc(size_t(read_size)));
  io->write_buf = static_cast<char*>(zalloc(size_t(write_size)));
  if (!io->read_buf || !io->write_buf) {
    // The zero-filled record makes a buffer that was not allocated a null pointer, which free
    // accepts.
    sock_io_free(io);
    return nullptr;
  }
  io->sock = sock;
  io->read_size = read_size;
  io->write_size = write_size;
  return io;
}

void sock_io_free(sock_io* io) {
  if (!io) return;
  free_memory(io->read_buf);
  free_memory(io->write_buf);
  free_memory(io);
}

int sock_send(sock_io* io, const char* data, int32_t length) {
  return int(send(io->sock, data, size_t(length), MSG_NOSIGNAL));
}

int sock_recv(sock_io* io, char* buffer, int32_t size) {
  return int(recv(io->sock, buffer, size_t(size), 0));
}

int sock_flush(sock_io* io) {
  int32_t sent = 0;
  while (sent < io->write_fill) {
    int n = sock_send(io, io->write_buf + sent, io->write_fill - sent);
    if (n < 0) {
      // The unsent tail moves to the front, so a later flush resumes there without repeating
      // bytes.
      memmove(io->write_buf, io->write_buf + sent, size_t(io->write_fill - sent));
      io->write_fill -= sent;
      return -1;
    }
    sent += n;
  }
  io->write_fill = 0;
  return sent;
}

int sock_write(sock_io* io, const char* data, int32_t length) {
  int32_t taken = std::min(length, io->write_size - io->write_fill);
  memcpy(io->write_buf + io->write_fill, data, size_t(taken));
  io->write_fill += taken;
  while (taken < length) {
    if (sock_flush(io) < 0) return -1;
    // The flush has emptied the buffer. With 1000 of 1024 bytes waiting, a write of 2000 takes 24,
    // then 1024, and leaves the last 952 waiting.
    int32_t chunk = std::min(length - taken, io->write_size);
    memcpy(io->write_buf, data + taken, size_t(chunk));
    io->write_fill = chunk;
    taken += chunk;
  }
  return length;
}

int sock_line_ended(const sock_io* io) { return io->line_ended; }

int32_t sock_buffered(const sock_io* io) { return io->read_fill - io->read_pos; }

int sock_read_line(sock_io* io, char* buffer, int32_t size) {
  io->line_ended = 0;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  int32_t copied = 0;
  for (;;) {
    const char* start = io->read_buf + io->read_pos;
    int32_t buffered = io->read_fill - io->read_pos;
    const char* lf = find_byte(start, '\n', size_t(buffered));
    int32_t available = lf ? int32_t(lf - start) : buffered;
    int32_t room = size - 1 - copied;
    int32_t take = std::min(available, room);
    memcpy(buffer + copied, start, size_t(take));
    copied += take;
    io->read_pos += take;
    // More of the line is already buffered than fits; the rest stays for the next call. With size
    // 5, a buffered "abcde" returns 5.
    if (take < available) {
      buffer[copied] = '\0';
      return size;
    }
    if (lf) {
      // A carriage return before the line feed keeps the line feed for the next call.
      bool cr_last = copied > 0 && buffer[copied - 1] == '\r';
      if (!cr_last) io->read_pos++;
      io->line_ended = 1;
      buffer[copied] = '\0';
      return copied;
    }
    // The room and the received bytes ran out together, so whether the line goes on is still
    // unknown and line_ended stays 0. With size 5, a buffered "abcd" returns 4.
    if (copied == size - 1) {
      buffer[copied] = '\0';
      return copied;
    }
    // Everything buffered has been copied out by now, so the receive may overwrite it from the
    // start.
    int n = sock_recv(io, io->read_buf, io->read_size);
    if (n <= 0) {
      io->read_pos = io->read_fill = 0;
      return n;
    }
    io->read_fill = n;
    io->read_pos = 0;
  }
}
