// Index records (keys and values of the three files), the write primitive, assert
// and unassert of a statement, the assertion counter and the statement trace.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/config.h"
#include "store/store_internal.h"

namespace {

// Relaxed ordering is enough here because the number stands alone: no other data is published
// through it.
std::atomic<uint32_t> assertions{0};
// Puts of the process; every thousandth logs its progress line.
std::atomic<uint64_t> put_total{0};

// Statements are traced before their parts are checked for null, and a null pointer given to %s is
// undefined behaviour, so text passes through here first.
const char* text_or_null(const char* text) { return text ? text : "(null)"; }

// Gives the byte length of a term, or -1 for a null text. For TERM_INTEGER it also writes the
// decimal form into digits, which the append functions then copy. For other kinds digits stays
// unset and must not be read. A 32-bit integer needs at most 11 characters and a terminator, so
// the callers' 16 bytes are enough.
int32_t text_length(term_value term, int kind, char* digits, size_t size) {
  if (kind == TERM_INTEGER) return snprintf(digits, size, "%i", term.integer);
  return term.text ? int32_t(strlen(term.text)) : -1;
}

// The DBT borrows the buffer's bytes, so the buffer must outlive every call that uses it. Berkeley
// DB wants unused DBT fields zeroed, hence the memset.
DBT dbt_of(const key_buffer* buffer) {
  DBT d;
  memset(&d, 0, sizeof d);
  d.data = buffer->data;
  d.size = uint32_t(buffer->length);
  return d;
}

// Whether a reverse or arc item names the subject of subject_value.
bool value_names_subject(const DBT& value, const key_buffer* subject_value) {
  std::string_view have = item_subject(static_cast<const char*>(value.data), value.size);
  std::string_view want = item_subject(subject_value->data, size_t(subject_value->length));
  // The data() tests tell a value with no newline (null view) from one whose subject is empty
  // (non-null view of length 0). Without them two malformed values would compare equal.
  return have.data() && want.data() && have == want;
}

}  // namespace

// Gives 1 if the key has an item, 0 if it has none, and otherwise the store code of the error.
// Passing the caller's transaction lets the lookup see removals made earlier in that same
// transaction.
int key_has_items(DB* handle, DB_TXN* txn, const key_buffer* key) {
  write_cursor cursor(handle, txn);
  if (cursor.error()) return store_code(cursor.error());
  DBT k = dbt_of(key), d;
  memset(&d, 0, sizeof d);
  d.flags = DB_DBT_PARTIAL;  // only whether there is one; no bytes copied
  int rc = cursor.get()->c_get(cursor.get(), &k, &d, DB_SET);
  if (rc == DB_NOTFOUND) return 0;
  if (rc != 0) {
    log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
    return store_code(rc);
  }
  return 1;
}

// Returns the part after the first newline, as a view into the caller's bytes. For "k\t0\nabc", 7
// bytes long, the newline is at offset 3, so the view starts at 4 and is 7 - 4 = 3 long. Later
// newlines belong to the subject.
std::string_view item_subject(const char* bytes, size_t size) {
  const char* lf = static_cast<const char*>(memchr(bytes, '\n', size));
  if (!lf) return std::string_view();
  return std::string_view(lf + 1, size - size_t(lf + 1 - bytes));
}

