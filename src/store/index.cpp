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

std::atomic<uint32_t> assertions{0};
// Puts of the process; every thousandth logs its progress line.
std::atomic<uint64_t> puts{0};

const char* text_or_null(const char* text) { return text ? text : "(null)"; }

int32_t text_length(term_value term, int kind, char* digits, size_t size) {
  if (kind == TERM_INTEGER) return snprintf(digits, size, "%i", term.integer);
  return term.text ? int32_t(strlen(term.text)) : -1;
}

// Cursor of one write, in the statement's transaction; closed on every path.
class write_cursor {
 public:
  write_cursor(DB* db, DB_TXN* txn) { rc_ = db->cursor(db, txn, &c_, 0); }
  write_cursor(const write_cursor&) = delete;
  write_cursor& operator=(const write_cursor&) = delete;
  ~write_cursor() {
    if (c_) c_->close(c_);
  }
  DBC* get() const { return c_; }
  int error() const { return rc_; }
  // Hands the open cursor over to the caller, who closes it.
  DBC* release() {
    DBC* c = c_;
    c_ = nullptr;
    return c;
  }

 private:
  DBC* c_ = nullptr;
  int rc_ = 0;
};

void count_put() {
  uint64_t n = puts.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % 1000 == 0) log_output(LOG_INFO, "[%i]", int(n / 1000));
}

DBT dbt_of(const key_buffer* buffer) {
  DBT d;
  memset(&d, 0, sizeof d);
  d.data = buffer->data;
  d.size = uint32_t(buffer->length);
  return d;
}

// Positions the cursor on the first item of the key equal to the value: the library
// looks through the key's items itself, without handing each one out. 0, DB_NOTFOUND,
// or the library's code.
int find_item(DBC* c, const DBT& key, const DBT& value) {
  DBT k = key, v = value;  // the library may point them at its own copies
  return c->c_get(c, &k, &v, DB_GET_BOTH);
}

// The subject text of a reverse or arc value: everything after its first line feed.
bool value_names_subject(const DBT& value, const key_buffer* subject_value) {
  const char* bytes = static_cast<const char*>(value.data);
  const char* lf = static_cast<const char*>(memchr(bytes, '\n', value.size));
  const char* want_lf = static_cast<const char*>(memchr(subject_value->data, '\n', size_t(subject_value->length)));
  if (!lf || !want_lf) return false;
  size_t have = value.size - size_t(lf + 1 - bytes);
  size_t want = size_t(subject_value->length) - size_t(want_lf + 1 - subject_value->data);
  return have == want && memcmp(lf + 1, want_lf + 1, have) == 0;
}

// Whether the forward index still holds any item under key.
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

// Items a run's cursor looks at past the one it removed last before the search starts
// afresh: those between are the items of subjects that stay.
constexpr int kRunLookahead = 16;
// Arcs a run keeps a cursor for; a run meets about as many arcs as its subjects have.
constexpr size_t kRunCursors = 64;

}  // namespace

struct removal_run::state {
  struct slot {
    DB* handle;
    std::string arc;
    DBC* cursor;
  };
  std::vector<slot> slots;

  slot* find(DB* handle, const key_buffer* arc) {
    std::string_view want(arc->data, size_t(arc->length));
    for (slot& s : slots)
      if (s.handle == handle && s.arc == want) return &s;
    return nullptr;
  }
  // Keeps the cursor, positioned on the item it removed, for the arc; takes it over.
  void keep(DB* handle, const key_buffer* arc, DBC* cursor) {
    if (slot* s = find(handle, arc)) {
      s->cursor->c_close(s->cursor);
      s->cursor = cursor;
      return;
    }
    if (slots.size() == kRunCursors) {
      slots.front().cursor->c_close(slots.front().cursor);
      slots.erase(slots.begin());
    }
    try {
      slots.push_back(slot{handle, std::string(arc->data, size_t(arc->length)), cursor});
    } catch (const std::bad_alloc&) {
      cursor->c_close(cursor);
    }
  }
};

removal_run::~removal_run() {
  if (!state_) return;
  for (state::slot& s : state_->slots) s.cursor->c_close(s.cursor);
  delete state_;
}

