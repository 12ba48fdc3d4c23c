// Helpers of the access tests: files in a scratch folder, settings that name them,
// and the log text a loader wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "support.h"

inline std::string scratch_path(const std::string& name) {
  return testing::TempDir() + "velmo_access_" + std::to_string(getpid()) + "_" + name;
}

// Replaces every "$F" in text by path, so expected logs can name the file.
inline std::string with_path(std::string text, const std::string& path) {
  for (size_t at = text.find("$F"); at != std::string::npos; at = text.find("$F", at)) {
    text.replace(at, 2, path);
    at += path.size();
  }
  return text;
}

// Settings for one run: each "NAME=value" becomes --NAME=value, and the log goes to
// a fresh file whose text log() returns. Releases the settings when it goes.
class SettingsRun {
 public:
  explicit SettingsRun(std::vector<std::string> settings) : log_path_(scratch_path("log")) {
    unsetenv("VELMO_USERS");
    unsetenv("VELMO_IP_RANGES");
    unlink(log_path_.c_str());
    settings.push_back("LOG_FILE=" + log_path_);
    std::vector<std::string> args{"access_test"};
    for (const std::string& s : settings) args.push_back("--" + s);
    EXPECT_EQ(config_from(args), 0);
  }
  SettingsRun(const SettingsRun&) = delete;
  SettingsRun& operator=(const SettingsRun&) = delete;
  ~SettingsRun() {
    config_deinit();
    unlink(log_path_.c_str());
  }
  std::string log() const { return read_file(log_path_); }

 private:
  std::string log_path_;
};
