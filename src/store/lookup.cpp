// The seven look-ups and the operations of the result sets they hand out.
#include <cstring>

#include "runtime/config.h"
#include "store/store_internal.h"

namespace {

// The arguments of a look-up; each reads the ones it takes.
struct lookup_args {
  // Null is allowed in the struct: the subject-based key builders answer it with no key, which
  // build_key reports as ERR_FAILED.
  const char* subject;
  const char* arc;
  // Look-ups that take no target pass 0 here and an empty target, which their key builder and
  // trace line leave unread.
  int target_kind;
  term_value target;
};

// A look-up's walk: where it walks, how its key is built, and its trace line.
struct lookup_row {
  // Together with kind this must be unique per row, since row_of finds a look-up again from these
  // two values alone.
  index_file file;
  cursor_kind kind;
  // The key in a new key buffer (nullptr when it cannot be built), or, with no buffer
  // (own_key false), the arc text itself, or no key at all.
  bool own_key;
  // nullptr in the rows with own_key false, so it may be called only after own_key has been
  // checked.
  key_buffer* (*key)(const lookup_args& a);
  void (*trace)(const lookup_args& a);
};

// Keeps a null pointer from reaching a %s conversion.
const char* shown(const char* text) { return text ? text : "(null)"; }

// The kind picks both the format and the member of target that is read. The arc is passed along
// even where the format has no place for it, as for trace_arcs_in.
void trace_target(const char* format_resource, const char* format_integer,
                  const char* format_literal, int kind, term_value target, const char* arc) {
  if (!log_enabled(LOG_TRACE)) return;
  if (kind == TERM_INTEGER)
    log_output(LOG_TRACE, format_integer, target.integer, shown(arc));
  else
    log_output(LOG_TRACE, kind == TERM_RESOURCE ? format_resource : format_literal,
               shown(target.text), shown(arc));
}

key_buffer* subject_key(const lookup_args& a) {
  return a.subject ? make_index_key(text_term(a.subject), TERM_RESOURCE, a.arc) : nullptr;
}
// Leaves a.arc out of the key; the table pairs this builder with a CURSOR_PREFIX walk, whereas
// subject_key goes with CURSOR_EXACT.
key_buffer* subject_prefix(const lookup_args& a) {
  return a.subject ? make_index_key(text_term(a.subject), TERM_RESOURCE, "") : nullptr;
}
key_buffer* target_key(const lookup_args& a) { return make_index_key(a.target, a.target_kind, a.arc); }
key_buffer* target_prefix(const lookup_args& a) { return make_index_key(a.target, a.target_kind, ""); }

void trace_targets(const lookup_args& a) {
  if (log_enabled(LOG_TRACE))
    log_output(LOG_TRACE, "\nGet Targets source=%s, arc=%s", shown(a.subject), shown(a.arc));
}
void trace_arcs_out(const lookup_args& a) {
  if (log_enabled(LOG_TRACE)) log_output(LOG_TRACE, "\nGet Arcs Out =%s", shown(a.subject));
}
void trace_arcs_in(const lookup_args& a) {
  trace_target("\nGet Arcs In = <%s>", "\nGet Arcs In = %i", "\nGet Arcs In = '%s'", a.target_kind,
               a.target, nullptr);
}
// The arc needs no shown() here: build_key has already refused a null arc for this row, and both
// callers trace only after it has succeeded.
void trace_arc_sources(const lookup_args& a) {
  if (log_enabled(LOG_TRACE)) log_output(LOG_TRACE, "\nGet Arc sources arc=%s", a.arc);
}
void trace_sources(const lookup_args& a) {
  trace_target("\nGet Sources target=<%s>, arc=%s", "\nGet Sources target=%i, arc=%s",
               "\nGet Sources target='%s', arc=%s", a.target_kind, a.target, a.arc);
}
void trace_statements(const lookup_args& a) {
  trace_statement(LOG_TRACE, "\nFind Statements: ", a.subject, a.arc, a.target, a.target_kind);
}

// The order must match the rows of kLookups, because open_lookup uses the name as an index.
enum lookup_name { TARGETS, ARCS_OUT, ARCS_IN, ARC_SOURCES, SOURCES, STATEMENTS };

// Indexed by lookup_name; (file, kind) tells the rows apart.
constexpr lookup_row kLookups[] = {
    {FINDEX, CURSOR_EXACT, true, subject_key, trace_targets},
    {FINDEX, CURSOR_PREFIX, true, subject_prefix, trace_arcs_out},
    {RINDEX, CURSOR_PREFIX, true, target_prefix, trace_arcs_in},
    {ARCINDEX, CURSOR_EXACT, false, nullptr, trace_arc_sources},
    {RINDEX, CURSOR_EXACT, true, target_key, trace_sources},
    {FINDEX, CURSOR_SCAN, false, nullptr, trace_statements},
};

// Lets result_reopen learn which look-up made a cursor without storing it: (FINDEX, CURSOR_PREFIX)
// gives the ARCS_OUT row, while (RINDEX, CURSOR_SCAN) matches no row and gives nullptr.
const lookup_row* row_of(const index_cursor* c) {
  for (const lookup_row& row : kLookups)
    if (row.file == c->file && row.kind == c->kind) return &row;
  return nullptr;
}

// The key of a look-up: 0 with *key (nullptr for none), *text and *len set, or
// ERR_FAILED when it cannot be built.
int build_key(const lookup_row& row, const lookup_args& a, key_buffer** key, const char** text,
              int32_t* len) {
  *key = nullptr;
  *text = nullptr;
  *len = 0;
  // The text points into the new buffer, so the caller must keep *key for as long as that text is
  // in use.
  if (row.own_key) {
    *key = row.key(a);
    if (!*key) return ERR_FAILED;
    *text = (*key)->data;
    *len = (*key)->length;
  } else if (row.kind == CURSOR_EXACT) {
    // Reached by the ARC_SOURCES row, whose key is the caller's own arc text; there is no buffer
    // to release.
    if (!a.arc) return ERR_FAILED;
    size_t n = strlen(a.arc);
    // Checked before the cast, so the length fits int32_t; an arc of exactly MAX_KEY_LENGTH bytes
    // still passes.
    if (n > size_t(MAX_KEY_LENGTH)) return ERR_FAILED;
    *text = a.arc;
    *len = int32_t(n);
  }
  // A CURSOR_SCAN row without a key arrives here with null text and length 0, which counts as
  // success.
  return 0;
}

// Opens the look-up's walk on the database's index and wraps it with its key in a
// result set; then writes its trace line, when traced. The key buffer goes back to the
// pool on every failure.
int open_lookup(const char* db_name, lookup_name name, const lookup_args& a, result_set** out,
                bool traced = true) {
  const lookup_row& row = kLookups[name];
  key_buffer* built = nullptr;
  const char* text = nullptr;
  int32_t len = 0;
  // The key comes before the database, so arguments that give no key yield ERR_FAILED even when
  // the database name is unknown too.
  if (int rc = build_key(row, a, &built, &text, &len)) return rc;
  // Owns the key buffer across the early returns below; for a row without its own key it holds
  // nullptr.
  key_buffer_holder held(built);
  database_handle* db = get_database(db_name);
  if (!db) return ERR_NO_DATABASE;
  index_cursor* cursor = nullptr;
  int rc = index_cursor_open(db, row.file, text, len, &cursor, row.kind);
  if (rc != 0) return rc;
  result_set* rs = result_set_alloc();
  if (!rs) {
    // Nothing owns the cursor until it is in a result set, so it is closed by hand here.
    index_cursor_close(cursor);
    return ERR_FAILED;
  }
  rs->cursor = cursor;
  // From here the result set owns the buffer and result_close gives it back. *out is written only
  // on this successful path.
  rs->key = held.release();
  *out = rs;
  if (traced) row.trace(a);
  return 0;
}

}  // namespace