removal_run::state* removal_run::get() {
  if (!state_) state_ = new (std::nothrow) state();
  return state_;
}

namespace {

// Looks for the subject's item in the few items after the run's last removal on the
// arc, and removes it. INDEX_DONE, or INDEX_NO_CHANGE when it is not among them.
int remove_near_last(removal_run::state* run, DB* handle, const key_buffer* arc,
                     const key_buffer* subject_value) {
  removal_run::state::slot* s = run->find(handle, arc);
  if (!s) return INDEX_NO_CHANGE;
  DBC* c = s->cursor;
  for (int i = 0; i < kRunLookahead; i++) {
    DBT k, d;
    memset(&k, 0, sizeof k);
    memset(&d, 0, sizeof d);
    if (c->c_get(c, &k, &d, DB_NEXT_DUP) != 0) break;  // the search afresh tells
    if (!value_names_subject(d, subject_value)) continue;
    int rc = c->c_del(c, 0);
    if (rc != 0) {
      log_output(LOG_ERROR, "Problems removing key=%s, value=%s: %s\n", arc->data,
                 subject_value->data, db_strerror(rc));
      return store_code(rc);
    }
    return INDEX_DONE;
  }
  return INDEX_NO_CHANGE;
}

// Removes the arc item that lists the subject of subject_value, whatever its source id.
int remove_arc_subject(DB* handle, DB_TXN* txn, const key_buffer* arc,
                       const key_buffer* subject_value, removal_run::state* run) {
  if (run) {
    int rc = remove_near_last(run, handle, arc, subject_value);
    if (rc != INDEX_NO_CHANGE) return rc;
  }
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
  rc = cursor.get()->c_del(cursor.get(), 0);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems removing key=%s, value=%s: %s\n", arc->data,
               subject_value->data, db_strerror(rc));
    return store_code(rc);
  }
  if (run) run->keep(handle, arc, cursor.release());
  return INDEX_DONE;
}

}  // namespace

uint32_t assertion_count() { return assertions.load(std::memory_order_relaxed); }
void count_assertion() { assertions.fetch_add(1, std::memory_order_relaxed); }
void uncount_assertions(uint32_t n) { assertions.fetch_sub(n, std::memory_order_relaxed); }

namespace {

bool storable_kind(int kind) {
  return kind == TERM_RESOURCE || kind == TERM_INTEGER || kind == TERM_LITERAL;
}

// Appends term, '|', arc to out; false, out unchanged, for another kind or a key over
// the limit.
bool append_index_key(std::string& out, term_value term, int kind, const char* arc) {
  if (!storable_kind(kind) || !arc) return false;
  char digits[16];
  int32_t term_len = text_length(term, kind, digits, sizeof digits);
  if (term_len < 0) return false;
  size_t arc_len = strlen(arc);
  if (size_t(term_len) + arc_len + 1 > size_t(MAX_KEY_LENGTH)) return false;
  out.append(kind == TERM_INTEGER ? digits : term.text, size_t(term_len));
  out.push_back('|');
  out.append(arc, arc_len);
  return true;
}

// Appends the kind digit, '\t', source id, '\n', term to out; false, out unchanged,
// for another kind or a value over the limit.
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

// A pooled buffer holding text; spare is how many bytes more than its length to ask for.
key_buffer* buffer_of(const std::string& text, int32_t spare) {
  key_buffer* buffer = key_buffer_get(int32_t(text.size()) + spare);
  if (!buffer) return nullptr;
  memcpy(buffer->data, text.data(), text.size());
  buffer->length = int32_t(text.size());
  return buffer;
}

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
  count_put();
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
                          const key_buffer* subject_value, const key_buffer* arc_key,
                          removal_run::state* run) {
  if (op == UPDATE_ASSERT) {
    int rc = index_put_or_remove(files[FINDEX], txn, forward_key, forward_value, 0, 1);
    if (rc != INDEX_DONE && rc != INDEX_KEY_EXISTED) return rc;
    bool arc_listed = rc == INDEX_KEY_EXISTED;
    rc = index_put_or_remove(files[RINDEX], txn, reverse_key, subject_value, 0, 0);
    if (rc != INDEX_DONE || arc_listed) return rc;
    return index_put_or_remove(files[ARCINDEX], txn, arc_key, subject_value, 0, 0);
  }
  int rc = index_put_or_remove(files[FINDEX], txn, forward_key, forward_value, 1, 0);
  if (rc != INDEX_DONE) return rc;
  rc = index_put_or_remove(files[RINDEX], txn, reverse_key, subject_value, 1, 0);
  if (rc != INDEX_DONE) return rc;
  // The arc index lists the subject while any target is left for the arc.
  rc = key_has_items(files[FINDEX], txn, forward_key);
  if (rc != 0) return rc < 0 ? rc : INDEX_DONE;
  return remove_arc_subject(files[ARCINDEX], txn, arc_key, subject_value, run);
}

