// A load waiting for its document, and an export waiting for its reader, hold up no
// other command: each FIFO is opened only after the other commands answered.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;

class WaitingTest : public InterchangeTest {
 protected:
  void SetUp() override {
    InterchangeTest::SetUp();
    fifo_ = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    ASSERT_EQ(assert_triple("db", "http://e/s", "http://e/p", text_term("old"), TERM_LITERAL), 0);
  }

  // Starts a select and an insert on db, as query execution runs them under their
  // guards, and a load into another database; true when all answered within a few
  // seconds. others_succeeded() tells whether they did what they should; call it once
  // the FIFO is open, as a command still waiting needs it.
  bool others_answer() {
    others_ = std::async(std::launch::async, [this] {
      {
        database_guard guard("db", database_guard::SHARED);
        if (has_assertion("db", "http://e/s", "http://e/p", TERM_LITERAL, text_term("old")) != 1)
          return false;
      }
      {
        database_guard guard("db", database_guard::EXCLUSIVE);
        if (assert_triple("db", "http://e/s", "http://e/p", text_term("new"), TERM_LITERAL) != 0)
          return false;
      }
      if (open_named_database("other", 1, nullptr) != 0) return false;
      std::string url = write_doc("other.nt", "<http://e/s> <http://e/p> \"other\" .\n");
      const char* number = nullptr;
      return import_source("other", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number) == 0;
    });
    answered_ = others_.wait_for(10s) == std::future_status::ready;
    return answered_;
  }
  bool others_succeeded() { return others_.get(); }

  std::string fifo_;
  std::future<bool> others_;
  bool answered_ = false;
};

TEST_F(WaitingTest, LoadFromAFifo) {
  int rc = -1;
  const char* number = nullptr;
  std::thread loader([&] {
    rc = import_source("db", ("file://" + fifo_).c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number);
  });
  EXPECT_EQ(wait_blocked_in_fifo_open(getpid()), "") << "the load never opened its FIFO";
  EXPECT_TRUE(others_answer());
  {
    int fd = open(fifo_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char text[] = "<http://e/s> <http://e/p> \"fifo\" .\n";
    EXPECT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
    close(fd);
  }
  loader.join();
  EXPECT_TRUE(others_succeeded());
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(number, "1");
  if (answered_) {
    EXPECT_EQ(sorted(statements()), sorted({"http://e/s http://e/p 'fifo'", "http://e/s http://e/p 'new'",
                                            "http://e/s http://e/p 'old'"}));
  }
}

TEST_F(WaitingTest, ExportToAFifo) {
  int rc = -1;
  std::thread exporter([&] {
    rc = export_database("db", ("file://" + fifo_).c_str(), FORMAT_NTRIPLES, 0);
  });
  // The walk is done and the guard released before the FIFO is opened.
  EXPECT_EQ(wait_blocked_in_fifo_open(getpid()), "") << "the export never opened its FIFO";
  EXPECT_TRUE(others_answer());
  std::string text;
  {
    int fd = open(fifo_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    close(fd);
  }
  exporter.join();
  EXPECT_TRUE(others_succeeded());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(text, "<http://e/s> <http://e/p> \"old\" .\n");  // the insert came after the walk
}

}  // namespace
