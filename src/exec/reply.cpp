// Result lines and the status line of a reply.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "exec/exec_internal.h"
#include "runtime/config.h"
#include "runtime/sock_io.h"
#include "runtime/strings.h"

namespace {

// Collects one cell in a fixed buffer and hands it to the reply (reply_write). A value
// that does not fit goes out in several pieces, so no cell is cut and nothing is
// written outside the buffer; the trace shows each piece as it goes.
class cell_buffer {
 public:
  explicit cell_buffer(const query* q) : q_(q) {}

  void flush() {
    if (fill_ == 0) return;
    reply_write(q_, data_, fill_);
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

  // A resource's text with tab, line feed, carriage return and backslash written as
  // a literal writes them, so that no resource can end a cell or a line early.
  void append_resource(const char* text) {
    for (const char* run = text;; ++text) {
      const char* escape = nullptr;
      switch (*text) {
        case '\t': escape = "\\t"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\\': escape = "\\\\"; break;
        case '\0': append(run, size_t(text - run)); return;
        default: continue;
      }
      append(run, size_t(text - run));
      append(escape, 2);
      run = text + 1;
    }
  }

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
  const query* q_;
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
        cell.append_resource(v->bound_value.text);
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

int reply_write(const query* q, const char* data, size_t length) {
  connection* conn = q->connection;
  if (conn->request && conn->request->spool) return conn->request->spool->write(data, length);
  return sock_write(conn->io, data, static_cast<int32_t>(length));
}

void write_result_header(query* q) {
  for (const variable* v = q->variables; v; v = v->next) {
    if (!v->selected) continue;
    reply_write(q, "?", 1);
    reply_write(q, v->name, strlen(v->name));
    reply_write(q, "\t", 1);
  }
  reply_write(q, "\n", 1);
}

void write_result_row(query* q) {
  cell_buffer cell(q);
  for (const variable* v = q->variables; v; v = v->next)
    if (v->selected) write_cell(cell, q, v);
  if (log_enabled(LOG_TRACE)) log_output(LOG_TRACE, "\n");
  int rc = reply_write(q, "\n", 1);
  if (rc == -1) log_output(LOG_WARNING, "Client closed the connection!\n");
  // A spool that cannot keep the reply ends the join too; the request then fails.
  if (rc < 0) q->client_gone = 1;
}

int format_status_line(char* line, int rc, const char* message) {
  bool has_message = message && message[0] != '\0';
  int code = rc < 0 ? rc : 0;
  int n = has_message ? snprintf(line, STATUS_LINE_SIZE, "#%i:%.255s\n", code, message)
                      : snprintf(line, STATUS_LINE_SIZE, "#%i\n", code);
  return std::min(n, static_cast<int>(STATUS_LINE_SIZE) - 1);
}