// Walks the targets of subject and arc and compares each with the wanted one. Returns 1 on a
// match, 0 when the walk ends without one, or else the error code.
int has_assertion(const char* db_name, const char* subject, const char* arc, int target_kind,
                  term_value target) {
  result_set* raw = nullptr;
  int rc = open_lookup(db_name, TARGETS, lookup_args{subject, arc, 0, {}}, &raw, false);
  if (rc != 0) return rc;
  // Takes over the set, so the returns inside the loop need no close of their own.
  result_set_ptr rs(raw);
  trace_statement(LOG_TRACE, "\nHas Assertion ", subject, arc, target, target_kind);
  // A null text gets length 0 but still matches nothing, because the comparison below tests the
  // pointer as well.
  size_t want_len = target_kind == TERM_INTEGER || !target.text ? 0 : strlen(target.text);
  const index_cursor* c = rs->cursor;
  int step;
  while ((step = result_next(rs.get())) == 0) {
    // Kinds are compared first, so the integer 5 does not match a literal "5".
    if (c->value_type != target_kind) continue;
    if (target_kind == TERM_INTEGER) {
      if (c->value_int == target.integer) return 1;
    } else if (target.text && size_t(c->value_len) == want_len &&
               memcmp(c->value_text, target.text, want_len) == 0) {
      return 1;
    }
  }
  // Running out of entries means "not found"; another non-zero step is a failure and goes to the
  // caller unchanged.
  return step == RESULT_END ? 0 : step;
}

