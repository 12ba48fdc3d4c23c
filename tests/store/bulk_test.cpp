// Bulk builds: files built outside the log hold exactly what one batch through the log
// leaves, whatever other commands write meanwhile; a swap that fails or a crash at any
// step of it leaves the database as it was, or holds the whole build.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/store_internal.h"
#include "store_fixture.h"

namespace {

// The statements as one batch through the log, under db's exclusive guard.
void write_logged(const char* db, const std::vector<statement>& list, const char* source_id) {
  std::vector<batch_statement> items = items_of(list);
  database_guard guard(db, database_guard::EXCLUSIVE);
  EXPECT_EQ(update_batch(db, items.data(), items.size(), UPDATE_ASSERT, source_id), 0);
  EXPECT_EQ(guard.release(), 0);
}

// Statements whose order matters: repeats, also far apart; several targets of one
// subject and arc; a literal and a resource of one text; integers; one over the limits;
// subjects and arcs that hold '|', so that two statements share a forward key split
// differently; many subjects of one arc and of one target; line feeds in a literal.
std::vector<statement> tricky_document() {
  std::vector<statement> list = {
      {"s2", "p", "b", TERM_RESOURCE},
      {"s1", "p", "a", TERM_RESOURCE},
      {"s1", "p", "c", TERM_LITERAL},
      {"s1", "q", "c", TERM_RESOURCE},
      {"s2", "p", "b", TERM_RESOURCE},
      {"s1", "p", "a", TERM_LITERAL},
      {"s3", "n", "42", TERM_INTEGER},
      {"s3", "n", "-42", TERM_INTEGER},
      {"s4", "p", std::string(MAX_KEY_LENGTH, 'x'), TERM_LITERAL},
      {"a|b", "p", "t", TERM_RESOURCE},
      {"a", "b|p", "t", TERM_RESOURCE},
      {"a", "b|p", "u", TERM_LITERAL},
      {"s6", "p", "line\nfeed", TERM_LITERAL},
  };
  for (int i = 0; i < 3000; i++) {
    std::string n = std::to_string(i % 700);
    list.push_back({"e" + n, "p" + std::to_string(i % 5), "o" + std::to_string(i % 37),
                    i % 3 ? TERM_RESOURCE : TERM_LITERAL});
    if (i % 11 == 0) list.push_back({"e" + n, "n", std::to_string(i % 13), TERM_INTEGER});
  }
  list.push_back({"s1", "p", "c", TERM_LITERAL});
  list.push_back({"e5", "p0", "o5", TERM_LITERAL});
  return list;
}

class BulkTest : public StoreTest {
 protected:
  void TearDown() override {
    bulk_run_bytes = 0;
    bulk_swap_step = [](int) { return 0; };
    StoreTest::TearDown();
  }

  // Builds the statements into db under source_id up to its publish, with meanwhile run
  // once they are all added; the publish's result. The build is ended, or, with left
  // given, handed over through it.
  int build(const char* db, const std::vector<statement>& list, const char* source_id,
            void (*meanwhile)() = nullptr, bulk_build** left = nullptr) {
    bulk_build* b = nullptr;
    EXPECT_EQ(bulk_begin(db, source_id, "0", 0, &b), 1);
    if (!b) return ERR_FAILED;
    std::vector<batch_statement> items = items_of(list);
    for (size_t at = 0; at < items.size(); at += 500)
      EXPECT_EQ(bulk_add(b, items.data() + at, std::min<size_t>(500, items.size() - at)), 0);
    EXPECT_EQ(items[8].result, INDEX_REFUSED);
    if (meanwhile) meanwhile();
    int rc = bulk_write_files(b);
    if (rc == 0) rc = bulk_publish(b);
    if (left)
      *left = b;
    else
      bulk_end(b);
    return rc;
  }

  void expect_same_files(const char* a, const char* b) {
    for (const char* file : INDEX_FILE_NAMES) {
      SCOPED_TRACE(file);
      EXPECT_EQ(dump(file, a), dump(file, b));
    }
  }

