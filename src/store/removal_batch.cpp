// Removals of many statements at once: each file's items are gathered by key and
// removed in one walk over the key's items, which starts at whichever end of the key
// meets an item to remove first. Items of a key read newest first, so a document's
// items lie together, at the front of a key when it was loaded last and at its back
// when it was loaded first; a walk from one end passes the items of every other
// document for each removal, and from the other end none. Where a walk must pass
// items that stay, it passes them a page at a time from the front.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/config.h"
#include "store/store_internal.h"

namespace {

// Keys with more items than this are walked from both ends until one meets an item to
// remove; smaller ones from the front alone.
constexpr db_recno_t kBothEndsItems = 16;

// Bytes a walk's front first offers for a page of items: a page of the file at least.
constexpr size_t kPageBytes = size_t(64) << 10;

// One cursor of a walk, with room for what it fetches.
class walk_cursor {
 public:
  walk_cursor() : key_room_(256, '\0'), item_room_(256, '\0') {}
  walk_cursor(const walk_cursor&) = delete;
  walk_cursor& operator=(const walk_cursor&) = delete;
  ~walk_cursor() {
    if (c_) c_->c_close(c_);
  }
  int open(DB* handle, DB_TXN* txn) { return handle->cursor(handle, txn, &c_, 0); }
  // A cursor on the item that other stands on.
  int open_at(const walk_cursor& other) { return other.c_->c_dup(other.c_, &c_, DB_POSITION); }
  DBC* get() const { return c_; }
  std::string_view key() const { return std::string_view(key_room_.data(), key_size_); }
  std::string_view item() const { return std::string_view(item_room_.data(), item_size_); }

  // Steps with flag, taking key as the key asked for by DB_SET and DB_SET_RANGE; with
  // whole false the item's bytes are not fetched. 0, DB_NOTFOUND, or the library's code.
  int step(uint32_t flag, std::string_view key = {}, bool whole = true) {
    for (;;) {
      DBT k, d;
      memset(&k, 0, sizeof k);
      memset(&d, 0, sizeof d);
      if (flag == DB_SET || flag == DB_SET_RANGE) {
        if (key.size() > key_room_.size()) key_room_.resize(key.size());
        memcpy(key_room_.data(), key.data(), key.size());
        k.size = uint32_t(key.size());
      }
      k.data = key_room_.data();
      k.ulen = uint32_t(key_room_.size());
      k.flags = DB_DBT_USERMEM;
      d.data = item_room_.data();
      d.ulen = whole ? uint32_t(item_room_.size()) : 0;
      d.flags = whole ? DB_DBT_USERMEM : DB_DBT_USERMEM | DB_DBT_PARTIAL;
      int rc = c_->c_get(c_, &k, &d, flag);
      bool key_small = k.size > key_room_.size();
      bool item_small = whole && d.size > item_room_.size();
      if (rc == DB_BUFFER_SMALL && (key_small || item_small)) {
        if (key_small) key_room_.resize(k.size);  // the cursor stays where it was
        if (item_small) item_room_.resize(d.size);
        continue;
      }
      if (rc == 0) {
        key_size_ = flag == DB_SET ? key.size() : k.size;
        item_size_ = whole ? d.size : 0;
      }
      return rc;
    }
  }

