// The data directory, opening and creating databases, refused names, and sync.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/store_internal.h"
#include "store_fixture.h"

namespace {

TEST_F(StoreTest, DataDirectoryIsAbsoluteWithASeparator) {
  std::string expected = std::filesystem::canonical(dir_).string() + "/";
  EXPECT_EQ(std::string(data_directory()), expected);

  // A relative DIR, entered once, still names the same place after databases moved
  // the current directory elsewhere.
  stop_store();
  ASSERT_EQ(chdir("/tmp"), 0);
  std::string relative = std::filesystem::relative(dir_, "/tmp").string();
  start_store(relative);
  EXPECT_EQ(std::string(data_directory()), expected);
  ASSERT_EQ(open_named_database("other", 1, nullptr), 0);
  EXPECT_EQ(open_named_database("third", 1, nullptr), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/third"));
  EXPECT_NE(get_database("db"), nullptr);
}

TEST_F(StoreTest, UnusableDataDirectories) {
  stop_store();
  std::string file = dir_ + "/plain";
  fclose(fopen(file.c_str(), "w"));
  for (const std::string& value : {std::string(""), file, dir_ + "/missing"}) {
    SCOPED_TRACE(value);
    config_from({"store_test", "--DIR=" + value, "--VERBOSITY_MASK=0"});
    EXPECT_EQ(triple_store_init(), 1);
    EXPECT_EQ(data_directory(), nullptr);
    stop_store();
  }
  start_store(dir_);
}

TEST_F(StoreTest, OpeningAndCreating) {
  database_handle* db = nullptr;
  // Opening a registered database again leaves the current directory alone.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(open_named_database("db", 0, &db), 0);
  EXPECT_EQ(std::filesystem::current_path(), "/");
  EXPECT_EQ(db, get_database("db"));
  EXPECT_STREQ(database_name(db), "db");
  EXPECT_EQ(get_database("new"), nullptr);
  EXPECT_EQ(open_named_database("new", 0, nullptr), ERR_NO_DATABASE);
  EXPECT_EQ(open_named_database("new", 1, &db), 0);
  EXPECT_EQ(db, get_database("new"));
  for (const char* file : {"findex.db", "rindex.db", "arcindex.db"})
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/new/" + file)) << file;
  // Names differing in case are different databases.
  EXPECT_EQ(open_named_database("New", 1, nullptr), 0);
  EXPECT_NE(get_database("New"), get_database("new"));
  // A directory made by hand opens as an empty database.
  ASSERT_EQ(mkdir((dir_ + "/hand").c_str(), 0755), 0);
  result_set* rs = nullptr;
  ASSERT_EQ(get_targets("hand", "s", "p", &rs), 0);
  EXPECT_TRUE(drain(rs).empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/hand/arcindex.db"));
}

TEST_F(StoreTest, RefusedNamesTouchNoFile) {
  const std::string long_name(300, 'n');
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."),
                                  std::string("a/b"), std::string("/abs"), std::string("../up"),
                                  long_name}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(open_named_database(name.c_str(), 0, nullptr), ERR_NO_DATABASE);
    EXPECT_EQ(open_named_database(name.c_str(), 1, nullptr), ERR_DIRECTORY);
    EXPECT_EQ(get_database(name.c_str()), nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/a"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / "up"));
  EXPECT_EQ(open_named_database(nullptr, 1, nullptr), ERR_DIRECTORY);
  EXPECT_EQ(sync_database("nowhere"), ERR_NO_DATABASE);
}

TEST_F(StoreTest, UnreadableIndexFileFailsTheOpenAndIsRetried) {
  restart_with_log("200");
  std::string db_dir = dir_ + "/broken";
  ASSERT_EQ(mkdir(db_dir.c_str(), 0755), 0);
  // A directory where the reverse index should be: the library cannot open it.
  ASSERT_EQ(mkdir((db_dir + "/rindex.db").c_str(), 0755), 0);
  int rc = open_named_database("broken", 0, nullptr);
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, ERR_NO_DATABASE);
  EXPECT_EQ(get_database("broken"), nullptr);
  std::string log = read_log();
  EXPECT_EQ(log.find("Problems opening findex.db"), std::string::npos);
  size_t problem = log.find("Problems opening rindex.db : ");
  ASSERT_NE(problem, std::string::npos) << log;
  EXPECT_NE(log.find("\nCannot open rindex\n", problem), std::string::npos) << log;
  ASSERT_EQ(rmdir((db_dir + "/rindex.db").c_str()), 0);
  EXPECT_NE(get_database("broken"), nullptr);
}

TEST_F(StoreTest, StatementsSurviveARestart) {
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE), 0);
  ASSERT_EQ(sync_database("db"), 0);
  stop_store();
  start_store(dir_);
  EXPECT_EQ(has_assertion("db", "s", "p", TERM_RESOURCE, text_term("o")), 1);
}

