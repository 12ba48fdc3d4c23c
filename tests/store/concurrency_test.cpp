// Several threads write and walk one database at once under its reader-writer lock;
// afterwards every index agrees with the others and with what the writers did.
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "store/store_internal.h"
#include "store_fixture.h"

namespace {

constexpr int WRITERS = 4;
constexpr int READERS = 4;
constexpr int OPS_PER_WRITER = 300;
const char* const ARCS[] = {"p0", "p1", "p2"};

struct statement {
  std::string subject, arc, target;
  bool operator<(const statement& o) const {
    return std::tie(subject, arc, target) < std::tie(o.subject, o.arc, o.target);
  }
};

// What a reader checks under the shared lock: the arc index lists each subject once
// and only while it has a target for the arc; every target leads back to it.
std::string check_arc(const char* arc) {
  database_guard guard("db", database_guard::SHARED);
  result_set* rs = nullptr;
  if (get_arc_sources("db", arc, &rs) != 0) return "arc sources failed";
  std::set<std::string> seen;
  for (const std::string& item : drain(rs)) {
    std::string subject = item.substr(2);
    if (!seen.insert(subject).second) return "subject listed twice: " + subject;
    if (get_targets("db", subject.c_str(), arc, &rs) != 0) return "targets failed";
    Strings targets = drain(rs);
    if (targets.empty()) return "arc lists a subject without targets: " + subject;
    for (const std::string& t : targets) {
      if (get_sources("db", TERM_RESOURCE, text_term(t.c_str() + 2), arc, &rs) != 0)
        return "sources failed";
      Strings sources = drain(rs);
      if (std::find(sources.begin(), sources.end(), "1:" + subject) == sources.end())
        return "no reverse item for " + subject + " " + arc + " " + t;
    }
  }
  return "";
}

class ConcurrencyTest : public StoreTest {
 protected:
  void run_writers_and_readers();
};

void ConcurrencyTest::run_writers_and_readers() {
  std::atomic<int> writers_left{WRITERS};
  std::set<statement> models[WRITERS];
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; w++) {
    threads.emplace_back([w, &models, &writers_left] {
      std::mt19937 random(unsigned(w + 1));
      for (int i = 0; i < OPS_PER_WRITER; i++) {
        // Each writer owns its subjects; arcs and targets are shared.
        statement st{"w" + std::to_string(w) + "s" + std::to_string(random() % 10),
                     ARCS[random() % 3], "o" + std::to_string(random() % 8)};
        database_guard guard("db", database_guard::EXCLUSIVE);
        if (random() % 3 == 0) {
          ASSERT_EQ(unassert_triple("db", st.subject.c_str(), st.arc.c_str(),
                                    text_term(st.target.c_str()), TERM_RESOURCE), 0);
          models[w].erase(st);
        } else {
          ASSERT_EQ(assert_triple("db", st.subject.c_str(), st.arc.c_str(),
                                  text_term(st.target.c_str()), TERM_RESOURCE), 0);
          models[w].insert(st);
        }
      }
      writers_left--;
    });
  }
  std::atomic<int> problems{0};
  std::string first_problem;
  std::mutex problem_mutex;
  for (int r = 0; r < READERS; r++) {
    threads.emplace_back([&, r] {
      int rounds = 0;
      while (writers_left > 0 || rounds < 3) {
        std::string problem = check_arc(ARCS[(r + rounds++) % 3]);
        if (!problem.empty() && problems++ == 0) {
          std::lock_guard<std::mutex> lock(problem_mutex);
          first_problem = problem;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(problems, 0) << first_problem;

  Strings expected;
  for (const std::set<statement>& model : models)
    for (const statement& st : model) expected.push_back(st.subject + " " + st.arc + " 1:" + st.target);
  std::sort(expected.begin(), expected.end());
  Strings stored = all_statements();
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);
  size_t pairs = 0;
  for (const char* arc : ARCS) {
    EXPECT_EQ(check_arc(arc), "");
    std::set<std::string> subjects;
    for (const std::set<statement>& model : models)
      for (const statement& st : model)
        if (st.arc == arc) subjects.insert(st.subject);
    pairs += subjects.size();
  }
  EXPECT_EQ(dump("rindex.db").size(), expected.size());
  EXPECT_EQ(dump("arcindex.db").size(), pairs);
}

// Readers on their own read-only handles, which must see each write once it is done.
TEST_F(ConcurrencyTest, ReadersWithPrivateHandles) { run_writers_and_readers(); }

// Readers on handles of the shared environment.
TEST_F(ConcurrencyTest, ReadersInTheEnvironment) {
  stop_store();
  set_store_tuning(STORE_CACHE_BYTES, false);
  start_store(dir_);
  run_writers_and_readers();
  stop_store();
  set_store_tuning(STORE_CACHE_BYTES, true);
  start_store(dir_);
}

}  // namespace

namespace {

// A delete with `where` removes statements while its own walk is open: the walk, on
// the writer's handles, goes on over what is left and sees each removal.
TEST_F(StoreTest, WalkWhileRemovingUnderTheExclusiveGuard) {
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(assert_triple("db", "s", "p", int_term(i), TERM_INTEGER), 0);
  result_set* before = nullptr;
  ASSERT_EQ(get_targets("db", "s", "p", &before), 0);  // a reader handle, then stale
  EXPECT_EQ(drain(before).size(), 50u);
  {
    database_guard guard("db", database_guard::EXCLUSIVE);
    result_set* raw = nullptr;
    ASSERT_EQ(get_targets("db", "s", "p", &raw), 0);
    result_set_ptr rs(raw);
    int removed = 0;
    while (result_next(rs.get()) == 0) {
      term_value v;
      ASSERT_EQ(result_value(rs.get(), &v), 0);
      ASSERT_EQ(unassert_triple("db", "s", "p", int_term(v.integer), TERM_INTEGER), 0);
      removed++;
    }
    EXPECT_EQ(removed, 50);
  }
  database_guard guard("db", database_guard::SHARED);
  EXPECT_EQ(has_assertion("db", "s", "p", TERM_INTEGER, int_term(7)), 0);
  result_set* after = nullptr;
  ASSERT_EQ(get_targets("db", "s", "p", &after), 0);
  EXPECT_TRUE(drain(after).empty());
  result_set* arcs = nullptr;
  ASSERT_EQ(get_arc_sources("db", "p", &arcs), 0);
  EXPECT_TRUE(drain(arcs).empty());
}

}  // namespace

namespace {

// A command that writes in batches, each under a guard of its own, lets a writer that
// waits for the guard in before its next batch, although the lock would let it take
// the guard straight back.
TEST_F(StoreTest, BatchWriterLetsAWaitingWriterIn) {
  database_handle* db = get_database("db");
  ASSERT_NE(db, nullptr);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    std::atomic<bool> had_it{false};
    database_guard batch(db, database_guard::EXCLUSIVE);
    std::thread other([&] {
      database_guard guard(db, database_guard::EXCLUSIVE);
      had_it = true;
    });
    while (db->lock.writers_waiting() == 0) std::this_thread::yield();
    ASSERT_EQ(batch.release(), 0);
    let_waiting_writers_in("db");
    database_guard next(db, database_guard::EXCLUSIVE);
    EXPECT_TRUE(had_it.load());
    ASSERT_EQ(next.release(), 0);
    other.join();
  }
}

}  // namespace