  // Fetches the items after the current one that the library keeps together (those of
  // its page) into *items, whose views hold until the next fetch, and stands on the
  // last of them. 0, DB_NOTFOUND at the key's end, or the library's code.
  int step_page(std::vector<std::string_view>* items) {
    items->clear();
    if (page_room_.empty()) page_room_.resize(kPageBytes);
    for (;;) {
      DBT k, d;
      memset(&k, 0, sizeof k);
      memset(&d, 0, sizeof d);
      k.data = key_room_.data();
      k.ulen = uint32_t(key_room_.size());
      k.flags = DB_DBT_USERMEM;
      d.data = page_room_.data();
      d.ulen = uint32_t(page_room_.size());
      d.flags = DB_DBT_USERMEM;
      int rc = c_->c_get(c_, &k, &d, DB_NEXT_DUP | DB_MULTIPLE);
      if (rc == DB_BUFFER_SMALL && d.size > page_room_.size()) {
        page_room_.resize((d.size + 1023) & ~size_t(1023));
        continue;
      }
      if (rc != 0) return rc;
      void* at = nullptr;
      DB_MULTIPLE_INIT(at, &d);
      while (at) {
        void* item = nullptr;
        uint32_t size = 0;
        DB_MULTIPLE_NEXT(at, &d, item, size);
        if (item) items->emplace_back(static_cast<const char*>(item), size);
      }
      return items->empty() ? DB_NOTFOUND : 0;
    }
  }

 private:
  DBC* c_ = nullptr;
  std::string key_room_;
  std::string item_room_;
  std::string page_room_;  // made on the first page read, a multiple of 1 KiB
  size_t key_size_ = 0;
  size_t item_size_ = 0;
};

int walk_failure(const char* what, std::string_view key, int rc) {
  log_output(LOG_ERROR, "Problems %s during removal for key=%.*s: %s\n", what, int(key.size()),
             key.data(), db_strerror(rc));
  return store_code(rc);
}

// Puts the cursor on the last item of key, which holds items.
int last_item_of(walk_cursor* c, std::string_view key) {
  std::string after(key);
  after.push_back('\0');  // the first key that sorts after key
  int rc = c->step(DB_SET_RANGE, after, false);
  if (rc == 0) rc = c->step(DB_PREV);
  if (rc == DB_NOTFOUND) rc = c->step(DB_LAST);
  if (rc == 0 && c->key() != key) rc = DB_NOTFOUND;  // the key went away meanwhile
  return rc;
}

}  // namespace

bool wanted_items::take(std::string_view item) {
  std::string_view name = by_subject ? item_subject(item.data(), item.size()) : item;
  if (!name.data()) return false;
  auto found = items.find(name);
  if (found == items.end() || found->second.found == found->second.wanted) return false;
  found->second.found++;
  left--;
  return true;
}

void wanted_items::want(std::string_view item) {
  items[item].wanted++;
  left++;
}

bool wanted_items::use_found(std::string_view item) {
  auto found = items.find(item);
  if (found == items.end() || found->second.found == 0) return false;
  found->second.found--;
  return true;
}

namespace {

// Single steps the back of a walk takes for each page its front reads in turn: a page
// costs about as much as these.
constexpr int kBackStepsPerPage = 8;

// One walk over a key's items that removes the wanted ones. Its front reads a page of
// items at once and steps a second cursor, placed where the page began, only to the
// items it removes, so the items it passes cost little; its back steps one item at a
// time, as the library reads no batches backwards.
struct removal_walk {
  removal_walk(std::string_view k, wanted_items* w) : key(k), wanted(w) {}
  std::string_view key;
  wanted_items* wanted;
  walk_cursor front, back;
  db_recno_t count = 0, visited = 0, kept = 0;
  bool front_ended = false;
  std::vector<std::string_view> page;

  bool done() const { return wanted->left == 0 || visited >= count; }

  int remove_at(walk_cursor* c) {
    int rc = c->get()->c_del(c->get(), 0);
    if (rc == 0) return 1;
    log_output(LOG_ERROR, "Problems removing key=%.*s, value=%.*s: %s\n", int(key.size()),
               key.data(), int(c->item().size()), c->item().data(), db_strerror(rc));
    return store_code(rc);
  }

  // The item c stands on: removed when it is wanted. 1 when it was, 0 when not, or a
  // negative code.
  int visit(walk_cursor* c) {
    visited++;
    if (wanted->take(c->item())) return remove_at(c);
    kept++;
    return 0;
  }