// update_triple_indexes, but a refused statement gives INDEX_REFUSED.
int update_indexes(const char* db_name, const char* subject, const char* arc, term_value target,
                   int kind, int op, const char* source_id, removal_run* run) {
  if (op != UPDATE_ASSERT && op != UPDATE_UNASSERT) return 0;
  if (!subject || !arc) return INDEX_REFUSED;
  key_buffer_holder forward_key(make_index_key(text_term(subject), TERM_RESOURCE, arc));
  key_buffer_holder reverse_key(make_index_key(target, kind, arc));
  key_buffer_holder forward_value(make_index_value(target, kind, source_id));
  key_buffer_holder subject_value(make_index_value(text_term(subject), TERM_RESOURCE, source_id));
  key_buffer_holder arc_key(key_buffer_get(int32_t(strlen(arc))));
  if (!forward_key.buffer || !reverse_key.buffer || !forward_value.buffer ||
      !subject_value.buffer || !arc_key.buffer)
    return INDEX_REFUSED;
  arc_key.buffer->length = int32_t(strlen(arc));
  memcpy(arc_key.buffer->data, arc, size_t(arc_key.buffer->length));

  database_handle* db = get_database(db_name);
  if (!db) return ERR_NO_DATABASE;
  struct write_note {
    database_handle* db;
    ~write_note() { note_write(db); }
  } note{db};
  statement_transaction txn(db);
  if (txn.error()) return txn.error();
  return txn.finish(write_statement_items(db->files, txn.get(), op, forward_key.buffer,
                                          forward_value.buffer, reverse_key.buffer,
                                          subject_value.buffer, arc_key.buffer,
                                          run ? run->get() : nullptr));
}

}  // namespace

int update_triple_indexes(const char* db_name, const char* subject, const char* arc,
                          term_value target, int kind, int op, const char* source_id) {
  int rc = update_indexes(db_name, subject, arc, target, kind, op, source_id, nullptr);
  return rc == INDEX_REFUSED ? ERR_FAILED : rc;
}

int update_and_count(const char* db_name, const char* subject, const char* arc, term_value target,
                     int kind, int op, const char* source_id, removal_run* run) {
  trace_statement(LOG_TRACE, op == UPDATE_ASSERT ? "\nAsserting:" : "\nUnasserting:", subject, arc,
                  target, kind);
  int rc = update_indexes(db_name, subject, arc, target, kind, op, source_id, run);
  if (rc == INDEX_DONE) count_assertion();
  return rc;
}

void trace_statement(uint32_t mask, const char* label, const char* subject, const char* arc,
                     term_value target, int kind) {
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
    default:
      log_output(mask, "UNKNOWN_TYPE)");
  }
}

int assert_triple(const char* db_name, const char* subject, const char* arc, term_value target,
                  int kind) {
  int rc = update_and_count(db_name, subject, arc, target, kind, UPDATE_ASSERT, "0");
  return rc == INDEX_REFUSED ? ERR_FAILED : rc < 0 ? rc : 0;
}

int unassert_triple(const char* db_name, const char* subject, const char* arc, term_value target,
                    int kind) {
  int rc = update_and_count(db_name, subject, arc, target, kind, UPDATE_UNASSERT, "0");
  return rc == INDEX_REFUSED ? ERR_FAILED : rc < 0 ? rc : 0;
}