// A data directory written before the store had its log: index files made by plain
// Berkeley DB calls, without an environment, hold the statement (s, p, o) under
// source id 0.
TEST_F(StoreTest, FilesWrittenWithoutAnEnvironmentOpen) {
  stop_store();
  std::string old_dir = dir_ + "/old";
  ASSERT_EQ(mkdir(old_dir.c_str(), 0777), 0);
  const std::pair<std::string, std::string> items[3] = {
      {"s|p", "1\t0\no"}, {"o|p", "1\t0\ns"}, {"p", "1\t0\ns"}};
  for (int i = 0; i < 3; i++) {
    DB* handle = nullptr;
    ASSERT_EQ(db_create(&handle, nullptr, 0), 0);
    ASSERT_EQ(handle->set_flags(handle, DB_DUP), 0);
    std::string path = old_dir + "/" + INDEX_FILE_NAMES[i];
    ASSERT_EQ(handle->open(handle, nullptr, path.c_str(), nullptr, DB_BTREE, DB_CREATE, 0664), 0);
    DBT k = {}, v = {};
    k.data = const_cast<char*>(items[i].first.data());
    k.size = uint32_t(items[i].first.size());
    v.data = const_cast<char*>(items[i].second.data());
    v.size = uint32_t(items[i].second.size());
    ASSERT_EQ(handle->put(handle, nullptr, &k, &v, 0), 0);
    ASSERT_EQ(handle->close(handle, 0), 0);
  }
  start_store(dir_);
  EXPECT_EQ(has_assertion("old", "s", "p", TERM_RESOURCE, text_term("o")), 1);
  ASSERT_EQ(assert_triple("old", "s", "p", text_term("o2"), TERM_RESOURCE), 0);
  ASSERT_EQ(unassert_triple("old", "s", "p", text_term("o"), TERM_RESOURCE), 0);
  stop_store();
  start_store(dir_);
  result_set* rs = nullptr;
  ASSERT_EQ(get_targets("old", "s", "p", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"1:o2"}));
  EXPECT_EQ(dump("arcindex.db", "old"), (Pairs{{"p", "1\t0\ns"}}));
  stop_store();
  for (const char* file : INDEX_FILE_NAMES) {
    DB* verifier = nullptr;
    ASSERT_EQ(db_create(&verifier, nullptr, 0), 0);
    EXPECT_EQ(verifier->verify(verifier, (old_dir + "/" + file).c_str(), nullptr, nullptr, 0), 0)
        << file;
  }
  start_store(dir_);
}

// The log's folder sits beside the databases and is none of them.
TEST_F(StoreTest, LogFolderIsNoDatabase) {
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/" + LOG_FOLDER).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(open_named_database(LOG_FOLDER, 1, nullptr), ERR_DIRECTORY);
  EXPECT_EQ(open_named_database(LOG_FOLDER, 0, nullptr), ERR_NO_DATABASE);
  EXPECT_EQ(get_database(LOG_FOLDER), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + LOG_FOLDER + "/findex.db"));
}

