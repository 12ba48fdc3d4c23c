// Result lines and the status line of a reply.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "exec/exec_internal.h"
#include "runtime/config.h"
#include "runtime/sock_io.h"
#include "runtime/strings.h"

namespace {

// Collects one cell in a fixed buffer and hands it to the connection's writer. A value
// that does not fit goes out in several pieces, so no cell is cut and nothing is
// written outside the buffer; the trace shows each piece as it goes.
class cell_buffer {
 public:
  explicit cell_buffer(sock_io* io) : io_(io) {}

  void flush() {
    if (fill_ == 0) return;
    sock_write(io_, data_, static_cast<int32_t>(fill_));
    if (log_enabled(LOG_TRACE)) log_output(LOG_TRACE, "%.*s", static_cast<int>(fill_), data_);
    fill_ = 0;
  }

  void append(const char* text, size_t length) {
    while (length > 0) {
      if (fill_ == sizeof data_) flush();
      size_t n = std::min(length, sizeof data_ - fill_);
      memcpy(data_ + fill_, text, n);
      fill_ += n;
      text += n;
      length -= n;
    }
  }

  void append(const char* text) { append(text, strlen(text)); }

  // The text in double quotes with quote_escaped's escapes, chunk by chunk: a chunk
  // of n bytes needs 2n + 3 bytes of room (both quotes and the NUL).
  void append_quoted(const char* text) {
    append("\"", 1);
    size_t length = strlen(text);
    char chunk[(sizeof data_ - 3) / 2 + 1];
    while (length > 0) {
      if (sizeof data_ - fill_ < 5) flush();
      size_t n = std::min({length, (sizeof data_ - fill_ - 3) / 2, sizeof chunk - 1});
      memcpy(chunk, text, n);
      chunk[n] = '\0';
      char* start = data_ + fill_;
      char* end = quote_escaped(chunk, start);
      size_t escaped = static_cast<size_t>(end - start) - 2;  // without the two quotes
      memmove(start, start + 1, escaped);
      fill_ += escaped;
      text += n;
      length -= n;
    }
    append("\"", 1);
  }

 private:
  sock_io* io_;
  char data_[RESULT_CELL_SIZE];
  size_t fill_ = 0;
};

void write_cell(cell_buffer& cell, const query* q, const variable* v) {
  bool named = q->output != OUTPUT_TAB_DELIMITED;
  switch (v->bound_type) {
    case TERM_ABSENT:
      break;
    case TERM_RESOURCE:
    case TERM_LITERAL:
    case TERM_INTEGER:
      if (named) {
        cell.append("?", 1);
        cell.append(v->name);
        cell.append(" = ", 3);
      }
      if (v->bound_type == TERM_RESOURCE) {
        cell.append("<", 1);
        cell.append(v->bound_value.text);
        cell.append(">", 1);
      } else if (v->bound_type == TERM_LITERAL) {
        cell.append_quoted(v->bound_value.text);
      } else {
        char number[16];
        cell.append(number, static_cast<size_t>(
                                snprintf(number, sizeof number, "%i", v->bound_value.integer)));
      }
      break;
    default: {
      char unknown[32];
      cell.append(unknown, static_cast<size_t>(
                               snprintf(unknown, sizeof unknown, "UNKOWNTYPE(%i)", v->bound_type)));
      break;
    }
  }
  cell.append("\t", 1);
  cell.flush();
}

}  // namespace

void write_result_header(query* q) {
  sock_io* io = q->connection->io;
  for (const variable* v = q->variables; v; v = v->next) {
    if (!v->selected) continue;
    sock_write(io, "?", 1);
    sock_write(io, v->name, static_cast<int32_t>(strlen(v->name)));
    sock_write(io, "\t", 1);
  }
  sock_write(io, "\n", 1);
}

void write_result_row(query* q) {
  sock_io* io = q->connection->io;
  cell_buffer cell(io);
  for (const variable* v = q->variables; v; v = v->next)
    if (v->selected) write_cell(cell, q, v);
  if (log_enabled(LOG_TRACE)) log_output(LOG_TRACE, "\n");
  if (sock_write(io, "\n", 1) == -1) {
    log_output(LOG_WARNING, "Client closed the connection!\n");
    q->client_gone = 1;
  }
}

int format_status_line(char* line, int rc, const char* message) {
  bool has_message = message && message[0] != '\0';
  int code = rc < 0 ? rc : 0;
  int n = has_message ? snprintf(line, STATUS_LINE_SIZE, "#%i:%.255s\n", code, message)
                      : snprintf(line, STATUS_LINE_SIZE, "#%i\n", code);
  return std::min(n, static_cast<int>(STATUS_LINE_SIZE) - 1);
}
