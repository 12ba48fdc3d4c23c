// Removals of many statements at once: each file's items are gathered by key and
// removed in one walk over the key's items, which starts at whichever end of the key
// meets an item to remove first. Items of a key read newest first, so a document's
// items lie together, at the front of a key when it was loaded last and at its back
// when it was loaded first; a walk from one end passes the items of every other
// document for each removal, and from the other end none. Where a walk must pass
// items that stay, it passes them a page at a time from the front.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
      int rc = step_cursor(c_, &k, &d, flag);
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
      int rc = step_cursor(c_, &k, &d, DB_NEXT_DUP | DB_MULTIPLE);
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

// What became of one statement of a batch of removals. Each field has one writer:
// forward and arc_step the forward index's, reverse the reverse index's, arc the arc
// index's.
struct removal_state {
  bool forward;   // its forward item went
  bool reverse;   // and its reverse item
  bool arc_step;  // it emptied its forward key, so its arc item goes too
  bool arc;       // and that item was there
};

// The forward writer hands its decisions over in this many parts of its key order, so
// that the other writers start on their keys whose statements are all decided while
// it goes on with the rest.
constexpr size_t kForwardParts = 16;

// The statements of one key: places [begin, end) of a file's key order.
struct key_group {
  size_t begin, end;
};

std::vector<key_group> groups_of(const batch_work& work, const std::vector<uint32_t>& order,
                                 batch_record key) {
  std::vector<key_group> groups;
  for (size_t p = 0; p < order.size();) {
    size_t end = p + 1;
    std::string_view k = work.record(order[p], key);
    while (end < order.size() && work.record(order[end], key) == k) end++;
    groups.push_back(key_group{p, end});
    p = end;
  }
  return groups;
}

// A batch of removals, written side by side: the forward index on the calling thread
// in the guard's transaction, the reverse and the arc index on threads of their own in
// their own transactions. The forward removals decide which statements go on; the
// others follow the forward order's decided parts.
struct removal_batch {
  removal_batch(const batch_transactions& t, const batch_work& w, size_t n)
      : txns(t), work(w), states(n, removal_state{}), forward_at(n, 0) {}
  const batch_transactions& txns;
  const batch_work& work;
  std::vector<removal_state> states;
  std::vector<uint32_t> forward_order;
  std::vector<uint32_t> forward_at;  // each statement's place in forward_order
  // Places of forward_order decided, or -1 once the batch failed.
  std::atomic<int64_t> decided{0};
  // 1 once the reverse writer has removed all it had to, -1 when it stopped.
  std::atomic<int> reverse_ended{0};
  std::atomic<bool> failed{false};

  void fail() {
    failed.store(true, std::memory_order_relaxed);
    decided.store(-1, std::memory_order_release);
    decided.notify_all();
  }
  // Waits until the places before need are decided; false once the batch failed.
  bool wait_decided(int64_t need) {
    for (;;) {
      int64_t at = decided.load(std::memory_order_acquire);
      if (at < 0) return false;
      if (at >= need) return true;
      decided.wait(at, std::memory_order_acquire);
    }
  }
  // Waits for the reverse writer's end; false when it did not remove all.
  bool wait_reverse() {
    for (;;) {
      int at = reverse_ended.load(std::memory_order_acquire);
      if (at != 0) return at > 0;
      reverse_ended.wait(0, std::memory_order_acquire);
    }
  }
};

// A writer stopped by another's failure, which is the batch's.
constexpr int kStopped = 1;

// Removes, under one key of order, the item (record value) of each statement of the
// key that pick accepts, and marks in went those whose item went: of the statements
// that want equal items, the first ones in the batch's order, as many as the key held,
// as removals one after another would. *picked lists the statements picked, *left
// tells whether the key holds items after the walk.
template <typename Pick>
int remove_group(DB* handle, DB_TXN* txn, removal_batch* b, const std::vector<uint32_t>& order,
                 key_group g, batch_record key, batch_record value, Pick pick,
                 bool(removal_state::*went), std::vector<uint32_t>* picked, bool* left) {
  const batch_work& work = b->work;
  picked->clear();
  *left = true;
  wanted_items wanted;
  for (size_t p = g.begin; p < g.end; p++) {
    if (!pick(b->states[order[p]])) continue;
    picked->push_back(order[p]);
    wanted.want(work.record(order[p], value));
  }
  if (picked->empty()) return 0;
  int rc = remove_wanted_items(handle, txn, work.record(order[g.begin], key), &wanted, true, left);
  if (rc != 0) return rc;
  for (uint32_t i : *picked)
    if (wanted.use_found(work.record(i, value))) b->states[i].*went = true;
  return 0;
}

