// Batches of asserts, written side by side: the three files end as writing the
// statements one by one would leave them, and a crash between the commits of the
// three transactions leaves a batch whole or absent.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "store/store_internal.h"
#include "store_fixture.h"

namespace {

// Asserts the statements in one batch under db's exclusive guard; their results.
std::vector<int> write_batch(const char* db, const std::vector<statement>& list,
                             const char* source_id = "7", int op = UPDATE_ASSERT) {
  std::vector<batch_statement> items = items_of(list);
  database_guard guard(db, database_guard::EXCLUSIVE);
  EXPECT_EQ(update_batch(db, items.data(), items.size(), op, source_id), 0);
  EXPECT_EQ(guard.release(), 0);
  std::vector<int> results;
  for (const batch_statement& st : items) results.push_back(st.result);
  return results;
}

// The same statements one after another, each with update_and_count.
std::vector<int> write_one_by_one(const char* db, const std::vector<statement>& list,
                                  const char* source_id = "7", int op = UPDATE_ASSERT) {
  std::vector<batch_statement> items = items_of(list);
  std::vector<int> results;
  for (const batch_statement& st : items)
    results.push_back(update_and_count(db, st.subject, st.arc, st.target, st.kind, op, source_id));
  return results;
}

// Statements whose order matters: repeats inside the batch, several targets of one
// subject and arc (kept newest first), a literal and a resource of one text (one
// reverse key), an integer, a statement over the limits, ones stored before, and
// one subject and arc with many targets, some of them repeated, and subjects that
// come in the batch against their order of keys.
std::vector<statement> tricky_batch() {
  std::string long_text(MAX_KEY_LENGTH, 'x');
  std::vector<statement> list = {
      {"s2", "p", "b", TERM_RESOURCE},      {"s1", "p", "a", TERM_RESOURCE},
      {"s1", "p", "c", TERM_LITERAL},       {"s1", "q", "c", TERM_RESOURCE},
      {"s2", "p", "b", TERM_RESOURCE},      {"s1", "p", "a", TERM_LITERAL},
      {"s0", "p", "old", TERM_RESOURCE},    {"s1", "p", "d", TERM_RESOURCE},
      {"s3", "n", "42", TERM_INTEGER},      {"s3", "n", "42", TERM_INTEGER},
      {"s4", "p", long_text, TERM_LITERAL}, {"s0", "p", "new", TERM_RESOURCE},
      {"s1", "p", "c", TERM_LITERAL},
  };
  list.push_back({"s9", "r", "shared", TERM_RESOURCE});
  list.push_back({"s8", "r", "shared", TERM_RESOURCE});
  for (int i = 0; i < 60; i++)
    list.push_back({"s5", "p", "v" + std::to_string(i % 25 * 7 % 30), TERM_LITERAL});
  return list;
}

TEST_F(StoreTest, BatchLeavesTheFilesAsOneByOne) {
  ASSERT_EQ(open_named_database("single", 1, nullptr), 0);
  std::vector<statement> before = {{"s0", "p", "old", TERM_RESOURCE},
                                   {"s1", "q", "z", TERM_RESOURCE}};
  write_batch("db", before);
  write_one_by_one("single", before);

  uint32_t count = assertion_count();
  std::vector<int> batched = write_batch("db", tricky_batch());
  uint32_t batch_counted = assertion_count() - count;
  count = assertion_count();
  std::vector<int> single = write_one_by_one("single", tricky_batch());
  EXPECT_EQ(batched, single);
  EXPECT_EQ(batch_counted, assertion_count() - count);
  EXPECT_EQ(batched[10], INDEX_REFUSED);
  EXPECT_EQ(batched[4], INDEX_NO_CHANGE);
  for (const char* file : INDEX_FILE_NAMES) {
    SCOPED_TRACE(file);
    EXPECT_EQ(dump(file, "db"), dump(file, "single"));
  }
  result_set* rs = nullptr;
  ASSERT_EQ(get_targets("db", "s1", "p", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:d", "3:a", "3:c", "1:a"}));
}

// Statements of a later source under the keys of tricky_batch(), and subjects of their own.
std::vector<statement> newer_batch() {
  std::vector<statement> list;
  for (int i = 0; i < 40; i++) {
    list.push_back({"t" + std::to_string(i), "p", "a", TERM_RESOURCE});
    list.push_back({"s5", "p", "w" + std::to_string(i), TERM_LITERAL});
    list.push_back({"s1", "p", "n" + std::to_string(i), TERM_RESOURCE});
  }
  return list;
}

// Removes the reverse item of a stored statement (a text target) alone, as a damaged
// file might lack it.
void drop_reverse_item(const char* name, const statement& st, const char* source_id) {
  database_handle* db = get_database(name);
  ASSERT_NE(db, nullptr);
  key_buffer_holder key(make_index_key(text_term(st.target.c_str()), st.kind, st.arc.c_str()));
  key_buffer_holder value(make_index_value(text_term(st.subject.c_str()), TERM_RESOURCE, source_id));
  statement_transaction txn(db);
  EXPECT_EQ(index_put_or_remove(db->files[RINDEX], txn.get(), key.buffer, value.buffer, 1, 0),
            INDEX_DONE);
  EXPECT_EQ(txn.finish(0), 0);
}

// A batch of unasserts gives every statement the result that removing them one by one
// gives (repeats, statements not stored or over the limits, ones whose reverse item is
// missing), counts the same, and leaves the three files the same, where the items of
// a later source come first under the shared keys.
TEST_F(StoreTest, UnassertBatchGivesWhatOneByOneGives) {
  ASSERT_EQ(open_named_database("single", 1, nullptr), 0);
  // The only target of its subject and arc: its removal would take the arc item too,
  // were its reverse item there.
  const statement lone = {"lone", "q", "only", TERM_RESOURCE};
  for (const char* db : {"db", "single"}) {
    write_one_by_one(db, tricky_batch());
    write_one_by_one(db, newer_batch(), "8");
    write_one_by_one(db, {lone});
    drop_reverse_item(db, {"s1", "p", "a", TERM_RESOURCE}, "7");
    drop_reverse_item(db, lone, "7");
  }
  std::vector<statement> removals = tricky_batch();
  removals.push_back({"s1", "p", "never", TERM_RESOURCE});
  removals.push_back({"t3", "p", "a", TERM_RESOURCE});  // stored under the other source
  removals.push_back(lone);
  uint32_t count = assertion_count();
  std::vector<int> batched = write_batch("db", removals, "7", UPDATE_UNASSERT);
  uint32_t batch_counted = assertion_count() - count;
  count = assertion_count();
  std::vector<int> single = write_one_by_one("single", removals, "7", UPDATE_UNASSERT);
  EXPECT_EQ(batched, single);
  EXPECT_EQ(batch_counted, assertion_count() - count);
  // The resource a and the literal a of s1 shared one reverse item's bytes, of which
  // one is missing: the first to go takes the other.
  EXPECT_EQ(batched[1], INDEX_DONE);
  EXPECT_EQ(batched[5], INDEX_NO_CHANGE);
  EXPECT_EQ(batched[4], INDEX_NO_CHANGE) << "a repeat";
  EXPECT_EQ(batched[10], INDEX_REFUSED);
  EXPECT_EQ(batched.back(), INDEX_NO_CHANGE) << "its arc item stays";
  for (const char* file : INDEX_FILE_NAMES) {
    SCOPED_TRACE(file);
    EXPECT_EQ(dump(file, "db"), dump(file, "single"));
  }
  // The later source's statements are next; the subject s5 and s1 arc items that the
  // first source made go with them.
  removals = newer_batch();
  EXPECT_EQ(write_batch("db", removals, "8", UPDATE_UNASSERT),
            write_one_by_one("single", removals, "8", UPDATE_UNASSERT));
  for (const char* file : INDEX_FILE_NAMES) {
    SCOPED_TRACE(file);
    EXPECT_EQ(dump(file, "db"), dump(file, "single"));
  }
}

// The file whose walks fail, and how many of its steps go well before.
DB* failing_file;
std::atomic<int> steps_before_failure;
int fail_in_file(DBC* cursor, DBT* key, DBT* data, uint32_t flags) {
  if (cursor->dbp == failing_file && steps_before_failure.fetch_sub(1) <= 0)
    return DB_PAGE_NOTFOUND;
  return cursor->c_get(cursor, key, data, flags);
}

// A batch of unasserts writes the three files on three threads: a walk that fails in
// any of them, at its first step or a later one, fails the batch, which then removes
// nothing from any file and counts nothing; the batch after it removes as one by one.
TEST_F(StoreTest, UnassertBatchWhoseWriterFailsRemovesNothing) {
  ASSERT_EQ(open_named_database("single", 1, nullptr), 0);
  for (const char* db : {"db", "single"}) {
    write_one_by_one(db, tricky_batch());
    write_one_by_one(db, newer_batch(), "8");
  }
  Pairs before[3];
  for (int f = 0; f < 3; f++) before[f] = dump(INDEX_FILE_NAMES[f]);
  const std::vector<statement> removals = tricky_batch();
  int (*const real_step)(DBC*, DBT*, DBT*, uint32_t) = step_cursor;
  for (int file : {FINDEX, RINDEX, ARCINDEX})
    for (int steps : {0, 2}) {
      SCOPED_TRACE(std::string(INDEX_FILE_NAMES[file]) + " after " + std::to_string(steps));
      std::vector<batch_statement> items = items_of(removals);
      failing_file = get_database("db")->files[file];
      steps_before_failure = steps;
      uint32_t count = assertion_count();
      step_cursor = fail_in_file;
      database_guard guard("db", database_guard::EXCLUSIVE);
      EXPECT_EQ(update_batch("db", items.data(), items.size(), UPDATE_UNASSERT, "7"), ERR_FAILED);
      EXPECT_EQ(guard.release(), ERR_FAILED);
      step_cursor = real_step;
      EXPECT_EQ(assertion_count(), count);
      for (const batch_statement& st : items) EXPECT_EQ(st.result, ERR_FAILED);
      for (int f = 0; f < 3; f++) EXPECT_EQ(dump(INDEX_FILE_NAMES[f]), before[f]) << f;
    }
  EXPECT_EQ(write_batch("db", removals, "7", UPDATE_UNASSERT),
            write_one_by_one("single", removals, "7", UPDATE_UNASSERT));
  for (const char* file : INDEX_FILE_NAMES) {
    SCOPED_TRACE(file);
    EXPECT_EQ(dump(file, "db"), dump(file, "single"));
  }
}

// Where an arc's list holds a source's items: an older source's lie at its back.
TEST_F(StoreTest, ItemsNearerBackTellsTheEndNearerToASource) {
  write_one_by_one("db", tricky_batch());
  write_one_by_one("db", newer_batch(), "8");
  EXPECT_EQ(items_nearer_back("db", "p", "7"), 1);
  EXPECT_EQ(items_nearer_back("db", "p", "8"), 0);
  EXPECT_EQ(items_nearer_back("db", "p", "9"), 2);
  EXPECT_EQ(items_nearer_back("db", "absent", "7"), 2);
  EXPECT_EQ(items_nearer_back("db", "n", "7"), 0) << "a list of one item";
}

// A batch that fails stores nothing, in none of the three files.
TEST_F(StoreTest, FailedBatchStoresNothing) {
  std::vector<statement> list = tricky_batch();
  std::vector<batch_statement> items = items_of(list);
  database_guard guard("db", database_guard::EXCLUSIVE);
  ASSERT_EQ(update_batch("db", items.data(), items.size(), UPDATE_ASSERT, "7"), 0);
  guard.fail(ERR_FAILED);
  EXPECT_EQ(guard.release(), ERR_FAILED);
  for (const char* file : INDEX_FILE_NAMES) EXPECT_EQ(dump(file), Pairs{}) << file;
  EXPECT_EQ(update_batch("db", items.data(), items.size(), UPDATE_ASSERT, "7"), ERR_FAILED)
      << "without the guard";
}

int crash_at = -1;
void crash_at_step(int step) {
  if (step == crash_at) _exit(0);
}

// A child writes a batch and dies at one step of its commit: after each prepare of
// the three transactions, and after each commit. Before the last prepare nothing of
// the batch may come back; from it on, all of it in all three files. So for a batch
// of asserts, and for one of unasserts of statements stored before.
TEST_F(StoreTest, CrashBetweenTheCommitsOfABatchKeepsItWholeOrAbsent) {
  ASSERT_EQ(assert_triple("db", "kept", "p", text_term("before"), TERM_RESOURCE), 0);
  stop_store();
  for (int op : {UPDATE_ASSERT, UPDATE_UNASSERT})
    for (int step = 0; step < 6; step++) {
      SCOPED_TRACE((op == UPDATE_ASSERT ? "asserts, crash after step " : "unasserts, after step ") +
                   std::to_string(step));
      std::string subject = "s" + std::to_string(op) + "-" + std::to_string(step);
      std::vector<statement> batch;
      for (int i = 0; i < 50; i++)
        batch.push_back({subject, "p" + std::to_string(i % 7), subject + "-t" + std::to_string(i),
                         TERM_RESOURCE});
      if (op == UPDATE_UNASSERT) {
        start_store(dir_);
        write_batch("db", batch, "0");
        stop_store();
      }
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        start_store(dir_);
        crash_at = step;
        batch_commit_step = crash_at_step;
        std::vector<batch_statement> items = items_of(batch);
        database_guard guard("db", database_guard::EXCLUSIVE);
        update_batch("db", items.data(), items.size(), op, "0");
        guard.release();
        _exit(3);  // the commit took fewer steps than expected
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
      start_store(dir_);
      bool stored = (step >= 2) == (op == UPDATE_ASSERT);
      for (const statement& st : batch) {
        EXPECT_EQ(has_assertion("db", st.subject.c_str(), st.arc.c_str(), TERM_RESOURCE,
                                text_term(st.target.c_str())),
                  stored ? 1 : 0);
        result_set* rs = nullptr;
        ASSERT_EQ(
            get_sources("db", TERM_RESOURCE, text_term(st.target.c_str()), st.arc.c_str(), &rs), 0);
        EXPECT_EQ(drain(rs), stored ? Strings{"1:" + subject} : Strings{});
      }
      result_set* rs = nullptr;
      ASSERT_EQ(get_arc_sources("db", "p0", &rs), 0);
      Strings sources = drain(rs);
      EXPECT_EQ(std::count(sources.begin(), sources.end(), "1:" + subject), stored ? 1 : 0);
      EXPECT_EQ(has_assertion("db", "kept", "p", TERM_RESOURCE, text_term("before")), 1);
      // Recovery left no transaction undecided: the files take writes again.
      EXPECT_EQ(write_batch("db", {{subject, "after", "x", TERM_RESOURCE}})[0], INDEX_DONE);
      stop_store();
    }
  start_store(dir_);
}

}  // namespace

namespace {

// The store compares keys itself; its order must stay the library's own, in which
// files written before, and tools that open them without the store, walk: bytes as
// unsigned values, a key before its own extensions. Enough keys for inner pages, whose
// separators the store shortens itself too.
TEST_F(StoreTest, KeysKeepTheLibrarysOrder) {
  std::vector<std::string> subjects;
  const char* const starts[] = {"", "a", "ab", "\x7f", "\x80", "\xc3\xa9", "\xff", "s"};
  for (const char* start : starts)
    for (int i = 0; i < 400; i++) subjects.push_back(std::string(start) + std::to_string(i * 7));
  std::vector<statement> list;
  for (const std::string& s : subjects) list.push_back({s, "p", s + "-o", TERM_LITERAL});
  for (size_t first = 0; first < list.size(); first += 1000)
    write_batch("db",
                std::vector<statement>(list.begin() + long(first),
                                       list.begin() + long(std::min(list.size(), first + 1000))));
  std::vector<std::string> keys;
  for (const auto& item : dump("findex.db")) keys.push_back(item.first);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ(keys.size(), subjects.size());
  stop_store();
  for (const char* file : INDEX_FILE_NAMES) {
    DB* verifier = nullptr;
    ASSERT_EQ(db_create(&verifier, nullptr, 0), 0);
    ASSERT_EQ(verifier->set_flags(verifier, DB_DUP), 0);
    EXPECT_EQ(verifier->verify(verifier, (dir_ + "/db/" + file).c_str(), nullptr, nullptr, 0), 0)
        << file;
  }
  // Look-ups outside a guard read the files through reader handles, which compare
  // keys themselves too.
  start_store(dir_);
  for (size_t i = 0; i < subjects.size(); i += 37) {
    const std::string target = subjects[i] + "-o";
    EXPECT_EQ(has_assertion("db", subjects[i].c_str(), "p", TERM_LITERAL, text_term(target.c_str())),
              1)
        << i;
    result_set* rs = nullptr;
    ASSERT_EQ(get_sources("db", TERM_LITERAL, text_term(target.c_str()), "p", &rs), 0);
    EXPECT_EQ(drain(rs), Strings{"1:" + subjects[i]}) << i;
  }
  result_set* rs = nullptr;
  ASSERT_EQ(get_arc_sources("db", "p", &rs), 0);
  EXPECT_EQ(drain(rs).size(), subjects.size());
}

}  // namespace
