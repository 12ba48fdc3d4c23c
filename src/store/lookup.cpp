// The seven look-ups and the operations of the result sets they hand out.
#include <cstring>

#include "runtime/config.h"
#include "store/store_internal.h"

namespace {

// Opens a walk on the database's index and wraps it with its key in a result set.
// The key buffer goes back to the pool on every failure.
int open_result(const char* db_name, index_file which, cursor_kind kind, key_buffer* key,
                const char* key_text, int32_t key_len, result_set** out) {
  key_buffer_holder held(key);
  database_handle* db = get_database(db_name);
  if (!db) return ERR_NO_DATABASE;
  index_cursor* cursor = nullptr;
  int rc = index_cursor_open(db, which, key_text, key_len, &cursor, kind);
  if (rc != 0) return rc;
  result_set* rs = result_set_alloc();
  if (!rs) {
    index_cursor_close(cursor);
    return ERR_FAILED;
  }
  rs->cursor = cursor;
  rs->key = held.release();
  *out = rs;
  return 0;
}

// A walk keyed by a built key (or prefix); ERR_FAILED when the key cannot be built.
int open_keyed(const char* db_name, index_file which, cursor_kind kind, key_buffer* key,
               result_set** out) {
  if (!key) return ERR_FAILED;
  return open_result(db_name, which, kind, key, key->data, key->length, out);
}

void trace_target(const char* format_resource, const char* format_integer,
                  const char* format_literal, int kind, term_value target, const char* arc) {
  if (!log_enabled(LOG_TRACE)) return;
  const char* text = target.text ? target.text : "(null)";
  const char* a = arc ? arc : "(null)";
  if (kind == TERM_INTEGER)
    log_output(LOG_TRACE, format_integer, target.integer, a);
  else
    log_output(LOG_TRACE, kind == TERM_RESOURCE ? format_resource : format_literal, text, a);
}

const char* shown(const char* text) { return text ? text : "(null)"; }

}  // namespace

int has_assertion(const char* db_name, const char* subject, const char* arc, int target_kind,
                  term_value target) {
  result_set* raw = nullptr;
  int rc = open_keyed(db_name, FINDEX, CURSOR_EXACT,
                      subject ? make_index_key(text_term(subject), TERM_RESOURCE, arc) : nullptr,
                      &raw);
  if (rc != 0) return rc;
  result_set_ptr rs(raw);
  trace_statement(LOG_TRACE, "\nHas Assertion ", subject, arc, target, target_kind);
  size_t want_len = target_kind == TERM_INTEGER || !target.text ? 0 : strlen(target.text);
  const index_cursor* c = rs->cursor;
  int step;
  while ((step = result_next(rs.get())) == 0) {
    if (c->value_type != target_kind) continue;
    if (target_kind == TERM_INTEGER) {
      if (c->value_int == target.integer) return 1;
    } else if (target.text && size_t(c->value_len) == want_len &&
               memcmp(c->value_text, target.text, want_len) == 0) {
      return 1;
    }
  }
  return step == RESULT_END ? 0 : step;
}

int get_targets(const char* db_name, const char* subject, const char* arc, result_set** out) {
  int rc = open_keyed(db_name, FINDEX, CURSOR_EXACT,
                      subject ? make_index_key(text_term(subject), TERM_RESOURCE, arc) : nullptr,
                      out);
  if (rc == 0 && log_enabled(LOG_TRACE))
    log_output(LOG_TRACE, "\nGet Targets source=%s, arc=%s", shown(subject), shown(arc));
  return rc;
}

int get_arcs_out(const char* db_name, const char* subject, result_set** out) {
  int rc = open_keyed(db_name, FINDEX, CURSOR_PREFIX,
                      subject ? make_index_key(text_term(subject), TERM_RESOURCE, "") : nullptr, out);
  if (rc == 0 && log_enabled(LOG_TRACE))
    log_output(LOG_TRACE, "\nGet Arcs Out =%s", shown(subject));
  return rc;
}