// The forward removals, in the forward order, handed over part by part. The statement
// that emptied a forward key is the last of the key to go; its arc item goes with it.
int remove_forward(database_handle* db, removal_batch* b) {
  const std::vector<uint32_t>& order = b->forward_order;
  size_t n = order.size(), part = 1;
  std::vector<uint32_t> picked;
  for (key_group g : groups_of(b->work, order, FORWARD_KEY)) {
    bool left;
    int rc = remove_group(
        db->files[FINDEX], b->txns.get(FINDEX), b, order, g, FORWARD_KEY, FORWARD_VALUE,
        [](const removal_state&) { return true; }, &removal_state::forward, &picked, &left);
    if (rc != 0) return rc;
    if (b->failed.load(std::memory_order_relaxed)) return kStopped;
    for (size_t k = picked.size(); !left && k-- > 0;)
      if (b->states[picked[k]].forward) {
        b->states[picked[k]].arc_step = true;
        break;
      }
    if (g.end * kForwardParts >= part * n || g.end == n) {
      b->decided.store(int64_t(g.end), std::memory_order_release);
      b->decided.notify_all();
      while (part * n <= g.end * kForwardParts) part++;
    }
  }
  return 0;
}

// The groups of a file's key order by the forward part that decides them all, each
// part's in key order, with the places of forward_order that part needs decided.
struct parted_groups {
  std::vector<key_group> groups[kForwardParts];
  int64_t need[kForwardParts] = {};
};

void part_groups(const removal_batch& b, const std::vector<uint32_t>& order, batch_record key,
                 parted_groups* parts) {
  size_t n = b.forward_order.size();
  for (key_group g : groups_of(b.work, order, key)) {
    uint32_t last = 0;
    for (size_t p = g.begin; p < g.end; p++) last = std::max(last, b.forward_at[order[p]]);
    size_t part = size_t(last) * kForwardParts / n;
    parts->groups[part].push_back(g);
    parts->need[part] = std::max(parts->need[part], int64_t(last) + 1);
  }
}

// Calls remove(g) for each group of parts once its part is decided. 0, kStopped, or
// remove's failure.
template <typename Remove>
int remove_by_parts(removal_batch* b, const parted_groups& parts, Remove remove) {
  for (size_t part = 0; part < kForwardParts; part++) {
    if (parts.groups[part].empty()) continue;
    if (!b->wait_decided(parts.need[part])) return kStopped;
    for (key_group g : parts.groups[part]) {
      if (b->failed.load(std::memory_order_relaxed)) return kStopped;
      if (int rc = remove(g)) return rc;
    }
  }
  return 0;
}

int remove_reverse(database_handle* db, removal_batch* b) {
  std::vector<uint32_t> order = key_order(b->work, REVERSE_KEY);
  parted_groups parts;
  part_groups(*b, order, REVERSE_KEY, &parts);
  std::vector<uint32_t> picked;
  return remove_by_parts(b, parts, [&](key_group g) {
    bool left;
    return remove_group(
        db->files[RINDEX], b->txns.get(RINDEX), b, order, g, REVERSE_KEY, SUBJECT_VALUE,
        [](const removal_state& s) { return s.forward; }, &removal_state::reverse, &picked,
        &left);
  });
}

// A transaction inside another, aborted unless committed.
class child_transaction {
 public:
  child_transaction(const child_transaction&) = delete;
  child_transaction& operator=(const child_transaction&) = delete;
  explicit child_transaction(DB_TXN* parent) : rc_(begin_transaction(&txn_, parent)) {}
  ~child_transaction() { end(false); }
  DB_TXN* get() const { return txn_; }
  int error() const { return rc_; }
  // Commits it into its parent, or aborts it. 0, or a negative code (logged).
  int end(bool commit) {
    DB_TXN* txn = std::exchange(txn_, nullptr);
    if (!txn) return 0;
    int rc = commit ? txn->commit(txn, DB_TXN_NOSYNC) : txn->abort(txn);
    if (rc == 0) return 0;
    log_output(LOG_ERROR, "Problems ending a nested transaction : %s\n", db_strerror(rc));
    return store_code(rc);
  }

 private:
  DB_TXN* txn_ = nullptr;
  int rc_;
};

