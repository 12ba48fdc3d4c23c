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

class InterchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-interchange-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/data");
    std::string dir_arg = "--DIR=" + dir_ + "/data";
    std::string mask_arg = "--VERBOSITY_MASK=200";
    char name[] = "interchange_test";
    char* argv[] = {name, dir_arg.data(), mask_arg.data()};
    config_init(3, argv);
    ASSERT_EQ(triple_store_init(), 0);
    ASSERT_EQ(import_init(), 0);
    ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
  }

  // From here on the log lines of the classes in mask (hex) go to a file, which
  // read_log() gives back.
  void log_to_file(const char* mask) {
    std::string dir_arg = "--DIR=" + dir_ + "/data";
    std::string mask_arg = std::string("--VERBOSITY_MASK=") + mask;
    std::string log_arg = "--LOG_FILE=" + dir_ + "/log";
    char name[] = "interchange_test";
    char* argv[] = {name, dir_arg.data(), mask_arg.data(), log_arg.data()};
    config_init(4, argv);
  }
  std::string read_log() const { return read_file(dir_ + "/log"); }

  void TearDown() override {
    import_deinit();
    triple_store_deinit();
    config_deinit();
    if (chdir("/") == 0) std::filesystem::remove_all(dir_);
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

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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

  std::string dir_;
};
