// A fresh data directory with the store and Raptor started, and helpers that write
// documents, read files back and list what a database holds.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interchange/interchange.h"
#include "runtime/config.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "store/store.h"
#include "support.h"

class InterchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directory(dir_ + "/data");
    config_from({"interchange_test", "--DIR=" + dir_ + "/data", "--VERBOSITY_MASK=200"});
    ASSERT_EQ(triple_store_init(), 0);
    ASSERT_EQ(import_init(), 0);
    ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
  }

  // From here on the log lines of the classes in mask (hex) go to a file, which
  // read_log() gives back.
  void log_to_file(const char* mask) {
    config_from({"interchange_test", "--DIR=" + dir_ + "/data", std::string("--VERBOSITY_MASK=") + mask,
                 "--LOG_FILE=" + dir_ + "/log"});
  }
  std::string read_log() const { return read_file(dir_ + "/log"); }

  void TearDown() override {
    import_deinit();
    triple_store_deinit();
    config_deinit();
    ASSERT_EQ(chdir("/"), 0);  // out of the data directory, which goes with temp_
  }

  std::string db_dir(const std::string& db = "db") const { return dir_ + "/data/" + db; }

  // Writes a document under the temporary directory; returns its file: URL.
  std::string write_doc(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return "file://" + path;
  }

  static std::string fixture_url(const std::string& name) {
    return std::string("file://") + VELMO_TEST_DATA + "/data/" + name;
  }

  static bool exists(const std::string& path) { return std::filesystem::exists(path); }

  // Every stored statement as "subject arc target", the target written <r>, 'l' or
  // as the integer, in the order of the full walk.
  static std::vector<std::string> statements(const char* db = "db") {
    std::vector<std::string> out;
    result_set* rs = nullptr;
    if (find_statements(db, nullptr, nullptr, 0, term_value{}, &rs) != 0) return out;
    while (result_next(rs) == 0) {
      const char* subject = nullptr;
      const char* arc = nullptr;
      term_value value;
      int32_t kind = 0;
      result_subject(rs, &subject);
      result_arc(rs, &arc);
      result_value(rs, &value);
      result_type(rs, &kind);
      std::string target = kind == TERM_INTEGER    ? std::to_string(value.integer)
                           : kind == TERM_RESOURCE ? "<" + std::string(value.text) + ">"
                                                   : "'" + std::string(value.text) + "'";
      out.push_back(std::string(subject) + " " + arc + " " + target);
    }
    result_close(rs);
    return out;
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  TempDir temp_{"velmo-interchange"};
  std::string dir_ = temp_.path();
};
