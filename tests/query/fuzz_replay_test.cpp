// Replays every kept fuzz case through the fuzzer's entry point.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Feeds each file of the data folder, byte for byte, to the one fuzz entry point linked into this
// test and expects 0 back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzCases, ReplayClean) {
  const std::filesystem::path folder = VELMO_TEST_DATA "/fuzz_cases";
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    replayed++;
  }
  // An empty folder would otherwise pass, since the loop would have checked nothing.
  EXPECT_GT(replayed, 0);
}