  bool build_files_left(const char* db = "db") {
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/" + db))
      if (entry.path().string().ends_with(BULK_BUILD_SUFFIX)) return true;
    return false;
  }
};

// A sixth of the cache keeps every run in memory; a few kilobytes spill dozens.
TEST_F(BulkTest, BuiltFilesHoldWhatOneLoggedBatchLeaves) {
  for (size_t run_bytes : {size_t(0), size_t(4096)}) {
    SCOPED_TRACE("run bytes " + std::to_string(run_bytes));
    std::string built = "b" + std::to_string(run_bytes), logged = "l" + std::to_string(run_bytes);
    ASSERT_EQ(open_named_database(built.c_str(), 1, nullptr), 0);
    ASSERT_EQ(open_named_database(logged.c_str(), 1, nullptr), 0);
    bulk_run_bytes = run_bytes;
    uint32_t before = assertion_count();
    ASSERT_EQ(build(built.c_str(), tricky_document(), "3"), 0);
    uint32_t counted = assertion_count() - before;
    before = assertion_count();
    write_logged(logged.c_str(), tricky_document(), "3");
    EXPECT_EQ(counted, assertion_count() - before);
    expect_same_files(built.c_str(), logged.c_str());
    EXPECT_FALSE(build_files_left(built.c_str()));
    // The published files take writes through the log as any others.
    ASSERT_EQ(assert_triple(built.c_str(), "e1", "p1", text_term("late"), TERM_RESOURCE), 0);
    ASSERT_EQ(assert_triple(logged.c_str(), "e1", "p1", text_term("late"), TERM_RESOURCE), 0);
    expect_same_files(built.c_str(), logged.c_str());
  }
}

// A build begins only on a database that holds no statement, and one at a time.
TEST_F(BulkTest, BuildBeginsOnlyOnAnEmptyDatabase) {
  bulk_build* first = nullptr;
  ASSERT_EQ(bulk_begin("db", "1", "1", 10, &first), 1);
  bulk_build* second = nullptr;
  EXPECT_EQ(bulk_begin("db", "2", "2", 10, &second), 0);
  EXPECT_EQ(second, nullptr);
  bulk_end(first);
  ASSERT_EQ(bulk_begin("db", "2", "2", 10, &second), 1);
  bulk_end(second);
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE), 0);
  EXPECT_EQ(bulk_begin("db", "3", "3", 10, &second), 0);
  EXPECT_EQ(bulk_begin("none", "3", "3", 10, &second), ERR_NO_DATABASE);
}

void insert_unrelated() {
  EXPECT_EQ(assert_triple("db", "other", "p1", text_term("o5"), TERM_RESOURCE), 0);
  EXPECT_EQ(assert_triple("db", "other", "n", int_term(7), TERM_INTEGER), 0);
  EXPECT_EQ(assert_triple("db", "gone", "p", text_term("x"), TERM_RESOURCE), 0);
  EXPECT_EQ(unassert_triple("db", "gone", "p", text_term("x"), TERM_RESOURCE), 0);
}

void insert_sharing_a_subject_and_arc() {
  EXPECT_EQ(assert_triple("db", "e5", "p0", text_term("o5"), TERM_LITERAL), 0);
}

// What other commands wrote while the build ran ends where it would had it come before
// the build through the log: folded in when it shares no subject and arc with the
// build, else the build's statements go through the log after it.
TEST_F(BulkTest, WritesDuringTheBuildEndAsBeforeALoggedBatch) {
  struct Case {
    const char* what;
    void (*meanwhile)();
    int published;
  };
  const Case kCases[] = {
      {"unrelated inserts and a delete: folded", insert_unrelated, 0},
      {"a shared subject and arc: through the log", insert_sharing_a_subject_and_arc, BULK_REPLAY},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    stop_store();
    std::filesystem::remove_all(dir_ + "/db");
    std::filesystem::remove_all(dir_ + "/ref");
    start_store(dir_);
    ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
    ASSERT_EQ(open_named_database("ref", 1, nullptr), 0);
    bulk_run_bytes = 4096;
    bulk_build* b = nullptr;
    ASSERT_EQ(build("db", tricky_document(), "3", c.meanwhile, &b), c.published);
    if (c.published == BULK_REPLAY) {
      ASSERT_EQ(bulk_replay(
                    b,
                    [](void*, batch_statement* items, size_t n) {
                      database_guard guard("db", database_guard::EXCLUSIVE);
                      int rc = update_batch("db", items, n, UPDATE_ASSERT, "3");
                      int ended = guard.release();
                      return rc < 0 ? rc : ended;
                    },
                    nullptr),
                0);
      // The load's lines, written through the log again, stay at a start after a crash.
      EXPECT_FALSE(
          std::filesystem::exists(dir_ + "/db/build.0-0" + std::string(BULK_BUILD_SUFFIX)));
    }
    bulk_end(b);
    EXPECT_FALSE(build_files_left());
    // The reference: the same writes, then the build's statements in batches.
    std::vector<std::string> dbs = {"db"};
    if (c.meanwhile == insert_unrelated) {
      EXPECT_EQ(assert_triple("ref", "other", "p1", text_term("o5"), TERM_RESOURCE), 0);
      EXPECT_EQ(assert_triple("ref", "other", "n", int_term(7), TERM_INTEGER), 0);
      write_logged("ref", tricky_document(), "3");
    } else {
      EXPECT_EQ(assert_triple("ref", "e5", "p0", text_term("o5"), TERM_LITERAL), 0);
      std::vector<statement> list = tricky_document();
      for (size_t at = 0; at < list.size(); at += 4096)
        write_logged("ref",
                     std::vector<statement>(list.begin() + long(at),
                                            list.begin() + long(std::min(list.size(), at + 4096))),
                     "3");
    }
    expect_same_files("db", "ref");
  }
}

