// Transactions and their log: checkpoints keep the log bounded, and what it held
// survives them; an aborted transaction leaves readers nothing of its writes.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "store/store_internal.h"
#include "store_fixture.h"
#include "support.h"

namespace {

int log_files(const std::string& data_dir) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir + "/" + LOG_FOLDER))
    if (entry.path().filename().string().starts_with("log.")) n++;
  return n;
}

std::string object(int i) { return "object number " + std::to_string(i); }

constexpr int kStatements = 6000;

// Writes count statements from object number from on, in batches of at most 500,
// their objects padded by pad bytes.
void write_statements(size_t pad = 0, int count = kStatements, int from = 0) {
  for (int first = from; first < from + count; first += 500) {
    database_guard batch("db", database_guard::EXCLUSIVE);
    for (int i = first; i < std::min(first + 500, from + count); i++) {
      std::string text = object(i) + std::string(pad, '.');
      ASSERT_EQ(assert_triple("db", "s", "p", text_term(text.c_str()), TERM_LITERAL), 0);
    }
    ASSERT_EQ(batch.release(), 0);
  }
}

// Small log files, in a data directory of their own: a log file keeps the size it was
// made with. Only the checkpoint taken here removes files.
TEST_F(StoreTest, CheckpointsRemoveTheLogFilesRecoveryNoLongerNeeds) {
  stop_store();
  std::string data = dir_ + "/small-log";
  ASSERT_TRUE(std::filesystem::create_directory(data));
  set_store_tuning(STORE_CACHE_BYTES, true, 256u << 10);
  start_store(data);
  stop_checkpoints();
  ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
  ASSERT_NO_FATAL_FAILURE(write_statements());
  int before = log_files(data);
  EXPECT_GT(before, 3);
  ASSERT_EQ(take_checkpoint(true), 0);
  EXPECT_LE(log_files(data), 2) << before << " before";
  stop_store();
  set_store_tuning(STORE_CACHE_BYTES);
  start_store(data);
  for (int i = 0; i < kStatements; i += 97)
    EXPECT_EQ(has_assertion("db", "s", "p", TERM_LITERAL, text_term(object(i).c_str())), 1) << i;
  stop_store();
  start_store(dir_);
}

// The checkpoint thread keeps the log to a few files however fast it grows, so that
// the index files stay close behind it: a start after a crash writes what they lack
// and needs that much free space.
TEST_F(StoreTest, CheckpointThreadKeepsTheLogShort) {
  stop_store();
  std::string data = dir_ + "/small-log";
  ASSERT_TRUE(std::filesystem::create_directory(data));
  set_store_tuning(STORE_CACHE_BYTES, true, 256u << 10);
  start_store(data);
  ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
  ASSERT_NO_FATAL_FAILURE(write_statements(1000));  // some 15 MiB of log
  // Then a quarter MiB of log at a time, each followed by a look of the thread that
  // began after it. Within the 2 MiB that call for a checkpoint, one is taken with
  // no write beside it, and the log shrinks to the file it ends in and the next.
  constexpr int kFewFiles = 3;
  constexpr int kChunks = 12;
  int chunk = 0;
  for (; chunk < kChunks && log_files(data) > kFewFiles; chunk++) {
    ASSERT_NO_FATAL_FAILURE(write_statements(1000, 100, kStatements + 100 * chunk));
    uint64_t seen = checkpoint_looks.load();
    ASSERT_TRUE(wait_until([&] { return checkpoint_looks.load() >= seen + 2; }))
        << "the checkpoint thread stopped looking";
  }
  EXPECT_LE(log_files(data), kFewFiles) << "after " << chunk << " more writes";
  stop_store();
  set_store_tuning(STORE_CACHE_BYTES);
  start_store(dir_);
}

// A flush beside a writer (sync_database takes no guard) writes the pages of its
// transaction to the files; once it is aborted, readers, who read the files, must not
// find the statement there.
TEST_F(StoreTest, AbortedWritesFlushedMeanwhileStayUnseen) {
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("kept"), TERM_RESOURCE), 0);
  {
    database_guard writer("db", database_guard::EXCLUSIVE);
    ASSERT_EQ(assert_triple("db", "s", "p", text_term("undone"), TERM_RESOURCE), 0);
    ASSERT_EQ(sync_database("db"), 0);
    writer.fail(ERR_FAILED);
    EXPECT_EQ(writer.release(), ERR_FAILED);
  }
  EXPECT_EQ(has_assertion("db", "s", "p", TERM_RESOURCE, text_term("undone")), 0);
  EXPECT_EQ(has_assertion("db", "s", "p", TERM_RESOURCE, text_term("kept")), 1);
  result_set* rs = nullptr;
  ASSERT_EQ(get_arc_sources("db", "p", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:s"}));
}

bool write_in_the_flush;
void write_while_flushing(database_handle*) {
  if (!write_in_the_flush) return;
  write_in_the_flush = false;
  std::thread writer(
      [] { EXPECT_EQ(assert_triple("db", "s", "p", text_term("late"), TERM_RESOURCE), 0); });
  writer.join();
}

// A write acknowledged while a flush for readers was ending, after the files were
// written, was once taken as flushed: later readers opened handles over files that
// lacked it, by subject and by target.
TEST_F(StoreTest, WriteDuringAReadersFlushReachesTheNextReaders) {
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("early"), TERM_RESOURCE), 0);
  write_in_the_flush = true;
  after_index_flush = write_while_flushing;
  result_set* rs = nullptr;
  ASSERT_EQ(get_targets("db", "s", "p", &rs), 0);
  drain(rs);
  after_index_flush = [](database_handle*) {};
  ASSERT_FALSE(write_in_the_flush);
  ASSERT_EQ(get_targets("db", "s", "p", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:late", "1:early"}));
  ASSERT_EQ(get_sources("db", TERM_RESOURCE, text_term("late"), "p", &rs), 0);
  EXPECT_EQ(drain(rs), Strings{"1:s"});
}

}  // namespace