// The source id in an arc item is that of the statement that first gave the subject this arc. If
// target t1 is asserted under id 0 and t2 under id 5, the item holds 0. Removing t1 leaves it in
// place, and removing t2 afterwards looks for id 5, misses, and must find the item by subject
// alone.
int remove_arc_subject(DB* handle, DB_TXN* txn, const key_buffer* arc,
                       const key_buffer* subject_value) {
  write_cursor cursor(handle, txn);
  const char* action = "removal";
  if (cursor.error()) {
    log_output(LOG_ERROR, "Problems getting cursor during %s for key=%s, value=%s: %s\n", action,
               arc->data, subject_value->data, db_strerror(cursor.error()));
    return store_code(cursor.error());
  }
  DBT k = dbt_of(arc), d;
  memset(&d, 0, sizeof d);
  // Mostly the item was made under this statement's own source id; else walk.
  int rc = find_item(cursor.get(), k, dbt_of(subject_value));
  if (rc == DB_NOTFOUND) {
    // DB_SET puts the cursor on the arc's first item and DB_NEXT_DUP keeps the walk within that
    // arc. Running out of items gives DB_NOTFOUND, which is reported as no change.
    rc = cursor.get()->c_get(cursor.get(), &k, &d, DB_SET);
    while (rc == 0 && !value_names_subject(d, subject_value))
      rc = cursor.get()->c_get(cursor.get(), &k, &d, DB_NEXT_DUP);
  }
  if (rc == DB_NOTFOUND) return INDEX_NO_CHANGE;
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems getting cursor during %s for key=%s, value=%s: %s\n", action,
               arc->data, subject_value->data, db_strerror(rc));
    return store_code(rc);
  }
  // Deletes the item the cursor stands on, whichever of the two searches placed it there.
  rc = cursor.get()->c_del(cursor.get(), 0);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems removing key=%s, value=%s: %s\n", arc->data,
               subject_value->data, db_strerror(rc));
    return store_code(rc);
  }
  return INDEX_DONE;
}

void count_index_put() {
  // fetch_add returns the old count, so 1 is added to get this put's own number. Each number goes
  // to one thread, so a given thousand is logged once: put 2000 logs [2].
  uint64_t n = put_total.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % 1000 == 0) log_output(LOG_INFO, "[%i]", int(n / 1000));
}

// Looks for an exact match of key and whole value, source id included. On success the cursor is
// left on the item, which lets callers delete it with c_del.
int find_item(DBC* c, const DBT& key, const DBT& value) {
  DBT k = key, v = value;  // the library may point them at its own copies
  return c->c_get(c, &k, &v, DB_GET_BOTH);
}

uint32_t assertion_count() { return assertions.load(std::memory_order_relaxed); }
void count_assertion() { assertions.fetch_add(1, std::memory_order_relaxed); }
void uncount_assertions(uint32_t n) { assertions.fetch_sub(n, std::memory_order_relaxed); }
void count_assertions(uint32_t n) { assertions.fetch_add(n, std::memory_order_relaxed); }

namespace {

// Checked before a term is measured, since the kind decides whether its integer or its text is
// read.
bool storable_kind(int kind) {
  return kind == TERM_RESOURCE || kind == TERM_INTEGER || kind == TERM_LITERAL;
}

}  // namespace

// Appends term, '|', arc: "ab" and "c" give "ab|c". Every check comes before the first append, so
// a false return leaves out untouched. Existing content of out is kept and does not count towards
// the length limit.
bool append_index_key(std::string& out, term_value term, int kind, const char* arc) {
  if (!storable_kind(kind) || !arc) return false;
  char digits[16];
  int32_t term_len = text_length(term, kind, digits, sizeof digits);
  // This must precede the size check: -1 turned into size_t would wrap, and with an arc of 5 bytes
  // the sum would come to 5 and pass.
  if (term_len < 0) return false;
  size_t arc_len = strlen(arc);
  if (size_t(term_len) + arc_len + 1 > size_t(MAX_KEY_LENGTH)) return false;
  out.append(kind == TERM_INTEGER ? digits : term.text, size_t(term_len));
  out.push_back('|');
  out.append(arc, arc_len);
  return true;
}

// Appends a kind digit, a tab, the source id, a newline and the term. The 3 in the size check is
// the digit, tab and newline, so term "cat" with id "0" takes 3 + 1 + 3 = 7 bytes. item_subject
// relies on the first newline being the separator, so a source id must not contain one.
bool append_index_value(std::string& out, term_value term, int kind, const char* source_id) {
  if (!storable_kind(kind) || !source_id) return false;
  char digits[16];
  int32_t term_len = text_length(term, kind, digits, sizeof digits);
  if (term_len < 0) return false;
  size_t id_len = strlen(source_id);
  if (size_t(term_len) + id_len + 3 > size_t(MAX_VALUE_LENGTH)) return false;
  out.push_back(char('0' + kind));
  out.push_back('\t');
  out.append(source_id, id_len);
  out.push_back('\n');
  out.append(kind == TERM_INTEGER ? digits : term.text, size_t(term_len));
  return true;
}

