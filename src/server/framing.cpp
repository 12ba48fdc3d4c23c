// Request framing: lines up to the one that ends with the "</>" marker.
#include <cstring>

#include "runtime/sock_io.h"
#include "runtime/strings.h"
#include "server/server.h"

namespace {

constexpr const char END_MARKER[] = "</>";
constexpr int32_t END_MARKER_LENGTH = sizeof END_MARKER - 1;

// Reads and drops the rest of a line that did not fit.
void drain_line(sock_io* io) {
  char drain[DRAIN_CHUNK_SIZE];
  while (sock_read_line(io, drain, DRAIN_CHUNK_SIZE) == DRAIN_CHUNK_SIZE) {
  }
}

// Whether the line just read came with its line feed: the reader stops without it
// when the line filled the room given or ended in a carriage return. Line texts never
// hold a line feed, so the byte before the read position tells.
bool line_feed_taken(const sock_io* io) { return io->read_pos > 0 && io->read_buf[io->read_pos - 1] == '\n'; }

// A line that fills the room exactly comes back before the reader has seen what
// follows it (it does not wait for more bytes), so the end of that line is still to be
// read: its line feed, or the rest of a line that does not fit, which is drained. A
// line that ends in a carriage return keeps its line feed, as every such line does.
bool line_goes_on(sock_io* io, const char* line, int32_t length) {
  if (line_feed_taken(io) || io->read_pos != io->read_fill || line[length - 1] == '\r') {
    return false;
  }
  char rest[DRAIN_CHUNK_SIZE];
  int32_t n = sock_read_line(io, rest, DRAIN_CHUNK_SIZE);
  if (n == DRAIN_CHUNK_SIZE) drain_line(io);
  return n > 0;
}

}  // namespace

int read_request(connection* conn, char* buffer, int32_t size) {
  char* write_at = buffer;
  int32_t room = size;
  for (;;) {
    int32_t n = sock_read_line(conn->io, write_at, room);
    if (n == 0) return READ_END;
    if (n < 0) return n;
    if (n == room) {
      drain_line(conn->io);
      return READ_TOO_LONG;
    }
    if (n == room - 1 && line_goes_on(conn->io, write_at, n)) return READ_TOO_LONG;
    n -= trim_spaces(write_at);
    if (n >= END_MARKER_LENGTH && ends_with_nocase(write_at, END_MARKER)) {
      char* end = write_at + n - END_MARKER_LENGTH;
      while (end > buffer && is_space(static_cast<unsigned char>(end[-1]))) end--;
      *end = '\0';
      return READ_REQUEST;
    }
    write_at += n;
    room -= n;
    // The kept lines fill the buffer and no marker came: nothing more can fit, so the
    // request gets the answer of any line that does not fit, ending with this line.
    if (room <= 1) {
      if (!line_feed_taken(conn->io)) drain_line(conn->io);
      return READ_TOO_LONG;
    }
  }
}