namespace {

// The records of one statement of a batch, as ranges of the batch's bytes.
enum batch_record { FORWARD_KEY, FORWARD_VALUE, REVERSE_KEY, SUBJECT_VALUE, ARC_KEY, RECORDS };

struct batch_entry {
  uint32_t offset[RECORDS];
  uint32_t length[RECORDS];
  bool stored;         // its records could be built
  bool is_new;         // not in the forward index before
  bool first_for_arc;  // the subject had no target for the arc before
};

struct batch_work {
  std::string bytes;
  std::vector<batch_entry> entries;

  std::string_view record(uint32_t i, batch_record r) const {
    return std::string_view(bytes).substr(entries[i].offset[r], entries[i].length[r]);
  }
  DBT dbt(uint32_t i, batch_record r) const {
    DBT d;
    memset(&d, 0, sizeof d);
    d.data = const_cast<char*>(bytes.data()) + entries[i].offset[r];
    d.size = entries[i].length[r];
    return d;
  }
  // The statements of which, sorted by the record r; a stable sort keeps the order
  // of equal keys, so the items of one key are written in the batch's order.
  std::vector<uint32_t> sorted_by(batch_record r, bool (*which)(const batch_entry&)) const {
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < entries.size(); i++)
      if (which(entries[i])) list.push_back(i);
    std::stable_sort(list.begin(), list.end(),
                     [&](uint32_t a, uint32_t b) { return record(a, r) < record(b, r); });
    return list;
  }
};

bool added(const batch_entry& e) { return e.is_new; }
bool first_of_arc(const batch_entry& e) { return e.first_for_arc; }

// Builds the five records of every statement; one over the limits gets INDEX_REFUSED.
// False when the batch's bytes outgrow its 32-bit offsets.
bool build_records(batch_statement* items, size_t n, const char* source_id, batch_work* work) {
  std::string& b = work->bytes;
  work->entries.resize(n);
  for (size_t i = 0; i < n; i++) {
    batch_statement& st = items[i];
    size_t start[RECORDS + 1];
    start[FORWARD_KEY] = b.size();
    bool ok = st.subject && st.arc &&
              append_index_key(b, text_term(st.subject), TERM_RESOURCE, st.arc);
    start[FORWARD_VALUE] = b.size();
    ok = ok && append_index_value(b, st.target, st.kind, source_id);
    start[REVERSE_KEY] = b.size();
    ok = ok && append_index_key(b, st.target, st.kind, st.arc);
    start[SUBJECT_VALUE] = b.size();
    ok = ok && append_index_value(b, text_term(st.subject), TERM_RESOURCE, source_id);
    start[ARC_KEY] = b.size();
    if (ok) b.append(st.arc);
    start[RECORDS] = b.size();
    if (b.size() > UINT32_MAX) return false;
    batch_entry& e = work->entries[i];
    e = batch_entry{};
    e.stored = ok;
    st.result = ok ? INDEX_NO_CHANGE : INDEX_REFUSED;
    if (!ok) {
      b.resize(start[FORWARD_KEY]);
      continue;
    }
    for (int r = 0; r < RECORDS; r++) {
      e.offset[r] = uint32_t(start[r]);
      e.length[r] = uint32_t(start[r + 1] - start[r]);
    }
  }
  return true;
}

// How far the forward writer has decided, for the writers of the other two files,
// which follow it through the same order: the statements before done() are decided.
class decision_progress {
 public:
  // Everything before position `decided` is decided.
  void advance(size_t decided) {
    done_.store(decided, std::memory_order_release);
    done_.notify_all();
  }
  // Deciding failed: the followers write nothing more.
  void stop() {
    failed_.store(true, std::memory_order_relaxed);
    advance(SIZE_MAX);
  }
  // Waits until the statement at position p is decided; false when deciding failed.
  bool wait_for(size_t p) {
    size_t seen;
    while ((seen = done_.load(std::memory_order_acquire)) <= p)
      done_.wait(seen, std::memory_order_acquire);
    return !failed_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<size_t> done_{0};
  std::atomic<bool> failed_{false};
};

// Statements decided between two reports to the followers.
constexpr size_t kDecisionStep = 64;

// What a batch found and added under one forward key.
struct key_state {
  bool stored;  // the forward index held the key before the batch
  bool added;   // the batch added an item under it
};

// A statement's forward key and value, to tell the batch's own repeats.
struct item_hash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& item) const {
    std::hash<std::string_view> h;
    return h(item.first) * 31 + h(item.second);
  }
};