namespace {

// A pooled buffer holding text; spare is how many bytes more than its length to ask for.
key_buffer* buffer_of(const std::string& text, int32_t spare) {
  key_buffer* buffer = key_buffer_get(int32_t(text.size()) + spare);
  if (!buffer) return nullptr;
  memcpy(buffer->data, text.data(), text.size());
  buffer->length = int32_t(text.size());
  return buffer;
}

// Scratch text reused by the two make functions. Being per thread it needs no lock, and it must be
// cleared before each use because the append functions add to what is there.
thread_local std::string record_text;

}  // namespace

key_buffer* make_index_key(term_value term, int kind, const char* arc) {
  record_text.clear();
  return append_index_key(record_text, term, kind, arc) ? buffer_of(record_text, 1) : nullptr;
}

key_buffer* make_index_value(term_value term, int kind, const char* source_id) {
  record_text.clear();
  return append_index_value(record_text, term, kind, source_id) ? buffer_of(record_text, 0)
                                                                : nullptr;
}

// Builds the records for all three files up front. A null argument, an unsuitable term or a failed
// buffer request leaves the matching buffer null, so built() must be checked before any of them is
// used.
statement_records::statement_records(const char* subject, const char* arc, term_value target,
                                     int kind, const char* source_id)
    : forward_key(nullptr),
      forward_value(nullptr),
      reverse_key(nullptr),
      subject_value(nullptr),
      arc_key(nullptr) {
  if (!subject || !arc) return;
  forward_key.buffer = make_index_key(text_term(subject), TERM_RESOURCE, arc);
  reverse_key.buffer = make_index_key(target, kind, arc);
  forward_value.buffer = make_index_value(target, kind, source_id);
  // One value serves two files: it is stored under the reverse key and also under the arc key.
  subject_value.buffer = make_index_value(text_term(subject), TERM_RESOURCE, source_id);
  // The arc key is the bare arc, without a separator. It needs no length check of its own, since
  // an arc over the limit already makes the forward key fail and built() false.
  arc_key.buffer = key_buffer_get(int32_t(strlen(arc)));
  if (!arc_key.buffer) return;
  arc_key.buffer->length = int32_t(strlen(arc));
  memcpy(arc_key.buffer->data, arc, size_t(arc_key.buffer->length));
}

bool statement_records::built() const {
  return forward_key.buffer && forward_value.buffer && reverse_key.buffer &&
         subject_value.buffer && arc_key.buffer;
}

// With remove set, deletes the exact item or reports INDEX_NO_CHANGE if there is none. Otherwise
// it adds the item; check makes it first look for an equal one and tell the caller, through
// INDEX_KEY_EXISTED, that the key already had other items. Without check an add does no search and
// gives INDEX_DONE.
int index_put_or_remove(DB* handle, DB_TXN* txn, const key_buffer* key, const key_buffer* value,
                        int remove, int check) {
  const char* action = remove ? "removal" : "addition";
  write_cursor cursor(handle, txn);
  if (cursor.error()) {
    log_output(LOG_ERROR, "Problems getting cursor during %s for key=%s, value=%s: %s\n", action,
               key->data, value->data, db_strerror(cursor.error()));
    return store_code(cursor.error());
  }
  DBC* c = cursor.get();
  DBT k = dbt_of(key), v = dbt_of(value);
  bool key_existed = false;
  if (remove || check) {
    int rc;
    if (remove) {
      rc = find_item(c, k, v);
    } else {
      // Whether the key has an item at all first: a new key holds no equal item, and
      // most keys a load adds are new, so their search ends there.
      DBT found_key = k, found;
      memset(&found, 0, sizeof found);
      found.flags = DB_DBT_PARTIAL;  // only whether the key has an item
      rc = c->c_get(c, &found_key, &found, DB_SET);
      key_existed = rc == 0;
      if (key_existed) rc = find_item(c, k, v);
    }
    if (rc != 0 && rc != DB_NOTFOUND) {
      log_output(LOG_ERROR, "Problems getting cursor during %s for key=%s, value=%s: %s\n",
                 action, key->data, value->data, db_strerror(rc));
      return store_code(rc);
    }
    bool equal = rc == 0;
    if (equal && remove) {
      // Relies on find_item having left the cursor on the matching item; no cursor call may come
      // between them.
      rc = c->c_del(c, 0);
      if (rc != 0) {
        log_output(LOG_ERROR, "Problems removing key=%s, value=%s: %s\n", key->data, value->data,
                   db_strerror(rc));
        return store_code(rc);
      }
      return INDEX_DONE;
    }
    if (equal) {
      log_output(LOG_WARNING, "\tAlready in database\n");
      return INDEX_NO_CHANGE;
    }
    if (remove) return INDEX_NO_CHANGE;
  }
  int rc = c->c_put(c, &k, &v, DB_KEYFIRST);
  count_index_put();
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems putting  for key=%s, value=%s: %s\n", key->data, value->data,
               db_strerror(rc));
    return store_code(rc);
  }
  if (log_enabled(LOG_TRACE)) log_output(LOG_TRACE, "\nAdded %s (key %s)\n", value->data, key->data);
  return check && key_existed ? INDEX_KEY_EXISTED : INDEX_DONE;
}

