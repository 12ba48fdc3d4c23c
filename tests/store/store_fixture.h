// A fresh data directory with the store started on it, and helpers that read the
// index files and result sets back as texts.
#pragma once

#include <db.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "store/store.h"
#include "index_dump.h"
#include "support.h"

// One statement of a test's batch, and the batch as update_batch takes it (texts of the
// list, which must outlive it).
struct statement {
  std::string subject, arc, target;
  int kind;
};

inline std::vector<batch_statement> items_of(const std::vector<statement>& list) {
  std::vector<batch_statement> items;
  for (const statement& st : list) {
    term_value target =
        st.kind == TERM_INTEGER ? int_term(std::stoi(st.target)) : text_term(st.target.c_str());
    items.push_back(batch_statement{st.subject.c_str(), st.arc.c_str(), target, st.kind, 99});
  }
  return items;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    start_dir_ = cwd;
    ASSERT_FALSE(dir_.empty());
    start_store(dir_);
    ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
  }
  void TearDown() override {
    stop_store();
    ASSERT_EQ(chdir(start_dir_.c_str()), 0);
  }

  // log_file, when given, receives the log lines of the classes in mask (hex).
  void start_store(const std::string& data_dir, const char* mask = "0",
                   const std::string& log_file = "") {
    std::vector<std::string> args = {"store_test", "--DIR=" + data_dir, std::string("--VERBOSITY_MASK=") + mask};
    if (!log_file.empty()) args.push_back("--LOG_FILE=" + log_file);
    config_from(args);
    ASSERT_EQ(triple_store_init(), 0);
  }

  // Restarts the store logging the classes of mask to a file; read_log() gives its text.
  void restart_with_log(const char* mask) {
    stop_store();
    start_store(dir_, mask, dir_ + "/log");
  }
  std::string read_log() { return read_file(dir_ + "/log"); }
  void stop_store() {
    triple_store_deinit();
    config_deinit();
  }

  // Every key/value pair of one index file of database db, in stored order.
  std::vector<std::pair<std::string, std::string>> dump(const char* file,
                                                        const char* db = "db") {
    return dump_index_file(dir_ + "/" + db, file);
  }

  TempDir temp_{"velmo_store"};
  std::string dir_ = temp_.path();
  std::string start_dir_;
};

// The items left in a result set as "kind:text" (integers in decimal), to its end;
// the walk must end at its end, not at a failure.
inline std::vector<std::string> walk_items(result_set* rs) {
  std::vector<std::string> out;
  int step;
  while ((step = result_next(rs)) == 0) {
    int32_t kind = 0, length = 0;
    term_value value;
    EXPECT_EQ(result_type(rs, &kind), 0);
    EXPECT_EQ(result_length(rs, &length), 0);
    EXPECT_EQ(result_value(rs, &value), 0);
    if (kind == TERM_INTEGER) {
      EXPECT_EQ(length, 4);
      out.push_back("2:" + std::to_string(value.integer));
    } else {
      EXPECT_EQ(value.text[length], '\0');
      out.push_back(std::to_string(kind) + ":" + std::string(value.text, size_t(length)));
    }
  }
  EXPECT_EQ(step, RESULT_END);
  return out;
}

// The items of a result set, as walk_items gives them; closes it.
inline std::vector<std::string> drain(result_set* raw) {
  result_set_ptr rs(raw);
  return walk_items(rs.get());
}

// The statements of find_statements as "subject arc kind:text".
inline std::vector<std::string> all_statements(const char* db = "db") {
  result_set* raw = nullptr;
  EXPECT_EQ(find_statements(db, nullptr, nullptr, 0, term_value{}, &raw), 0);
  result_set_ptr rs(raw);
  std::vector<std::string> out;
  while (result_next(rs.get()) == 0) {
    const char* subject = nullptr;
    const char* arc = nullptr;
    int32_t kind = 0;
    term_value value;
    EXPECT_EQ(result_subject(rs.get(), &subject), 0);
    EXPECT_EQ(result_arc(rs.get(), &arc), 0);
    result_type(rs.get(), &kind);
    result_value(rs.get(), &value);
    std::string target = kind == TERM_INTEGER ? std::to_string(value.integer)
                                              : std::string(result_text(rs.get()));
    out.push_back(std::string(subject) + " " + arc + " " + std::to_string(kind) + ":" + target);
  }
  return out;
}

using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