int get_targets(const char* db_name, const char* subject, const char* arc, result_set** out) {
  return open_lookup(db_name, TARGETS, lookup_args{subject, arc, 0, {}}, out);
}

int get_arcs_out(const char* db_name, const char* subject, result_set** out) {
  return open_lookup(db_name, ARCS_OUT, lookup_args{subject, nullptr, 0, {}}, out);
}

int get_arcs_in(const char* db_name, int target_kind, term_value target, result_set** out) {
  return open_lookup(db_name, ARCS_IN, lookup_args{nullptr, nullptr, target_kind, target}, out);
}

int get_arc_sources(const char* db_name, const char* arc, result_set** out) {
  return open_lookup(db_name, ARC_SOURCES, lookup_args{nullptr, arc, 0, {}}, out);
}

int get_sources(const char* db_name, int target_kind, term_value target, const char* arc,
                result_set** out) {
  return open_lookup(db_name, SOURCES, lookup_args{nullptr, arc, target_kind, target}, out);
}

// The walk is a scan without a key, so subject, arc and target do not narrow it; they only appear
// in the trace line.
int find_statements(const char* db_name, const char* subject, const char* arc, int target_kind,
                    term_value target, result_set** out) {
  return open_lookup(db_name, STATEMENTS, lookup_args{subject, arc, target_kind, target}, out);
}

// Moves an open result set to a new key on the same cursor. The look-up stays the one that opened
// the set, so only the arguments its key builder reads affect the walk.
int result_reopen(result_set* rs, const char* subject, const char* arc, int target_kind,
                  term_value target) {
  if (!rs || !rs->cursor) return ERR_FAILED;
  index_cursor* c = rs->cursor;
  const lookup_row* row = row_of(c);
  if (!row) return ERR_FAILED;
  const lookup_args a{subject, arc, target_kind, target};
  key_buffer* built = nullptr;
  const char* text = nullptr;
  int32_t len = 0;
  int rc = build_key(*row, a, &built, &text, &len);
  // Runs before the old key buffer is released, so the cursor is not moved while its former key
  // text is already back in the pool.
  if (rc == 0) rc = index_cursor_reopen(c, text, len);
  if (rs->key) key_buffer_release(rs->key);
  // nullptr if no key could be built; if only the reopening failed, the new buffer stays here
  // until result_close.
  rs->key = built;
  if (rc != 0) {
    index_cursor_close(c);
    // Marks the set as dead: later calls give ERR_FAILED and result_close does not close the
    // cursor twice. The caller must still close the set.
    rs->cursor = nullptr;
    return rc;
  }
  row->trace(a);
  return 0;
}

// A null set reads as one that has ended, while a set that lost its cursor in a failed reopen is
// an error. The accessors below make the same distinction.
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

// Works only on sets from find_statements, the one look-up with a CURSOR_SCAN cursor. The pointer
// handed out is the cursor's own key_left, not a copy.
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

// Folds every failure, and an integer value, into an empty view, so a caller who must tell these
// from a zero-length text needs result_type. The view borrows the cursor's text.
std::string_view result_text(const result_set* rs) {
  if (!rs || !rs->cursor || !rs->cursor->value_text) return {};
  const index_cursor* c = rs->cursor;
  if (c->value_type != TERM_RESOURCE && c->value_type != TERM_LITERAL) return {};
  return std::string_view(c->value_text, size_t(c->value_len));
}

// Accepts null and sets whose reopen failed. The cursor is closed before its key buffer goes back
// to the pool.
int result_close(result_set* rs) {
  if (!rs) return 0;
  if (rs->cursor) index_cursor_close(rs->cursor);
  rs->cursor = nullptr;
  if (rs->key) key_buffer_release(rs->key);
  rs->key = nullptr;
  result_set_release(rs);
  return 0;
}
