// Replays every kept fuzz case of a subsystem (its fuzz_cases folder) through its
// fuzzer's entry point, which aborts, failing the test, when a check of its own fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzCases, ReplayClean) {
  const std::filesystem::path folder = VELMO_TEST_DATA "/fuzz_cases";
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().string());
    std::string bytes = read_file(entry.path().string());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    replayed++;
  }
  EXPECT_GT(replayed, 0) << "no cases in " << folder;
}
