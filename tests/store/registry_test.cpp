// The data directory, opening and creating databases, refused names, and sync.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
    std::string arg = "--DIR=" + value;
    char program[] = "store_test", mask[] = "--VERBOSITY_MASK=0";
    std::vector<char*> argv = {program, arg.data(), mask};
    config_init(int(argv.size()), argv.data());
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

TEST_F(StoreTest, WithoutEnvironmentEachFileHasItsOwnCache) {
  stop_store();
  set_store_tuning(false, 1u << 20);
  start_store(dir_);
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE), 0);
  ASSERT_EQ(assert_triple("db", "s", "p", int_term(4), TERM_INTEGER), 0);
  result_set* rs = nullptr;
  ASSERT_EQ(get_targets("db", "s", "p", &rs), 0);
  EXPECT_EQ(drain(rs), (Strings{"2:4", "1:o"}));
  EXPECT_EQ(dump("arcindex.db"), (Pairs{{"p", "1\t0\ns"}}));
  stop_store();
  set_store_tuning(true, STORE_CACHE_BYTES);
  start_store(dir_);
}

}  // namespace
