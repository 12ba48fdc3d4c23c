// The removals of a delete with `where`: items removed where a walk stands, and
// reverse and arc items gathered by key and removed in one pass over each key.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/config.h"
#include "store/store_internal.h"

namespace {

// Bytes the removals put off may take, with a share for the maps that hold them,
// before they are all made at once.
constexpr size_t kPutOffBytes = size_t{32} << 20;
constexpr size_t kPutOffOverhead = 96;

struct text_hash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// What waits for removal under one key, with how many times each: reverse items by
// their bytes, arc items by the subject they name.
using waiting_items = std::unordered_map<std::string, int, text_hash, std::equal_to<>>;
using waiting_keys = std::unordered_map<std::string, waiting_items, text_hash, std::equal_to<>>;

std::string_view text_of(const key_buffer* b) { return std::string_view(b->data, size_t(b->length)); }

// The key of a walk's current item: an exact walk's own, or a full scan's, whose '|'
// the split overwrote.
bool walk_key_is(const index_cursor* c, std::string_view key) {
  if (c->key.size != key.size()) return false;
  const char* bytes = static_cast<const char*>(c->key.data);
  if (c->kind != CURSOR_SCAN) return memcmp(bytes, key.data(), key.size()) == 0;
  if (!c->key_left || c->key_right == c->key_left + c->key.size) return false;  // no '|'
  size_t bar = size_t(c->key_right - c->key_left) - 1;
  if (key[bar] != '|') return false;
  return memcmp(bytes, key.data(), bar) == 0 &&
         memcmp(bytes + bar + 1, key.data() + bar + 1, key.size() - bar - 1) == 0;
}

std::string_view walk_item(const index_cursor* c) {
  const cursor_buffer& b = c->kind == CURSOR_SCAN ? c->buf_b : c->buf_a;
  return std::string_view(b.bytes, c->data.size);
}

// The thread's walk on the file of db that stands on an item under key which `is`
// accepts, or nullptr.
index_cursor* walk_standing_on(database_handle* db, index_file which, std::string_view key,
                               bool (*is)(std::string_view item, std::string_view want),
                               std::string_view want) {
  for (index_cursor* c = guarded_walks(); c; c = c->walk_next)
    if (c->owner == db && c->file == which && c->standing && c->kind != CURSOR_PREFIX &&
        walk_key_is(c, key) && is(walk_item(c), want))
      return c;
  return nullptr;
}

// Whether a walk of the thread that has not ended may still meet an item under key.
bool walk_may_meet(database_handle* db, index_file which, std::string_view key) {
  for (index_cursor* c = guarded_walks(); c; c = c->walk_next) {
    if (c->owner != db || c->file != which || c->ended) continue;
    if (c->kind != CURSOR_EXACT) return true;
    if (c->key.size == key.size() && memcmp(c->key.data, key.data(), key.size()) == 0) return true;
  }
  return false;
}

bool same_item(std::string_view item, std::string_view want) { return item == want; }
bool names_subject(std::string_view item, std::string_view subject) {
  std::string_view have = item_subject(item.data(), item.size());
  return have.data() && have == subject;
}

// Removes the walk's current item through its own cursor. INDEX_DONE, INDEX_NO_CHANGE
// when another walk standing on the same item removed it first, or a negative code.
int remove_at(index_cursor* c) {
  c->standing = false;
  int rc = c->dbc->c_del(c->dbc, 0);
  if (rc == DB_KEYEMPTY) return INDEX_NO_CHANGE;
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems removing key=%.*s: %s\n", int(c->key.size),
               static_cast<const char*>(c->key.data), db_strerror(rc));
    return store_code(rc);
  }
  return INDEX_DONE;
}

}  // namespace

struct removal_group::state {
  database_handle* db;
  waiting_keys waiting[2];  // the reverse and the arc index
  size_t bytes = 0;
  state* outer;  // the thread's group before this one

  void put_off(index_file which, std::string_view key, std::string_view item) {
    waiting_keys& keys = waiting[which - 1];
    auto found = keys.find(key);
    if (found == keys.end()) found = keys.emplace(std::string(key), waiting_items()).first;
    auto [entry, added] = found->second.try_emplace(std::string(item), 0);
    entry->second++;
    if (added) bytes += key.size() + item.size() + kPutOffOverhead;
  }

  // One walk over the items of key in the file, removing those that wait, from the
  // end of the key nearer to them.
  int settle_key(index_file which, const std::string& key, waiting_items* items) {
    DB* handle = db->files[which];
    statement_transaction txn(db);
    if (txn.error()) return txn.error();
    int rc;
    if (which == ARCINDEX) {
      // The arc item of a removal under source id "0", or else the first that names
      // its subject, as one by one.
      std::vector<std::string> values;
      for (const auto& [subject, times] : *items)
        for (int k = 0; k < times; k++) values.push_back("1\t0\n" + subject);
      std::vector<std::string_view> views(values.begin(), values.end());
      std::vector<bool> found;
      rc = remove_arc_items(handle, txn.get(), key, views, &found);
    } else {
      wanted_items wanted;
      for (const auto& [item, times] : *items)
        for (int k = 0; k < times; k++) wanted.want(item);
      bool left = false;
      rc = remove_wanted_items(handle, txn.get(), key, &wanted, true, &left);
    }
    // An item not found was not stored, as a removal one by one would have found.
    return txn.finish(rc);
  }