// The arc removals. A statement's arc item goes when it emptied its forward key and
// its reverse item went; the second is known only once the reverse writer has ended,
// but it fails only where the files disagree. So the arc writer removes as if every
// reverse item went, in a transaction inside its own, and keeps what it did when they
// all did; else it takes it back and removes again with the reverse writer's outcome.
int remove_arcs(database_handle* db, removal_batch* b) {
  std::vector<uint32_t> order = key_order(b->work, ARC_KEY);
  parted_groups parts;
  part_groups(*b, order, ARC_KEY, &parts);
  std::vector<uint32_t> group;
  std::vector<std::string_view> values;
  std::vector<bool> found;
  auto remove_all = [&](DB_TXN* txn, bool reverse_known) {
    return remove_by_parts(b, parts, [&](key_group g) {
      group.clear();
      values.clear();
      for (size_t p = g.begin; p < g.end; p++) {
        const removal_state& s = b->states[order[p]];
        if (!s.arc_step || (reverse_known && !s.reverse)) continue;
        group.push_back(order[p]);
        values.push_back(b->work.record(order[p], SUBJECT_VALUE));
      }
      if (group.empty()) return 0;
      std::string_view arc = b->work.record(order[g.begin], ARC_KEY);
      int rc = remove_arc_items(db->files[ARCINDEX], txn, arc, values, &found);
      if (rc != 0) return rc;
      for (size_t k = 0; k < group.size(); k++) b->states[group[k]].arc = found[k];
      return 0;
    });
  };
  child_transaction guess(b->txns.get(ARCINDEX));
  if (guess.error()) return guess.error();
  if (int rc = remove_all(guess.get(), false)) return rc;  // the guess aborts
  if (!b->wait_reverse()) return kStopped;
  bool held = true;
  for (const removal_state& s : b->states) held &= !s.arc_step || s.reverse;
  if (held) return guess.end(true);
  if (int rc = guess.end(false)) return rc;
  for (removal_state& s : b->states) s.arc = false;
  return remove_all(b->txns.get(ARCINDEX), true);
}

// Runs one file's writer: its result, once a failure has stopped the other writers
// and, with ended, once its end is told.
int run_writer(int (*write)(database_handle*, removal_batch*), database_handle* db,
               removal_batch* b, std::atomic<int>* ended = nullptr) {
  int rc;
  try {
    rc = write(db, b);
  } catch (const std::bad_alloc&) {
    rc = ERR_FAILED;
  }
  if (rc < 0) b->fail();
  if (ended) {
    ended->store(rc == 0 ? 1 : -1, std::memory_order_release);
    ended->notify_all();
  }
  return rc;
}

// The batch's removals in the three files, side by side. 0, or the first failure.
int remove_side_by_side(database_handle* db, removal_batch* b) {
  b->forward_order = key_order(b->work, FORWARD_KEY);
  for (size_t p = 0; p < b->forward_order.size(); p++)
    b->forward_at[b->forward_order[p]] = uint32_t(p);
  if (b->forward_order.empty()) return 0;
  int reverse_rc = 0, arcs_rc = 0;
  side_work reverse([&] { reverse_rc = run_writer(remove_reverse, db, b, &b->reverse_ended); });
  side_work arcs([&] { arcs_rc = run_writer(remove_arcs, db, b); });
  int rc = run_writer(remove_forward, db, b);
  // The arc writer waits for the reverse one's end: the reverse one is joined first.
  reverse.join();
  arcs.join();
  for (int side : {reverse_rc, arcs_rc})
    if (rc >= 0 && side < 0) rc = side;
  return rc < 0 ? rc : 0;
}

}  // namespace

int unassert_batch(database_handle* db, batch_statement* items, size_t n, const char* source_id) {
  batch_transactions txns(db);
  if (txns.error()) return txns.error();
  bool wrote[3] = {false, false, false};
  int rc;
  try {
    batch_work work;
    rc = build_records(items, n, source_id, &work) ? 0 : ERR_FAILED;
    removal_batch b(txns, work, n);
    if (rc == 0) rc = remove_side_by_side(db, &b);
    for (size_t i = 0; i < n && rc == 0; i++) {
      const removal_state& s = b.states[i];
      wrote[FINDEX] |= s.forward;
      wrote[RINDEX] |= s.reverse;
      wrote[ARCINDEX] |= s.arc;
      if (s.forward && s.reverse && (!s.arc_step || s.arc)) items[i].result = INDEX_DONE;
    }
    if (wrote[FINDEX]) note_write(db);
  } catch (const std::bad_alloc&) {
    log_output(LOG_ERROR, "Out of memory while removing statements of %s\n", db->name);
    rc = ERR_FAILED;
  }
  if (txns.finish(rc, wrote) < 0) return rc;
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