  // The back's next item. As visit, or a negative code.
  int back_step() {
    int rc = back.step(DB_PREV_DUP);
    if (rc == DB_NOTFOUND) {  // it met the key's start: every item was seen
      visited = count;
      return 0;
    }
    if (rc != 0) return walk_failure("getting cursor", key, rc);
    return visit(&back);
  }

  // The front's next page: the number of items it removed, or a negative code.
  int front_page() {
    walk_cursor mark;
    int rc = mark.open_at(front);
    if (rc == 0) rc = front.step_page(&page);
    if (rc == DB_NOTFOUND) {
      front_ended = true;
      return 0;
    }
    if (rc != 0) return walk_failure("getting cursor", key, rc);
    int took = 0;
    size_t mark_at = 0;  // items of the page the mark has passed
    for (size_t i = 0; i < page.size() && !done(); i++) {
      visited++;
      if (!wanted->take(page[i])) {
        kept++;
        continue;
      }
      for (; mark_at <= i; mark_at++)
        if ((rc = mark.step(DB_NEXT_DUP)) != 0) return walk_failure("getting cursor", key, rc);
      if (mark.item() != page[i]) return walk_failure("getting cursor", key, DB_NOTFOUND);
      if ((rc = remove_at(&mark)) < 0) return rc;
      took++;
    }
    return took;
  }
};

}  // namespace

int remove_wanted_items(DB* handle, DB_TXN* txn, std::string_view key, wanted_items* wanted,
                        bool both_ends, bool* items_left) {
  *items_left = false;
  removal_walk w(key, wanted);
  int rc = w.front.open(handle, txn);
  if (rc != 0) return walk_failure("getting cursor", key, rc);
  rc = w.front.step(DB_SET, key);
  if (rc == DB_NOTFOUND) return 0;
  if (rc != 0) return walk_failure("getting cursor", key, rc);
  if ((rc = w.front.get()->c_count(w.front.get(), &w.count, 0)) != 0)
    return walk_failure("counting items", key, rc);
  if ((rc = w.visit(&w.front)) < 0) return rc;
  if (w.count <= kBothEndsItems) {
    // Few items: one at a time from the front.
    while (!w.done()) {
      if ((rc = w.front.step(DB_NEXT_DUP)) == DB_NOTFOUND) break;
      if (rc != 0) return walk_failure("getting cursor", key, rc);
      if ((rc = w.visit(&w.front)) < 0) return rc;
    }
  } else {
    // The front alone once it removed an item, or without both ends; else both ends
    // in turn until one of them removes an item, which shows the end nearer to what
    // goes, and from then on that end alone.
    bool front_only = rc > 0 || !both_ends, back_only = false;
    if (!front_only && !w.done()) {
      if ((rc = w.back.open(handle, txn)) != 0) return walk_failure("getting cursor", key, rc);
      if ((rc = last_item_of(&w.back, key)) != 0) return walk_failure("getting cursor", key, rc);
      if ((rc = w.visit(&w.back)) < 0) return rc;
      back_only = rc > 0;
    }
    while (!w.done() && !back_only && !w.front_ended) {
      if ((rc = w.front_page()) < 0) return rc;
      if (rc > 0) front_only = true;
      for (int s = 0; s < kBackStepsPerPage && !front_only && !w.done(); s++) {
        if ((rc = w.back_step()) < 0) return rc;
        back_only = rc > 0;
        if (back_only) break;
      }
      if (w.front_ended && !front_only) back_only = true;
    }
    while (back_only && !w.done())
      if ((rc = w.back_step()) < 0) return rc;
  }
  *items_left = w.kept > 0 || w.visited < w.count;
  return 0;
}