// Decides, in the forward index and in the batch's order, which statements are new
// and which are their subject's first target for the arc, as writing them one by one
// would; writes nothing. progress hears of each run of decided statements.
int decide_new(DB* forward, DB_TXN* txn, batch_work* work, decision_progress* progress) {
  write_cursor cursor(forward, txn);
  if (cursor.error()) return store_code(cursor.error());
  DBC* c = cursor.get();
  std::unordered_map<std::string_view, key_state> keys;
  std::unordered_set<std::pair<std::string_view, std::string_view>, item_hash> added;
  size_t n = work->entries.size();
  keys.reserve(n);
  added.reserve(n);
  for (uint32_t i = 0; i < n; i++) {
    if (i % kDecisionStep == 0) progress->advance(i);
    batch_entry& e = work->entries[i];
    if (!e.stored) continue;
    std::string_view key = work->record(i, FORWARD_KEY);
    auto [state, first] = keys.try_emplace(key, key_state{false, false});
    if (first) {
      DBT k = work->dbt(i, FORWARD_KEY), found;
      memset(&found, 0, sizeof found);
      found.flags = DB_DBT_PARTIAL;
      int rc = c->c_get(c, &k, &found, DB_SET);
      if (rc != 0 && rc != DB_NOTFOUND) {
        log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
        return store_code(rc);
      }
      state->second.stored = rc == 0;
    }
    std::pair<std::string_view, std::string_view> item{key, work->record(i, FORWARD_VALUE)};
    bool equal = added.count(item) != 0;
    if (!equal && state->second.stored) {
      int rc = find_item(c, work->dbt(i, FORWARD_KEY), work->dbt(i, FORWARD_VALUE));
      if (rc != 0 && rc != DB_NOTFOUND) {
        log_output(LOG_ERROR, "Problems getting cursor during addition for key=%s: %s\n",
                   std::string(key).c_str(), db_strerror(rc));
        return store_code(rc);
      }
      equal = rc == 0;
    }
    if (equal) {
      log_output(LOG_WARNING, "\tAlready in database\n");
      continue;
    }
    e.is_new = true;
    e.first_for_arc = !state->second.stored && !state->second.added;
    state->second.added = true;
    added.insert(item);
  }
  return 0;
}

// The writer of one index file: it follows the decisions through the batch's forward
// order and puts, key first, the item of each statement that `which` picks.
struct file_writer {
  DB* file;
  DB_TXN* txn;
  bool (*which)(const batch_entry&);
  batch_record key, value;
  int rc = 0;

  void run(const batch_work& work, const std::vector<uint32_t>& order,
           decision_progress* progress) {
    try {
      rc = put_items(work, order, progress);
    } catch (const std::bad_alloc&) {
      rc = ERR_FAILED;
    }
  }

  int put_items(const batch_work& work, const std::vector<uint32_t>& order,
                decision_progress* progress) {
    write_cursor cursor(file, txn);
    if (cursor.error()) return store_code(cursor.error());
    for (size_t p = 0; p < order.size(); p++) {
      if (!progress->wait_for(p)) return 0;  // the decision's failure is the batch's
      uint32_t i = order[p];
      if (!which(work.entries[i])) continue;
      DBT k = work.dbt(i, key), v = work.dbt(i, value);
      int put = cursor.get()->c_put(cursor.get(), &k, &v, DB_KEYFIRST);
      count_put();
      if (put != 0) {
        log_output(LOG_ERROR, "Problems putting  for key=%s, value=%s: %s\n",
                   std::string(work.record(i, key)).c_str(),
                   std::string(work.record(i, value)).c_str(), db_strerror(put));
        return store_code(put);
      }
      if (log_enabled(LOG_TRACE))
        log_output(LOG_TRACE, "\nAdded %s (key %s)\n", std::string(work.record(i, value)).c_str(),
                   std::string(work.record(i, key)).c_str());
    }
    return 0;
  }
};

