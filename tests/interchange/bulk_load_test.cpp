// A load or an insert from a document into an empty database builds its index files
// outside the log: it leaves the same files, item by item, the same count, the same
// source log and the same answer as the logged path does.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "index_dump.h"
#include "interchange/batch.h"

namespace {

// Statements with repeats near and far, several targets of a subject and arc, shared
// targets, integers, literals with line feeds (two lines each in a source log), and,
// when cut, a line the parser refuses part-way.
std::string document(int statements, bool cut) {
  std::string out;
  for (int i = 0; i < statements; i++) {
    int at = i % 1000 == 999 ? i - 5000 : i;
    if (at < 0) at = i;
    if (cut && i == statements / 2) out += "this is no statement\n";
    std::string s = "<http://e/s" + std::to_string(at % 1500) + ">";
    std::string p = "<http://e/p" + std::to_string(at % 4) + ">";
    if (at % 7 == 0)
      out += s + " <http://e/n> \"" + std::to_string(at % 90) +
             "\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n";
    else if (at % 3 == 0)
      out += s + " " + p + " \"o" + std::to_string(at % 53) + (at % 11 == 0 ? "\\nfeed" : "") +
             "\" .\n";
    else
      out += s + " " + p + " <http://e/o" + std::to_string(at % 53) + "> .\n";
  }
  return out;
}

class BulkLoadTest : public InterchangeTest {
 protected:
  void SetUp() override {
    InterchangeTest::SetUp();
    // A cache of 1 MiB gives runs of a sixth of it: a document of a few megabytes spills
    // dozens, which the build merges.
    triple_store_deinit();
    ASSERT_TRUE(write_file(dir_ + "/data/DB_CONFIG", "set_cachesize 0 1048576 1\n"));
    ASSERT_EQ(triple_store_init(), 0);
  }
  void TearDown() override {
    bulk_builds = true;
    InterchangeTest::TearDown();
  }
};

struct LoadCase {
  const char* what;
  bool logged;  // a load, with its source log, or an insert from the document
  bool cut;     // the document holds a parse error half-way
  int rc;
};

TEST_F(BulkLoadTest, BuiltFilesAreTheLoggedPathsItemByItem) {
  const LoadCase kCases[] = {
      {"load", true, false, 0},
      {"load of a document with an error half-way", true, true, ERR_FAILED},
      {"insert from a document", false, false, 0},
  };
  log_to_file("400");
  for (const LoadCase& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string n = std::to_string(&c - kCases);
    std::string url = write_doc("doc" + n + ".nt", document(30000, c.cut));
    std::string built = "built" + n, logged = "logged" + n;
    ASSERT_EQ(open_named_database(built.c_str(), 1, nullptr), 0);
    ASSERT_EQ(open_named_database(logged.c_str(), 1, nullptr), 0);
    uint32_t counted[2];
    for (int through_log = 0; through_log < 2; through_log++) {
      bulk_builds = through_log == 0;
      const char* db = through_log ? logged.c_str() : built.c_str();
      const char* number = nullptr;
      uint32_t before = assertion_count();
      EXPECT_EQ(import_source(db, url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT,
                              c.logged ? &number : nullptr),
                c.rc);
      counted[through_log] = assertion_count() - before;
      ASSERT_EQ(sync_database(db), 0);
      if (c.logged) {
        EXPECT_STREQ(number, "1");
      }
    }
    EXPECT_EQ(counted[0], counted[1]);
    EXPECT_GT(counted[0], 1000u);
    EXPECT_LT(counted[0], 30000u);  // the repeats are not counted
    for (const char* file : INDEX_FILE_NAMES) {
      SCOPED_TRACE(file);
      auto from_build = dump_index_file(db_dir(built), file);
      EXPECT_EQ(from_build, dump_index_file(db_dir(logged), file));
      EXPECT_FALSE(from_build.empty());
    }
    EXPECT_EQ(read_file(db_dir(built) + "/1.dbfl"), read_file(db_dir(logged) + "/1.dbfl"));
    EXPECT_EQ(exists(db_dir(built) + "/1.dbfl"), c.logged);
    EXPECT_EQ(statements(built.c_str()), statements(logged.c_str()));
  }
  std::string log = read_log();
  EXPECT_NE(log.find("into built0: its index files are built outside the log\n"),
            std::string::npos);
  EXPECT_NE(log.find("into logged0 through the log\n"), std::string::npos);
  EXPECT_NE(log.find("Bulk build of built0: merging"), std::string::npos);
}

// A second load into the database that a bulk build filled goes through the log, and
// its unload removes exactly what it added; an unload of the built load removes the
// rest.
TEST_F(BulkLoadTest, LaterLoadsAndUnloadsGoThroughTheLog) {
  log_to_file("400");
  std::string first = write_doc("first.nt", document(20000, false));
  std::string second = write_doc("second.nt",
                                 "<http://x/s> <http://x/p> <http://x/o> .\n"
                                 "<http://e/s1> <http://e/p1> <http://e/o1> .\n");
  const char* number = nullptr;
  ASSERT_EQ(import_source("db", first.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  size_t stored = statements().size();
  ASSERT_EQ(import_source("db", second.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  EXPECT_STREQ(number, "2");
  EXPECT_EQ(statements().size(), stored + 2);
  EXPECT_NE(read_log().find("Loading " + second + " into db through the log\n"), std::string::npos);
  uint32_t before = assertion_count();
  ASSERT_EQ(unload_source("db", second.c_str()), 0);
  EXPECT_EQ(assertion_count() - before, 2u);
  EXPECT_EQ(statements().size(), stored);
  ASSERT_EQ(unload_source("db", first.c_str()), 0);
  // What an unload leaves: the literals with line feeds, whose lines cannot be read back.
  for (const std::string& st : statements()) EXPECT_NE(st.find("\n"), std::string::npos) << st;
}

}  // namespace

namespace {

// The document's statements with other targets: the same subjects and arcs.
std::string retargeted(std::string text) {
  for (size_t at = text.find("http://e/o"); at != std::string::npos;
       at = text.find("http://e/o", at))
    text.replace(at, 10, "http://f/o");
  return text;
}

// A second load into the database while the first builds its files goes through the
// log beside it; its statements share subjects and arcs with the build, which then goes
// on through the log as well. Nothing of either is lost: the database holds both, and
// each unload removes its own load.
TEST_F(BulkLoadTest, SecondLoadDuringTheBuildLosesNothing) {
  log_to_file("400");
  std::string first_text = document(20000, false);
  std::string second = write_doc("second.nt", retargeted(first_text));
  std::string fifo = dir_ + "/first.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string first = "file://" + fifo;
  int first_rc = -100;
  std::thread loading([&] {
    const char* number = nullptr;
    first_rc = import_source("db", first.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number);
  });
  {
    std::ofstream feed(fifo);  // opens once the load reads
    size_t half = first_text.find('\n', first_text.size() / 2) + 1;
    feed << first_text.substr(0, half) << std::flush;
    ASSERT_TRUE(wait_until([&] {
      return read_log().find("Loading " + first +
                             " into db: its index files are built outside the log") !=
             std::string::npos;
    }));
    const char* number = nullptr;
    ASSERT_EQ(import_source("db", second.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
    EXPECT_STREQ(number, "2");
    feed << first_text.substr(half);
  }
  loading.join();
  EXPECT_EQ(first_rc, 0);
  std::string log = read_log();
  EXPECT_NE(log.find("Loading " + second + " into db through the log"), std::string::npos);
  EXPECT_NE(log.find("the load goes on through the log"), std::string::npos);

  // The reference: both documents through the log, one after the other.
  ASSERT_EQ(open_named_database("ref", 1, nullptr), 0);
  bulk_builds = false;
  std::string first_file = write_doc("first.nt", first_text);
  const char* number = nullptr;
  ASSERT_EQ(import_source("ref", second.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  ASSERT_EQ(import_source("ref", first_file.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  EXPECT_EQ(sorted(statements("db")), sorted(statements("ref")));
  size_t both = statements("db").size();
  uint32_t before = assertion_count();
  ASSERT_EQ(unload_source("db", second.c_str()), 0);
  uint32_t second_removed = assertion_count() - before;
  EXPECT_GT(second_removed, 0u);
  EXPECT_EQ(statements("db").size(), both - second_removed);
  ASSERT_EQ(unload_source("db", first.c_str()), 0);
  // What the unloads leave: the literals with line feeds, whose lines cannot be read back.
  for (const std::string& st : statements("db")) EXPECT_NE(st.find("\n"), std::string::npos) << st;
}

}  // namespace

namespace {

// Keeps every file the process writes under a size while it lives: a write past it
// fails (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit saved_{};
};

// A build that fails while the statements come (its spilled runs outgrow what a file may
// hold, which the source log and the log stay under) stores nothing and takes the load's
// lines back out of its log.
TEST_F(BulkLoadTest, BuildThatFailsWhileKeepingStoresNothing) {
  log_to_file("600");
  std::string url = write_doc("doc.nt", document(60000, false));
  int rc = 0;
  {
    FileSizeLimit limit(4 << 20);
    const char* number = nullptr;
    rc = import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number);
  }
  EXPECT_EQ(rc, ERR_FAILED);
  EXPECT_EQ(statements(), std::vector<std::string>{});
  EXPECT_EQ(read_file(db_dir() + "/1.dbfl"), url + "\n");
  for (const auto& entry : std::filesystem::directory_iterator(db_dir()))
    EXPECT_FALSE(entry.path().string().ends_with(BULK_BUILD_SUFFIX)) << entry.path();
  EXPECT_NE(read_log().find("Cannot write the spill file"), std::string::npos);
}

}  // namespace