int remove_arc_items(DB* handle, DB_TXN* txn, std::string_view arc,
                     const std::vector<std::string_view>& values, std::vector<bool>* found) {
  found->assign(values.size(), false);
  bool left;
  wanted_items exact;
  for (std::string_view v : values) exact.want(v);
  int rc = remove_wanted_items(handle, txn, arc, &exact, true, &left);
  if (rc != 0) return rc;
  wanted_items by_subject;
  by_subject.by_subject = true;
  for (size_t i = 0; i < values.size(); i++) {
    (*found)[i] = exact.use_found(values[i]);
    if (!(*found)[i]) by_subject.want(item_subject(values[i].data(), values[i].size()));
  }
  if (by_subject.left == 0) return 0;
  // Of the items that name a subject in another source id, the first one goes, as a
  // search from the front finds it.
  rc = remove_wanted_items(handle, txn, arc, &by_subject, false, &left);
  if (rc != 0) return rc;
  for (size_t i = 0; i < values.size(); i++)
    if (!(*found)[i])
      (*found)[i] = by_subject.use_found(item_subject(values[i].data(), values[i].size()));
  return 0;
}

namespace {

// What became of one statement of a batch of removals.
struct removal_state {
  bool forward;   // its forward item went
  bool reverse;   // and its reverse item
  bool arc_step;  // it emptied its forward key, so its arc item goes too
  bool arc;       // and that item was there
};

// Removes, key by key in the order `order` gives, the item (record value) under the
// record key of each statement that `pick` accepts, and tells which went: of the
// statements of one key that want equal items, the first ones in the batch's order,
// as many as the key held, as removals one after another would. after_key is called
// with the statements of each key and whether the key holds items after the walk.
template <typename Pick, typename AfterKey>
int remove_by_key(DB* handle, DB_TXN* txn, const batch_work& work,
                  const std::vector<uint32_t>& order, batch_record key, batch_record value,
                  Pick pick, bool (removal_state::*went), std::vector<removal_state>* states,
                  AfterKey after_key) {
  std::vector<uint32_t> group;
  for (size_t p = 0; p < order.size();) {
    std::string_view k = work.record(order[p], key);
    group.clear();
    wanted_items wanted;
    for (; p < order.size() && work.record(order[p], key) == k; p++) {
      if (!pick((*states)[order[p]])) continue;
      group.push_back(order[p]);
      wanted.want(work.record(order[p], value));
    }
    if (group.empty()) continue;
    bool left = false;
    int rc = remove_wanted_items(handle, txn, k, &wanted, true, &left);
    if (rc != 0) return rc;
    for (uint32_t i : group)
      if (wanted.use_found(work.record(i, value))) (*states)[i].*went = true;
    after_key(group, left);
  }
  return 0;
}

int remove_batch(database_handle* db, DB_TXN* txn, batch_statement* items, const batch_work& work,
                 std::vector<removal_state>* states) {
  std::vector<uint32_t> order = key_order(work, FORWARD_KEY);
  // The statement that emptied a forward key is the last of the key to go; its arc
  // item goes with it.
  int rc = remove_by_key(
      db->files[FINDEX], txn, work, order, FORWARD_KEY, FORWARD_VALUE,
      [](const removal_state&) { return true; }, &removal_state::forward, states,
      [states](const std::vector<uint32_t>& group, bool left) {
        if (left) return;
        for (size_t g = group.size(); g-- > 0;)
          if ((*states)[group[g]].forward) {
            (*states)[group[g]].arc_step = true;
            return;
          }
      });
  if (rc != 0) return rc;
  order = key_order(work, REVERSE_KEY);
  rc = remove_by_key(
      db->files[RINDEX], txn, work, order, REVERSE_KEY, SUBJECT_VALUE,
      [](const removal_state& s) { return s.forward; }, &removal_state::reverse, states,
      [](const std::vector<uint32_t>&, bool) {});
  if (rc != 0) return rc;
  order = key_order(work, ARC_KEY);
  std::vector<uint32_t> group;
  std::vector<std::string_view> values;
  std::vector<bool> found;
  for (size_t p = 0; p < order.size();) {
    std::string_view arc = work.record(order[p], ARC_KEY);
    group.clear();
    values.clear();
    for (; p < order.size() && work.record(order[p], ARC_KEY) == arc; p++) {
      const removal_state& s = (*states)[order[p]];
      if (!s.arc_step || !s.reverse) continue;
      group.push_back(order[p]);
      values.push_back(work.record(order[p], SUBJECT_VALUE));
    }
    if (group.empty()) continue;
    if ((rc = remove_arc_items(db->files[ARCINDEX], txn, arc, values, &found)) != 0) return rc;
    for (size_t g = 0; g < group.size(); g++) (*states)[group[g]].arc = found[g];
  }
  for (size_t i = 0; i < work.entries.size(); i++) {
    const removal_state& s = (*states)[i];
    if (s.forward && s.reverse && (!s.arc_step || s.arc)) items[i].result = INDEX_DONE;
  }
  return 0;
}

}  // namespace