// A database of that name from before the log would be hidden by it: the store
// refuses to start rather than open the data directory without it.
TEST_F(StoreTest, DatabaseInTheLogFolderStopsTheStart) {
  stop_store();
  std::filesystem::remove_all(dir_ + "/" + LOG_FOLDER);
  ASSERT_EQ(mkdir((dir_ + "/" + LOG_FOLDER).c_str(), 0777), 0);
  std::ofstream(dir_ + "/" + LOG_FOLDER + "/findex.db") << "";
  config_from({"store_test", "--DIR=" + dir_});
  EXPECT_EQ(triple_store_init(), 1);
  stop_store();
  std::filesystem::remove_all(dir_ + "/" + LOG_FOLDER);
  start_store(dir_);
}

// Directories whose entries the store made durable, in order, and the one whose sync
// fails.
std::vector<std::string> synced;
std::string failing_sync;

int record_sync(const char* path) {
  std::string name = path;
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  synced.push_back(name);
  return name == failing_sync ? EIO : 0;
}

class DirectorySyncTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    data_ = std::filesystem::canonical(dir_).string();
    synced.clear();
    failing_sync.clear();
    sync_directory = record_sync;
  }
  void TearDown() override {
    sync_directory = kept_;
    StoreTest::TearDown();
  }
  // Opens or creates the log of url in db; its number, "" for none.
  std::string log_number(const char* url) {
    const char* number = nullptr;
    FILE* file = nullptr;
    EXPECT_EQ(open_source_log("db", url, &number, &file, 1), 0);
    EXPECT_EQ(file != nullptr, number != nullptr);
    if (file) fclose(file);
    return number ? number : "";
  }

  std::string data_;
  int (*kept_)(const char*) = sync_directory;
};

// A crash must not lose a folder or file that an answered command made: the folder's
// entry in the data directory, the index files' and a new source log's entries in it.
TEST_F(DirectorySyncTest, NewEntriesAreDurableBeforeTheAnswer) {
  ASSERT_EQ(open_named_database("fresh", 1, nullptr), 0);
  EXPECT_EQ(synced, (Strings{data_, data_ + "/fresh"}));

  synced.clear();
  ASSERT_EQ(mkdir((dir_ + "/hand").c_str(), 0755), 0);
  ASSERT_NE(get_database("hand"), nullptr);
  EXPECT_EQ(synced, (Strings{data_ + "/hand"}));

  synced.clear();
  EXPECT_EQ(log_number("file:/a.nt"), "1");
  EXPECT_EQ(synced, (Strings{data_ + "/db"}));
  synced.clear();
  EXPECT_EQ(log_number("file:/a.nt"), "1");  // no new entry
  EXPECT_TRUE(synced.empty());
}

// A sync that fails fails the command and leaves nothing that would keep the next
// attempt from making the entry, and syncing it, again.
TEST_F(DirectorySyncTest, FailedSyncFailsTheCommandAndIsMadeAgain) {
  failing_sync = data_;
  EXPECT_EQ(open_named_database("a", 1, nullptr), ERR_FAILED);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/a"));
  failing_sync.clear();
  EXPECT_EQ(open_named_database("a", 1, nullptr), 0);

  failing_sync = data_ + "/b";
  EXPECT_EQ(open_named_database("b", 1, nullptr), ERR_FAILED);
  EXPECT_EQ(get_database("b"), nullptr);
  failing_sync.clear();
  synced.clear();
  EXPECT_NE(get_database("b"), nullptr);
  EXPECT_EQ(synced, (Strings{data_ + "/b"}));

  failing_sync = data_ + "/db";
  EXPECT_EQ(log_number("file:/a.nt"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/db/1.dbfl"));
  failing_sync.clear();
  synced.clear();
  EXPECT_EQ(log_number("file:/a.nt"), "1");
  EXPECT_EQ(synced, (Strings{data_ + "/db"}));
}

}  // namespace