namespace {

// The items of one statement in the three files, in the transaction txn. The
// forward item goes first: whether the subject had a target for the arc already
// decides whether the arc index gets an item.
int write_statement_items(DB* const files[3], DB_TXN* txn, int op, const key_buffer* forward_key,
                          const key_buffer* forward_value, const key_buffer* reverse_key,
                          const key_buffer* subject_value, const key_buffer* arc_key) {
  if (op == UPDATE_ASSERT) {
    int rc = index_put_or_remove(files[FINDEX], txn, forward_key, forward_value, 0, 1);
    // INDEX_NO_CHANGE also returns here, so repeating a statement with the same source id adds
    // nothing to the reverse and arc files. Under another source id the value differs, and it is
    // stored as a further item.
    if (rc != INDEX_DONE && rc != INDEX_KEY_EXISTED) return rc;
    bool arc_listed = rc == INDEX_KEY_EXISTED;
    rc = index_put_or_remove(files[RINDEX], txn, reverse_key, subject_value, 0, 0);
    if (rc != INDEX_DONE || arc_listed) return rc;
    return index_put_or_remove(files[ARCINDEX], txn, arc_key, subject_value, 0, 0);
  }
  int rc = index_put_or_remove(files[FINDEX], txn, forward_key, forward_value, 1, 0);
  // If the forward item is not there, the other two files are left alone.
  if (rc != INDEX_DONE) return rc;
  rc = index_put_or_remove(files[RINDEX], txn, reverse_key, subject_value, 1, 0);
  if (rc != INDEX_DONE) return rc;
  // The arc index lists the subject while any target is left for the arc.
  rc = key_has_items(files[FINDEX], txn, forward_key);
  // A positive result means another target, or the same one under another source id, still uses
  // this subject and arc, so the arc item stays.
  if (rc != 0) return rc < 0 ? rc : INDEX_DONE;
  return remove_arc_subject(files[ARCINDEX], txn, arc_key, subject_value);
}

// update_triple_indexes, but a refused statement gives INDEX_REFUSED.
int update_indexes(const char* db_name, const char* subject, const char* arc, term_value target,
                   int kind, int op, const char* source_id) {
  // An unknown op ends with 0 before any record is built or database looked up.
  if (op != UPDATE_ASSERT && op != UPDATE_UNASSERT) return 0;
  statement_records r(subject, arc, target, kind, source_id);
  if (!r.built()) return INDEX_REFUSED;

  database_handle* db = get_database(db_name);
  if (!db) return ERR_NO_DATABASE;
  // Declared before the transaction so that it is destroyed after it: note_write runs once the
  // transaction object is gone, and on every return from here on, failures included.
  struct write_note {
    database_handle* db;
    ~write_note() { note_write(db); }
  } note{db};
  statement_transaction txn(db);
  if (txn.error()) return txn.error();
  return txn.finish(write_statement_items(db->files, txn.get(), op, r.forward_key.buffer,
                                          r.forward_value.buffer, r.reverse_key.buffer,
                                          r.subject_value.buffer, r.arc_key.buffer));
}

}  // namespace