  int settle_file(index_file which) {
    waiting_keys& keys = waiting[which - 1];
    // In key order, so that the pass reads the file from its start to its end.
    std::vector<waiting_keys::iterator> order;
    order.reserve(keys.size());
    for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a->first < b->first; });
    int rc = 0;
    for (auto it : order)
      if (rc == 0) rc = settle_key(which, it->first, &it->second);
    keys.clear();
    return rc;
  }

  int settle_all() {
    int rc = settle_file(RINDEX);
    int arcs = settle_file(ARCINDEX);
    bytes = 0;
    return rc != 0 ? rc : arcs;
  }

  // The reverse or arc item of a removal: where a walk stands, at once when a walk may
  // still meet it, else put off.
  int remove_item(index_file which, DB_TXN* txn, const key_buffer* key, const key_buffer* value) {
    std::string_view item = text_of(value);
    bool by_subject = which == ARCINDEX;
    std::string_view want = by_subject ? item_subject(item.data(), item.size()) : item;
    while (index_cursor* c = walk_standing_on(db, which, text_of(key),
                                              by_subject ? names_subject : same_item, want)) {
      int rc = remove_at(c);
      if (rc != INDEX_NO_CHANGE) return rc;
    }
    if (walk_may_meet(db, which, text_of(key))) {
      if (by_subject) return remove_arc_subject(db->files[which], txn, key, value);
      return index_put_or_remove(db->files[which], txn, key, value, 1, 0);
    }
    put_off(which, text_of(key), want);
    return INDEX_DONE;
  }

  int remove(const char* subject, const char* arc, term_value target, int kind) {
    statement_records r(subject, arc, target, kind, "0");
    if (!r.built()) return INDEX_REFUSED;
    const key_buffer* forward_key = r.forward_key.buffer;
    const key_buffer* forward_value = r.forward_value.buffer;
    statement_transaction txn(db);
    if (txn.error()) return txn.error();
    note_write(db);
    int rc = INDEX_NO_CHANGE;
    while (rc == INDEX_NO_CHANGE) {
      index_cursor* c = walk_standing_on(db, FINDEX, text_of(forward_key), same_item,
                                         text_of(forward_value));
      if (!c) break;
      rc = remove_at(c);
    }
    if (rc == INDEX_NO_CHANGE)
      rc = index_put_or_remove(db->files[FINDEX], txn.get(), forward_key, forward_value, 1, 0);
    if (rc == INDEX_DONE)
      rc = remove_item(RINDEX, txn.get(), r.reverse_key.buffer, r.subject_value.buffer);
    if (rc == INDEX_DONE) {
      // The arc index lists the subject while any target is left for the arc.
      int left = key_has_items(db->files[FINDEX], txn.get(), forward_key);
      if (left == 0)
        rc = remove_item(ARCINDEX, txn.get(), r.arc_key.buffer, r.subject_value.buffer);
      else if (left < 0)
        rc = left;
    }
    rc = txn.finish(rc);
    if (rc == 0 && bytes > kPutOffBytes) {
      int settled = settle_all();
      if (settled < 0) return settled;
    }
    return rc;
  }
};

namespace {

thread_local removal_group::state* active_group;

removal_group::state* group_of(const database_handle* db) {
  for (removal_group::state* s = active_group; s; s = s->outer)
    if (s->db == db) return s;
  return nullptr;
}

// Memory ran out part-way through the group's work: the guard must not commit it.
int out_of_memory(database_handle* db) {
  log_output(LOG_ERROR, "Out of memory while removing statements of %s\n", db->name);
  statement_transaction txn(db);
  return txn.finish(ERR_FAILED);
}

}  // namespace

removal_group::removal_group(const char* db_name) {
  database_handle* db = db_name ? get_database(db_name) : nullptr;
  if (!db || !holds_exclusive_guard(db)) return;
  state_ = new (std::nothrow) state{db, {}, 0, active_group};
  if (state_) active_group = state_;
}

removal_group::~removal_group() {
  if (!state_) return;
  for (removal_group::state** s = &active_group; *s; s = &(*s)->outer)
    if (*s == state_) {
      *s = state_->outer;
      break;
    }
  delete state_;
}

int removal_group::settle() {
  if (!state_) return 0;
  try {
    return state_->settle_all();
  } catch (const std::bad_alloc&) {
    return out_of_memory(state_->db);
  }
}

int settle_before_walk(database_handle* db, index_file which, std::string_view key,
                       bool whole_file) {
  removal_group::state* s = group_of(db);
  if (!s || which == FINDEX) return 0;
  waiting_keys& keys = s->waiting[which - 1];
  if (keys.empty()) return 0;
  try {
    if (whole_file) return s->settle_file(which);
    auto found = keys.find(key);
    if (found == keys.end()) return 0;
    int rc = s->settle_key(which, found->first, &found->second);
    keys.erase(found);
    return rc;
  } catch (const std::bad_alloc&) {
    return out_of_memory(db);
  }
}

int unassert_in_group(const char* db_name, const char* subject, const char* arc,
                      term_value target, int kind) {
  database_handle* db = db_name ? get_database(db_name) : nullptr;
  removal_group::state* s = db ? group_of(db) : nullptr;
  if (!s) return update_and_count(db_name, subject, arc, target, kind, UPDATE_UNASSERT, "0");
  trace_statement(LOG_TRACE, "\nUnasserting:", subject, arc, target, kind);
  int rc;
  try {
    rc = s->remove(subject, arc, target, kind);
  } catch (const std::bad_alloc&) {
    rc = out_of_memory(db);
  }
  if (rc == INDEX_DONE) count_assertion();
  return rc;
}
