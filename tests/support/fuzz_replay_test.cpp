// Replays every kept fuzz case of a subsystem (its fuzz_cases folder) through its
// fuzzer's entry point, which aborts, failing the test, when a check of its own fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The entries of /tmp whose names hold this process's id, as a fuzzer's scratch files do.
std::set<std::string> scratch_files() {
  const std::string mark = "_" + std::to_string(getpid()) + "_";
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    std::string name = entry.path().filename().string();
    if (name.find(mark) != std::string::npos) names.insert(name);
  }
  return names;
}

}  // namespace

TEST(FuzzCases, ReplayClean) {
  const std::filesystem::path folder = VELMO_TEST_DATA "/fuzz_cases";
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().string());
    std::string bytes = read_file(entry.path().string());
    std::set<std::string> before = scratch_files();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(scratch_files(), before) << "an input left files behind";
    replayed++;
  }
  EXPECT_GT(replayed, 0) << "no cases in " << folder;
}