int update_triple_indexes(const char* db_name, const char* subject, const char* arc,
                          term_value target, int kind, int op, const char* source_id) {
  int rc = update_indexes(db_name, subject, arc, target, kind, op, source_id);
  return rc == INDEX_REFUSED ? ERR_FAILED : rc;
}

// Unlike update_triple_indexes it passes INDEX_REFUSED through, so callers must translate it.
// Duplicates, missing items and errors leave the counter as it was.
int update_and_count(const char* db_name, const char* subject, const char* arc, term_value target,
                     int kind, int op, const char* source_id) {
  trace_statement(LOG_TRACE, op == UPDATE_ASSERT ? "\nAsserting:" : "\nUnasserting:", subject, arc,
                  target, kind);
  int rc = update_indexes(db_name, subject, arc, target, kind, op, source_id);
  if (rc == INDEX_DONE) count_assertion();
  return rc;
}

void trace_statement(uint32_t mask, const char* label, const char* subject, const char* arc,
                     term_value target, int kind) {
  // Tested first so that a disabled trace costs no formatting. The statement is written by two
  // calls, the second closing the bracket.
  if (!log_enabled(mask)) return;
  log_output(mask, "%s (<%s> <%s> ", text_or_null(label), text_or_null(subject), text_or_null(arc));
  switch (kind) {
    case TERM_RESOURCE:
      log_output(mask, "<%s>)", text_or_null(target.text));
      break;
    case TERM_LITERAL:
      log_output(mask, "'%s')", text_or_null(target.text));
      break;
    case TERM_INTEGER:
      log_output(mask, "%i)", target.integer);
      break;
    // Reachable, because tracing happens before an unsuitable kind is refused.
    default:
      log_output(mask, "UNKNOWN_TYPE)");
  }
}

int assert_triple(const char* db_name, const char* subject, const char* arc, term_value target,
                  int kind) {
  int rc = update_and_count(db_name, subject, arc, target, kind, UPDATE_ASSERT, "0");
  // INDEX_REFUSED is translated before the sign test so that the internal code does not reach the
  // caller. Other negative codes pass through, and the rest become 0.
  return rc == INDEX_REFUSED ? ERR_FAILED : rc < 0 ? rc : 0;
}

int unassert_triple(const char* db_name, const char* subject, const char* arc, term_value target,
                    int kind) {
  int rc = update_and_count(db_name, subject, arc, target, kind, UPDATE_UNASSERT, "0");
  return rc == INDEX_REFUSED ? ERR_FAILED : rc < 0 ? rc : 0;
}

int update_batch(const char* db_name, batch_statement* items, size_t n, int op,
                 const char* source_id) {
  if (op != UPDATE_ASSERT && op != UPDATE_UNASSERT) {
    for (size_t i = 0; i < n; i++) items[i].result = 0;
    return 0;
  }
  bool asserting = op == UPDATE_ASSERT;
  // The whole batch is traced before the database is looked up, so the trace shows statements that
  // were asked for, even if none gets stored.
  for (size_t i = 0; i < n; i++) {
    const batch_statement& st = items[i];
    trace_statement(LOG_TRACE, asserting ? "\nAsserting:" : "\nUnasserting:", st.subject, st.arc,
                    st.target, st.kind);
  }
  database_handle* db = get_database(db_name);
  int rc = !db        ? ERR_NO_DATABASE
           : asserting ? assert_batch(db, items, n, source_id)
                       : unassert_batch(db, items, n, source_id);
  // A failure of the batch as a whole overwrites the result of every item, so no item keeps an
  // outcome of its own.
  if (rc != 0)
    for (size_t i = 0; i < n; i++) items[i].result = rc;
  return rc;
}