int unassert_batch(database_handle* db, batch_statement* items, size_t n, const char* source_id) {
  statement_transaction txn(db);
  if (txn.error()) return txn.error();
  int rc;
  try {
    batch_work work;
    rc = build_records(items, n, source_id, &work) ? 0 : ERR_FAILED;
    std::vector<removal_state> states(n, removal_state{});
    if (rc == 0) rc = remove_batch(db, txn.get(), items, work, &states);
    for (const removal_state& s : states)
      if (s.forward) {
        note_write(db);
        break;
      }
  } catch (const std::bad_alloc&) {
    log_output(LOG_ERROR, "Out of memory while removing statements of %s\n", db->name);
    rc = ERR_FAILED;
  }
  rc = txn.finish(rc);
  if (rc < 0) return rc;
  uint32_t removed = 0;
  for (size_t i = 0; i < n; i++) removed += items[i].result == INDEX_DONE;
  count_assertions(removed);
  return 0;
}

namespace {

// Whether a reverse or arc item was stored under source_id.
bool item_of_source(std::string_view item, std::string_view source_id) {
  size_t tab = item.find('\t');
  return tab != std::string_view::npos && item.substr(tab + 1, source_id.size()) == source_id &&
         item.size() > tab + 1 + source_id.size() && item[tab + 1 + source_id.size()] == '\n';
}

}  // namespace

int items_nearer_back(const char* db_name, const char* arc, const char* source_id) {
  database_handle* db = db_name ? get_database(db_name) : nullptr;
  if (!db || !arc || !source_id) return ERR_NO_DATABASE;
  statement_transaction txn(db);
  if (txn.error()) return txn.error();
  std::string_view key(arc), id(source_id);
  DB* handle = db->files[ARCINDEX];
  walk_cursor front, back;
  int rc = front.open(handle, txn.get());
  if (rc == 0) rc = front.step(DB_SET, key);
  db_recno_t count = 0;
  if (rc == 0) rc = front.get()->c_count(front.get(), &count, 0);
  if (rc == 0 && count > 1) rc = back.open(handle, txn.get());
  if (rc == 0 && count > 1) rc = last_item_of(&back, key);
  int side = 2;
  // Both ends in turn, until one meets an item of the source or the two have met, for
  // at most kProbeItems items: the caller holds the database's guard.
  constexpr db_recno_t kProbeItems = 1 << 16;
  db_recno_t looks = std::min(count, kProbeItems);
  for (db_recno_t visited = 0; rc == 0 && side == 2 && visited < looks; visited++) {
    bool at_front = visited % 2 == 0 || count == 1;
    walk_cursor* c = at_front ? &front : &back;
    if (visited >= 2) rc = c->step(at_front ? DB_NEXT_DUP : DB_PREV_DUP);
    if (rc == 0 && item_of_source(c->item(), id)) side = at_front ? 0 : 1;
  }
  if (rc != 0 && rc != DB_NOTFOUND) return txn.finish(walk_failure("getting cursor", key, rc));
  txn.finish(0);
  return side;
}