// Decides and writes the batch's items of the three files side by side: the reverse
// and arc writers on threads of their own, each right behind the decisions in the
// batch's order, the forward writer on the calling thread once they are made, in the
// order of its keys (a stable sort keeps the batch's order among the items of one
// key, so they stay newest first). A writer whose thread cannot start writes after
// the forward one.
int write_side_by_side(database_handle* db, const batch_transactions& txns, batch_work* work) {
  std::vector<uint32_t> in_batch_order(work->entries.size());
  for (uint32_t i = 0; i < in_batch_order.size(); i++) in_batch_order[i] = i;
  decision_progress progress;
  file_writer writers[3] = {
      {db->files[FINDEX], txns.get(FINDEX), added, FORWARD_KEY, FORWARD_VALUE},
      {db->files[RINDEX], txns.get(RINDEX), added, REVERSE_KEY, SUBJECT_VALUE},
      {db->files[ARCINDEX], txns.get(ARCINDEX), first_of_arc, ARC_KEY, SUBJECT_VALUE},
  };
  std::thread side[2];
  for (int i = 0; i < 2; i++) {
    file_writer* w = &writers[i + 1];
    try {
      side[i] = std::thread(
          [w, work, &in_batch_order, &progress] { w->run(*work, in_batch_order, &progress); });
    } catch (const std::system_error&) {
      // Written below, after the forward items.
    }
  }
  int rc;
  try {
    rc = decide_new(db->files[FINDEX], txns.get(FINDEX), work, &progress);
  } catch (const std::bad_alloc&) {
    rc = ERR_FAILED;
  }
  if (rc == 0)
    progress.advance(SIZE_MAX);
  else
    progress.stop();
  if (rc == 0) writers[FINDEX].run(*work, work->sorted_by(FORWARD_KEY, added), &progress);
  for (int i = 0; i < 2; i++) {
    if (side[i].joinable())
      side[i].join();
    else
      writers[i + 1].run(*work, in_batch_order, &progress);
  }
  if (rc != 0) return rc;
  for (const file_writer& w : writers)
    if (w.rc != 0) return w.rc;
  return 0;
}

// Asserts the batch in db under the calling thread's exclusive guard. 0, or the first
// failure (the guard's transactions then abort).
int assert_batch(database_handle* db, batch_statement* items, size_t n, const char* source_id) {
  batch_transactions txns(db);
  if (txns.error()) return txns.error();
  bool wrote[3] = {false, false, false};
  batch_work work;
  int rc;
  try {
    rc = build_records(items, n, source_id, &work) ? 0 : ERR_FAILED;
    if (rc == 0) rc = write_side_by_side(db, txns, &work);
    for (const batch_entry& e : work.entries) {
      wrote[FINDEX] |= e.is_new;
      wrote[RINDEX] |= e.is_new;
      wrote[ARCINDEX] |= e.first_for_arc;
    }
    if (wrote[FINDEX]) note_write(db);
  } catch (const std::bad_alloc&) {
    rc = ERR_FAILED;
  }
  if (txns.finish(rc, wrote) < 0) return rc;
  uint32_t stored = 0;
  for (size_t i = 0; i < n; i++) {
    if (!work.entries[i].is_new) continue;
    items[i].result = INDEX_DONE;
    stored++;
  }
  assertions.fetch_add(stored, std::memory_order_relaxed);
  return 0;
}

}  // namespace

int update_batch(const char* db_name, batch_statement* items, size_t n, int op,
                 const char* source_id) {
  int rc = 0;
  size_t done = 0;
  if (op == UPDATE_ASSERT) {
    for (size_t i = 0; i < n; i++) {
      const batch_statement& st = items[i];
      trace_statement(LOG_TRACE, "\nAsserting:", st.subject, st.arc, st.target, st.kind);
    }
    database_handle* db = get_database(db_name);
    rc = db ? assert_batch(db, items, n, source_id) : ERR_NO_DATABASE;
    if (rc == 0) done = n;
  } else {
    for (; done < n && rc >= 0; done++) {
      batch_statement& st = items[done];
      st.result = update_and_count(db_name, st.subject, st.arc, st.target, st.kind, op, source_id);
      if (st.result < 0) rc = st.result;
    }
  }
  for (size_t i = done; i < n; i++) items[i].result = rc;
  return rc;
}
