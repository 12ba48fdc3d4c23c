// Source-log registration, numbering, reopening and the list rebuilt after a restart.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "store_fixture.h"

namespace {

class SourceLogTest : public StoreTest {
 protected:
  // Opens the log of url; returns its number text ("" when none) and closes the file.
  std::string open_log(const char* url, int create, const char* body = nullptr) {
    const char* number = nullptr;
    FILE* file = nullptr;
    EXPECT_EQ(open_source_log("db", url, &number, &file, create), 0);
    if (file && body) fputs(body, file);
    if (file) fclose(file);
    return number ? number : "";
  }
  std::string file_text(const std::string& name) { return read_file(dir_ + "/db/" + name); }
};

TEST_F(SourceLogTest, NumbersHeadersAndReuse) {
  EXPECT_EQ(open_log("file:/a.nt", 0), "");  // no log and no create: nothing
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/db/1.dbfl"));
  EXPECT_EQ(open_log("file:/a.nt", 1, "p\ts\t<o>\n"), "1");
  EXPECT_EQ(open_log("file:/b.nt", 1), "2");
  // Another letter case of a known URL reuses its log, with no second header.
  EXPECT_EQ(open_log("FILE:/A.NT", 1, "q\ts\t-3\n"), "1");
  EXPECT_EQ(file_text("1.dbfl"), "file:/a.nt\np\ts\t<o>\nq\ts\t-3\n");
  EXPECT_EQ(file_text("2.dbfl"), "file:/b.nt\n");

  // Opened for reading, the file stands at its first body line.
  const char* number = nullptr;
  FILE* file = nullptr;
  ASSERT_EQ(open_source_log("db", "file:/a.nt", &number, &file, 0), 0);
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(number, "1");
  char line[64];
  ASSERT_NE(fgets(line, sizeof line, file), nullptr);
  EXPECT_STREQ(line, "p\ts\t<o>\n");
  fclose(file);

  number = nullptr;
  EXPECT_EQ(open_source_log("nowhere", "file:/a.nt", &number, &file, 1), 0);
  EXPECT_EQ(number, nullptr);
}

TEST_F(SourceLogTest, ListRebuiltAfterRestart) {
  EXPECT_EQ(open_log("file:/a.nt", 1), "1");
  EXPECT_EQ(open_log("file:/b.nt", 1), "2");
  std::string long_url = "file:/" + std::string(1100, 'u');
  EXPECT_EQ(open_log(long_url.c_str(), 1), "3");
  stop_store();
  // A log that cannot be read still counts for the numbering.
  ASSERT_EQ(chmod((dir_ + "/db/2.dbfl").c_str(), 0), 0);
  start_store(dir_);
  EXPECT_EQ(open_log("file:/a.nt", 1), "1");
  // Only the first 1023 bytes of a header are kept, so the full URL gets a new log.
  EXPECT_EQ(open_log(long_url.substr(0, 1023).c_str(), 1), "3");
  EXPECT_EQ(open_log(long_url.c_str(), 1), "4");
  EXPECT_EQ(open_log("file:/c.nt", 1), "5");
  ASSERT_EQ(chmod((dir_ + "/db/2.dbfl").c_str(), 0644), 0);
}

TEST_F(SourceLogTest, GapInTheNumbersIsNotReused) {
  EXPECT_EQ(open_log("file:/a.nt", 1), "1");
  EXPECT_EQ(open_log("file:/b.nt", 1), "2");
  stop_store();
  ASSERT_EQ(rename((dir_ + "/db/1.dbfl").c_str(), (dir_ + "/db/7.dbfl").c_str()), 0);
  start_store(dir_);
  // Logs 2 and 7 are listed: the count plus one (3) is free, and is used.
  EXPECT_EQ(open_log("file:/c.nt", 1), "3");
  EXPECT_EQ(open_log("file:/d.nt", 1), "4");
  stop_store();
  ASSERT_EQ(unlink((dir_ + "/db/2.dbfl").c_str()), 0);
  ASSERT_EQ(unlink((dir_ + "/db/3.dbfl").c_str()), 0);
  start_store(dir_);
  // Logs 4 and 7 are left: the count plus one (3) is free; then the count plus one
  // is a listed number, which is passed over: 5, 6, then 8 (7 is taken).
  EXPECT_EQ(open_log("file:/e.nt", 1), "3");
  EXPECT_EQ(open_log("file:/f.nt", 1), "5");
  EXPECT_EQ(open_log("file:/g.nt", 1), "6");
  EXPECT_EQ(open_log("file:/h.nt", 1), "8");
  EXPECT_EQ(file_text("7.dbfl"), "file:/a.nt\n");
}

}  // namespace