int get_arcs_in(const char* db_name, int target_kind, term_value target, result_set** out) {
  int rc = open_keyed(db_name, RINDEX, CURSOR_PREFIX, make_index_key(target, target_kind, ""), out);
  if (rc == 0)
    trace_target("\nGet Arcs In = <%s>", "\nGet Arcs In = %i", "\nGet Arcs In = '%s'", target_kind,
                 target, nullptr);
  return rc;
}

int get_arc_sources(const char* db_name, const char* arc, result_set** out) {
  if (!arc) return ERR_FAILED;
  size_t len = strlen(arc);
  if (len > size_t(MAX_KEY_LENGTH)) return ERR_FAILED;
  int rc = open_result(db_name, ARCINDEX, CURSOR_EXACT, nullptr, arc, int32_t(len), out);
  if (rc == 0 && log_enabled(LOG_TRACE)) log_output(LOG_TRACE, "\nGet Arc sources arc=%s", arc);
  return rc;
}

int get_sources(const char* db_name, int target_kind, term_value target, const char* arc,
                result_set** out) {
  int rc = open_keyed(db_name, RINDEX, CURSOR_EXACT, make_index_key(target, target_kind, arc), out);
  if (rc == 0)
    trace_target("\nGet Sources target=<%s>, arc=%s", "\nGet Sources target=%i, arc=%s",
                 "\nGet Sources target='%s', arc=%s", target_kind, target, arc);
  return rc;
}

int find_statements(const char* db_name, const char* subject, const char* arc, int target_kind,
                    term_value target, result_set** out) {
  int rc = open_result(db_name, FINDEX, CURSOR_SCAN, nullptr, nullptr, 0, out);
  if (rc == 0) trace_statement(LOG_TRACE, "\nFind Statements: ", subject, arc, target, target_kind);
  return rc;
}

int result_next(result_set* rs) {
  if (!rs) return RESULT_END;
  if (!rs->cursor) return ERR_FAILED;
  return index_cursor_next(rs->cursor);
}

int result_value(const result_set* rs, term_value* out) {
  if (!rs) return RESULT_END;
  if (!rs->cursor) return ERR_FAILED;
  const index_cursor* c = rs->cursor;
  *out = c->value_type == TERM_INTEGER ? int_term(c->value_int) : text_term(c->value_text);
  return 0;
}

int result_length(const result_set* rs, int32_t* out) {
  if (!rs) return RESULT_END;
  if (!rs->cursor) return ERR_FAILED;
  *out = rs->cursor->value_len;
  return 0;
}

int result_type(const result_set* rs, int32_t* out) {
  if (!rs) return RESULT_END;
  if (!rs->cursor) return ERR_FAILED;
  *out = rs->cursor->value_type;
  return 0;
}

int result_subject(const result_set* rs, const char** out) {
  if (!rs) return RESULT_END;
  if (!rs->cursor || rs->cursor->kind != CURSOR_SCAN) return ERR_FAILED;
  *out = rs->cursor->key_left;
  return 0;
}

int result_arc(const result_set* rs, const char** out) {
  if (!rs) return RESULT_END;
  if (!rs->cursor || rs->cursor->kind != CURSOR_SCAN) return ERR_FAILED;
  *out = rs->cursor->key_right;
  return 0;
}

std::string_view result_text(const result_set* rs) {
  if (!rs || !rs->cursor || !rs->cursor->value_text) return {};
  const index_cursor* c = rs->cursor;
  if (c->value_type != TERM_RESOURCE && c->value_type != TERM_LITERAL) return {};
  return std::string_view(c->value_text, size_t(c->value_len));
}

int result_close(result_set* rs) {
  if (!rs) return 0;
  if (rs->cursor) index_cursor_close(rs->cursor);
  rs->cursor = nullptr;
  if (rs->key) key_buffer_release(rs->key);
  rs->key = nullptr;
  result_set_release(rs);
  return 0;
}
