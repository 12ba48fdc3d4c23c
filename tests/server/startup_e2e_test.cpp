// Starts the velmo binary refuses, and says why: a data directory another server
// holds, index files ahead of the log, a log folder the library cannot use.
#include <signal.h>

#include <db.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using Lines = std::set<std::string>;

std::string insert(int i) {
  return "insert into db (<http://s/" + std::to_string(i) + "> <http://p> 'v" + std::to_string(i) + "')";
}

// The lines of the reply to a select of the values of <http://p> in db, in any order.
Lines values(Client& client) {
  std::string reply = client.request("select ?o from db where (?s <http://p> ?o)");
  Lines lines;
  for (size_t at = 0, end; (end = reply.find('\n', at)) != std::string::npos; at = end + 1)
    lines.insert(reply.substr(at, end - at));
  return lines;
}

// Those lines when the inserts 0 to count - 1 are stored.
Lines rows(int count) {
  Lines lines = {"?o\t", "#0"};
  for (int i = 0; i < count; i++) lines.insert("\"v" + std::to_string(i) + "\"\t");
  return lines;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directory(data_);
    write_file(dir_ + "/users", "admin:all:demo-secret\n");
    write_file(dir_ + "/ranges", "127.0.0.1:all\n");
  }

  std::vector<std::string> args(const ServerProcess& server) const {
    return {"--DIR=" + data_, "--PORT=" + std::to_string(server.port()), "--USERS=" + dir_ + "/users",
            "--IP_RANGES=" + dir_ + "/ranges"};
  }

  // A new server that serves, and a client logged in as admin on it; nullptr (a
  // failure) when it does not serve. The server is servers_.back().
  std::unique_ptr<Client> serve() {
    ServerProcess& server = servers_.emplace_back(dir_);
    std::string problem = server.serve(args(server));
    if (!problem.empty()) {
      ADD_FAILURE() << problem;
      return nullptr;
    }
    auto client = std::make_unique<Client>(server.port());
    EXPECT_EQ(client->request("login admin demo-secret"), "#0\n");
    return client;
  }

  // A new server that must refuse to start: its exit code 1, and its log.
  std::string refused_start() {
    ServerProcess& server = servers_.emplace_back(dir_);
    EXPECT_TRUE(server.start(args(server)));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.sanitizer_report(), "");
    std::string text = server.log();
    EXPECT_NE(text.find("1 initializers failed.\n"), std::string::npos) << text;
    return text;
  }

  TempDir temp_{"velmo-startup"};
  std::string dir_ = temp_.path();
  std::string data_ = dir_ + "/data";
  std::deque<ServerProcess> servers_;  // references stay valid as it grows
};

TEST_F(StartupTest, SecondServerOnOneDataDirectoryRefusesToStart) {
  std::unique_ptr<Client> client = serve();
  ASSERT_TRUE(client);
  ServerProcess& first = servers_.back();
  ASSERT_EQ(client->request("create database db"), "#0\n");
  ASSERT_EQ(client->request(insert(0)), "#0\n");

  std::string text = refused_start();
  std::string named = std::filesystem::canonical(data_).string() + "/";
  EXPECT_NE(text.find("Another process is serving the data directory " + named), std::string::npos) << text;

  // The first goes on serving, with the same files.
  EXPECT_EQ(client->request(insert(1)), "#0\n");
  EXPECT_EQ(values(*client), rows(2));
  EXPECT_EQ(first.stop(SIGTERM), 0);

  // Its stop releases the directory.
  client = serve();
  ASSERT_TRUE(client);
  EXPECT_EQ(values(*client), rows(2));
}

// Resets the log sequence numbers of db's index files, as after a clean stop an
// operator would to start them with a new log.
void reset_lsns(const std::string& data, const std::string& scratch) {
  std::filesystem::create_directory(scratch);
  DB_ENV* env = nullptr;
  ASSERT_EQ(db_env_create(&env, 0), 0);
  ASSERT_EQ(env->open(env, scratch.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0), 0);
  for (const char* file : {"findex.db", "rindex.db", "arcindex.db"})
    EXPECT_EQ(env->lsn_reset(env, (data + "/db/" + file).c_str(), 0), 0) << file;
  ASSERT_EQ(env->close(env, 0), 0);
}

// Index files whose log is gone would fail to open or to be written, and the writes
// only the log held would be lost without a word: the start is refused, and the log
// names the remedy, which works.
TEST_F(StartupTest, IndexFilesAheadOfTheLogStopTheStart) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"after a clean stop", SIGTERM}, Case{"after a kill", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    std::filesystem::create_directory(data_);
    std::unique_ptr<Client> client = serve();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->request("create database db"), "#0\n");
    ASSERT_EQ(client->request(insert(0)), "#0\n");
    ASSERT_EQ(values(*client), rows(1));  // a read writes the pages to the files
    ASSERT_EQ(client->request(insert(1)), "#0\n");
    client.reset();
    EXPECT_EQ(servers_.back().stop(c.signal), c.signal == SIGKILL ? 1000 + SIGKILL : 0);
    std::string log_folder = data_ + "/txnlog", kept = dir_ + "/txnlog.kept";
    std::filesystem::remove_all(kept);
    std::filesystem::rename(log_folder, kept);

    std::string text = refused_start();
    std::string folder = std::filesystem::canonical(data_).string() + "/txnlog";
    for (const std::string& part : {std::string("refers to log record"), folder + " does not hold",
                                    "Restore " + folder, std::string("db5.3_load -r lsn"), std::string("lsn_reset")})
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // Nothing was written where the log is to be restored.
    EXPECT_FALSE(std::filesystem::exists(log_folder));

    if (c.signal == SIGKILL) {
      std::filesystem::rename(kept, log_folder);
    } else {
      ASSERT_NO_FATAL_FAILURE(reset_lsns(data_, dir_ + "/scratch"));
    }
    client = serve();
    ASSERT_TRUE(client);
    EXPECT_EQ(values(*client), rows(2));
    EXPECT_EQ(client->request(insert(2)), "#0\n");
    EXPECT_EQ(values(*client), rows(3));
    client.reset();
    EXPECT_EQ(servers_.back().stop(SIGTERM), 0);
  }
}

// The library's own reason reaches the log, beside the code it returns.
TEST_F(StartupTest, LibraryReasonForAFailedOpenIsLogged) {
  write_file(data_ + "/txnlog", "not a folder\n");
  std::string text = refused_start();
  std::string folder = std::filesystem::canonical(data_).string() + "/txnlog";
  EXPECT_NE(text.find("Berkeley DB: " + folder + ": Not a directory\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Problems creating the database environment : "), std::string::npos) << text;
}

}  // namespace
