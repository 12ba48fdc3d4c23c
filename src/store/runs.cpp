// Batches of asserts written in key order: the records of every statement, the
// decisions of what is new, made in the forward index's key order, and three writers
// that each put their own file's items in that file's key order, side by side. Puts in
// key order touch each page of a file once per batch instead of once per item.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "store/store_internal.h"

// The statements whose records could be built, in the order of the record r (bytes as
// unsigned values, as the files compare keys). Equal keys keep the batch's order, so
// the items of one key are put oldest first and read newest first.
std::vector<uint32_t> key_order(const batch_work& work, batch_record r) {
  std::vector<std::pair<std::string_view, uint32_t>> keyed;
  keyed.reserve(work.entries.size());
  for (uint32_t i = 0; i < work.entries.size(); i++)
    if (work.entries[i].stored) keyed.emplace_back(work.record(i, r), i);
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> order;
  order.reserve(keyed.size());
  for (const auto& k : keyed) order.push_back(k.second);
  return order;
}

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

namespace {

// Whether the decisions are made, for the writers that wait on them.
class decisions {
 public:
  void made(bool ok) {
    state_.store(ok ? MADE : FAILED, std::memory_order_release);
    state_.notify_all();
  }
  // Waits for the decisions; false when making them failed.
  bool wait() {
    state_.wait(PENDING, std::memory_order_acquire);
    return state_.load(std::memory_order_acquire) == MADE;
  }

 private:
  enum { PENDING, MADE, FAILED };
  std::atomic<int> state_{PENDING};
};

// Decides, in the forward index and in its key order (order), which statements are
// new and which are their subject's first target for the arc, as writing them one by
// one in the batch's order would: the items of one key come in the batch's order, so
// the first of two equal statements is the new one. Writes nothing.
int decide_in_key_order(DB* forward, DB_TXN* txn, batch_work* work,
                        const std::vector<uint32_t>& order) {
  write_cursor cursor(forward, txn);
  if (cursor.error()) return store_code(cursor.error());
  DBC* c = cursor.get();
  for (size_t p = 0; p < order.size();) {
    std::string_view key = work->record(order[p], FORWARD_KEY);
    size_t end = p + 1;
    while (end < order.size() && work->record(order[end], FORWARD_KEY) == key) end++;
    DBT k = work->dbt(order[p], FORWARD_KEY), found;
    memset(&found, 0, sizeof found);
    found.flags = DB_DBT_PARTIAL;  // only whether the key has an item
    int rc = c->c_get(c, &k, &found, DB_SET);
    if (rc != 0 && rc != DB_NOTFOUND) {
      log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
      return store_code(rc);
    }
    bool stored = rc == 0, any_added = false;
    // Values the batch adds under the key; a set of its own, as clearing one costs its
    // buckets, which a key of many items leaves many.
    std::unordered_set<std::string_view> added;
    for (; p < end; p++) {
      uint32_t i = order[p];
      std::string_view value = work->record(i, FORWARD_VALUE);
      bool equal = any_added && added.count(value) != 0;
      if (!equal && stored) {
        rc = find_item(c, work->dbt(i, FORWARD_KEY), work->dbt(i, FORWARD_VALUE));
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
      batch_entry& e = work->entries[i];
      e.is_new = true;
      e.first_for_arc = !stored && !any_added;
      any_added = true;
      if (p + 1 < end) added.insert(value);  // only later items of the key compare
    }
  }
  return 0;
}

bool added(const batch_entry& e) { return e.is_new; }
bool first_of_arc(const batch_entry& e) { return e.first_for_arc; }

// The writer of one index file: once the decisions are made it puts, key first and in
// its file's key order, the item of each statement that `which` picks.
struct file_writer {
  DB* file;
  DB_TXN* txn;
  bool (*which)(const batch_entry&);
  batch_record key, value;
  std::vector<uint32_t> order;
  int rc = 0;

  // Sorts its items while the decisions are made, then puts them.
  void sort_and_put(const batch_work& work, decisions* decided) {
    try {
      order = key_order(work, key);
    } catch (const std::bad_alloc&) {
      rc = ERR_FAILED;
    }
    if (!decided->wait() || rc != 0) return;  // a failed decision is the batch's
    put_in_order(work);
  }

  void put_in_order(const batch_work& work) {
    write_cursor cursor(file, txn);
    if (cursor.error()) {
      rc = store_code(cursor.error());
      return;
    }
    for (uint32_t i : order) {
      if (!which(work.entries[i])) continue;
      DBT k = work.dbt(i, key), v = work.dbt(i, value);
      int put = cursor.get()->c_put(cursor.get(), &k, &v, DB_KEYFIRST);
      count_index_put();
      if (put != 0) {
        log_output(LOG_ERROR, "Problems putting  for key=%s, value=%s: %s\n",
                   std::string(work.record(i, key)).c_str(),
                   std::string(work.record(i, value)).c_str(), db_strerror(put));
        rc = store_code(put);
        return;
      }
      if (log_enabled(LOG_TRACE))
        log_output(LOG_TRACE, "\nAdded %s (key %s)\n", std::string(work.record(i, value)).c_str(),
                   std::string(work.record(i, key)).c_str());
    }
  }
};

// Decides and writes the batch's items of the three files side by side: the reverse
// and arc writers sort their items on threads of their own while the forward index
// decides, and all three put once the decisions are made. A writer whose thread
// cannot start sorts and puts after the forward one.
int write_side_by_side(database_handle* db, const batch_transactions& txns, batch_work* work) {
  decisions decided;
  file_writer writers[3] = {
      {db->files[FINDEX], txns.get(FINDEX), added, FORWARD_KEY, FORWARD_VALUE, {}},
      {db->files[RINDEX], txns.get(RINDEX), added, REVERSE_KEY, SUBJECT_VALUE, {}},
      {db->files[ARCINDEX], txns.get(ARCINDEX), first_of_arc, ARC_KEY, SUBJECT_VALUE, {}},
  };
  side_work reverse([&] { writers[RINDEX].sort_and_put(*work, &decided); });
  side_work arcs([&] { writers[ARCINDEX].sort_and_put(*work, &decided); });
  int rc;
  try {
    writers[FINDEX].order = key_order(*work, FORWARD_KEY);
    rc = decide_in_key_order(db->files[FINDEX], txns.get(FINDEX), work, writers[FINDEX].order);
  } catch (const std::bad_alloc&) {
    rc = ERR_FAILED;
  }
  decided.made(rc == 0);
  if (rc == 0) writers[FINDEX].put_in_order(*work);
  reverse.join();
  arcs.join();
  if (rc != 0) return rc;
  for (const file_writer& w : writers)
    if (w.rc != 0) return w.rc;
  return 0;
}

}  // namespace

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
  count_assertions(stored);
  return 0;
}

void let_waiting_writers_in(const char* db_name) {
  constexpr std::chrono::milliseconds kLongest{100}, kStep{1};
  database_handle* db = get_database(db_name);
  if (!db) return;
  auto until = std::chrono::steady_clock::now() + kLongest;
  while (db->lock.writers_waiting() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kStep);
}
