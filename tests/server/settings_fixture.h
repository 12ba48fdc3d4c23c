// Settings from a made-up command line, with the log going to a file the test reads.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/config.h"
#include "support.h"

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    log_path_ = dir_ + "/log";
  }
  void TearDown() override {
    config_deinit();
  }

  // config_init with the program name, --LOG_FILE and args; the log file starts empty.
  void configure(const std::vector<std::string>& args) {
    config_deinit();
    std::filesystem::remove(log_path_);
    args_ = {"velmo", "--LOG_FILE=" + log_path_};
    args_.insert(args_.end(), args.begin(), args.end());
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    config_init(int(args_.size()), argv_.data());
  }

  std::string log() const { return read_file(log_path_); }

  TempDir temp_{"velmo-server-unit"};
  std::string dir_ = temp_.path();
  std::string log_path_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};