int fail_first_step(int step) { return step == 0 ? ERR_FAILED : 0; }

// A publish that fails before it is decided leaves the database's own files, empty and
// serving, and no file of the build; a later build publishes.
TEST_F(BulkTest, FailedPublishLeavesTheDatabaseAsItWas) {
  bulk_swap_step = fail_first_step;
  uint32_t before = assertion_count();
  EXPECT_EQ(build("db", tricky_document(), "3"), ERR_FAILED);
  EXPECT_EQ(assertion_count(), before);
  for (const char* file : INDEX_FILE_NAMES) EXPECT_EQ(dump(file), Pairs{}) << file;
  EXPECT_FALSE(build_files_left());
  bulk_swap_step = [](int) { return 0; };
  ASSERT_EQ(open_named_database("ref", 1, nullptr), 0);
  ASSERT_EQ(build("db", tricky_document(), "3"), 0);
  write_logged("ref", tricky_document(), "3");
  expect_same_files("db", "ref");
}

int crash_at = -1;
int crash_at_step(int step) {
  if (step == crash_at) _exit(0);
  return 0;
}

// A child builds and dies at one step of its publish: before it is decided, then after
// each remove and each rename of its swap, each inside its transaction, and before its
// end. Dying before leaves the database empty at the restart, with no file of the build
// and the load's lines out of its log; dying once it is decided leaves all of it.
TEST_F(BulkTest, CrashDuringTheSwapLeavesTheDatabaseEmptyOrWhole) {
  ASSERT_EQ(open_named_database("ref", 1, nullptr), 0);
  write_logged("ref", tricky_document(), "3");
  Pairs reference[3];
  for (int i = 0; i < 3; i++) reference[i] = dump(INDEX_FILE_NAMES[i], "ref");
  stop_store();
  for (int step = 0; step < 8; step++) {
    SCOPED_TRACE("crash after step " + std::to_string(step));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      start_store(dir_);
      crash_at = step;
      bulk_swap_step = crash_at_step;
      bulk_build* b = nullptr;
      if (bulk_begin("db", "3", "1", 4, &b) != 1) _exit(4);
      std::vector<statement> list = tricky_document();
      std::vector<batch_statement> items = items_of(list);
      bulk_add(b, items.data(), items.size());
      if (bulk_write_files(b) != 0) _exit(5);
      bulk_publish(b);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The load's log, longer than it was when the build began, is cut back to that.
    write_file(dir_ + "/db/1.dbfl", "url\nsome lines of the build\n");
    start_store(dir_);
    bool whole = step > 0;
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(dump(INDEX_FILE_NAMES[i]), whole ? reference[i] : Pairs{}) << INDEX_FILE_NAMES[i];
    EXPECT_FALSE(build_files_left());
    EXPECT_EQ(read_file(dir_ + "/db/1.dbfl"), whole ? "url\nsome lines of the build\n" : "url\n");
    EXPECT_EQ(assert_triple("db", "after", "p", text_term("x"), TERM_RESOURCE), 0);
    EXPECT_EQ(unassert_triple("db", "after", "p", text_term("x"), TERM_RESOURCE), 0);
    if (whole) {
      stop_store();
      std::filesystem::remove_all(dir_ + "/db");
      start_store(dir_);
      ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
    }
    stop_store();
  }
  start_store(dir_);
}

}  // namespace
