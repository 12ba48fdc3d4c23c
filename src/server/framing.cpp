// Request framing: lines up to the one that ends with the "</>" marker.
#include <cstring>

#include "runtime/sock_io.h"
#include "runtime/strings.h"
#include "server/server.h"

namespace {

constexpr const char END_MARKER[] = "</>";
constexpr int32_t END_MARKER_LENGTH = sizeof END_MARKER - 1;

// Reads and drops the rest of a line that did not fit, up to its line feed, however
// its bytes arrive; stops early only when the input ends or fails.
void drain_line(sock_io* io) {
  char drain[DRAIN_CHUNK_SIZE];
  for (;;) {
    int32_t n = sock_read_line(io, drain, DRAIN_CHUNK_SIZE);
    if (sock_line_ended(io) || n <= 0) return;
  }
}

// Trims white space off both ends of the n bytes at line, in place, and ends the
// text there; the length left. By length, since a line may hold NUL bytes.
int32_t trim_line(char* line, int32_t n) {
  int32_t start = 0;
  while (start < n && is_space(static_cast<unsigned char>(line[start]))) start++;
  int32_t end = n;
  while (end > start && is_space(static_cast<unsigned char>(line[end - 1]))) end--;
  memmove(line, line + start, size_t(end - start));
  line[end - start] = '\0';
  return end - start;
}

// A line that filled the room at the end of the bytes received so far: the next read
// tells whether its line feed follows. READ_REQUEST when it does (the line is
// complete), READ_TOO_LONG when the line goes on (drained), otherwise the end or
// failure of the input.
int finish_full_line(sock_io* io) {
  char next[DRAIN_CHUNK_SIZE];
  int32_t n = sock_read_line(io, next, DRAIN_CHUNK_SIZE);
  if (n < 0) return n;
  if (sock_line_ended(io) && n == 0) return READ_REQUEST;
  if (n == 0) return READ_END;
  if (!sock_line_ended(io)) drain_line(io);
  return READ_TOO_LONG;
}

}  // namespace

int read_request(connection* conn, char* buffer, int32_t size) {
  sock_io* io = conn->io;
  char* write_at = buffer;
  int32_t room = size;
  for (;;) {
    int32_t n = sock_read_line(io, write_at, room);
    if (n == 0) return READ_END;
    if (n < 0) return n;
    if (n == room) {
      drain_line(io);
      return READ_TOO_LONG;
    }
    if (!sock_line_ended(io)) {
      int rc = finish_full_line(io);
      if (rc != READ_REQUEST) return rc;
    } else if (n == room - 1 && write_at[n - 1] == '\r') {
      // A line that fills the room and ends in a carriage return: its line feed, left
      // behind for the next read, is taken with it, as it is when the two arrive apart.
      char lf[2];
      int32_t taken = sock_read_line(io, lf, sizeof lf);
      if (taken < 0) return taken;
    }
    n = trim_line(write_at, n);
    if (n >= END_MARKER_LENGTH && memcmp(write_at + n - END_MARKER_LENGTH, END_MARKER, END_MARKER_LENGTH) == 0) {
      char* end = write_at + n - END_MARKER_LENGTH;
      while (end > buffer && is_space(static_cast<unsigned char>(end[-1]))) end--;
      *end = '\0';
      return READ_REQUEST;
    }
    write_at += n;
    room -= n;
    // The kept lines fill the buffer and no marker came: nothing more can fit, so the
    // request gets the answer of any line that does not fit, ending with this line.
    if (room <= 1) return READ_TOO_LONG;
  }
}
