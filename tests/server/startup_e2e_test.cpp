// Starts the velmo binary refuses, and says why: a data directory another server
// holds, index files ahead of the log, a log folder the library cannot use.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <db.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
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

  std::vector<std::string> args(const ServerProcess& server, const std::string& data) const {
    return {"--DIR=" + data, "--PORT=" + std::to_string(server.port()), "--USERS=" + dir_ + "/users",
            "--IP_RANGES=" + dir_ + "/ranges"};
  }

  // A folder of its own for the output of each server child.
  std::string output_folder() {
    std::string folder = dir_ + "/run" + std::to_string(runs_++);
    std::filesystem::create_directory(folder);
    return folder;
  }

  // A new server that serves, and a client logged in as admin on it; nullptr (a
  // failure) when it does not serve. The server is servers_.back().
  std::unique_ptr<Client> serve() {
    ServerProcess& server = servers_.emplace_back(output_folder());
    std::string problem = server.serve(args(server, data_));
    if (!problem.empty()) {
      ADD_FAILURE() << problem;
      return nullptr;
    }
    auto client = std::make_unique<Client>(server.port());
    EXPECT_EQ(client->request("login admin demo-secret"), "#0\n");
    return client;
  }

  // A new server that must refuse to start: its exit code 1, and its log. store_fails
  // when its environment cannot open (ChildSetup::store_fails).
  std::string refused_start(bool store_fails = false) {
    ServerProcess& server = servers_.emplace_back(output_folder());
    ChildSetup setup;
    setup.store_fails = store_fails;
    EXPECT_TRUE(server.start(args(server, data_), setup));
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
  int runs_ = 0;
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
  std::string text = refused_start(true);
  std::string folder = std::filesystem::canonical(data_).string() + "/txnlog";
  EXPECT_NE(text.find("Berkeley DB: " + folder + ": Not a directory\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Problems creating the database environment : "), std::string::npos) << text;
}

// Writes text to a file of /proc in one write, as its maps want it.
bool write_proc(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (fd >= 0) close(fd);
  return ok;
}

constexpr char kNoSmallFileSystem[] = "no file system of our own can be mounted here";

// Runs body in a child with a user and a mount namespace of its own, so that it needs
// no privilege, in which an 8 MiB tmpfs is mounted at mount_point (gone with the
// child). What body found wrong ("" for nothing), or kNoSmallFileSystem.
std::string in_small_file_system(const std::string& mount_point, const std::string& report,
                                 const std::function<std::string()>& body) {
  std::filesystem::create_directory(mount_point);
  uid_t uid = getuid();
  gid_t gid = getgid();
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && write_proc("/proc/self/setgroups", "deny") &&
              write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
              write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
              mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=8m") == 0;
    write_file(report, ok ? body() : kNoSmallFileSystem);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the child failed";
  return read_file(report);
}

std::string verify_messages;

// Berkeley DB's check of one index file: "" when the file is sound, else what it found.
std::string verify_index_file(const std::string& path) {
  DB* db = nullptr;
  if (int rc = db_create(&db, nullptr, 0)) return db_strerror(rc);
  verify_messages.clear();
  db->set_errcall(db, [](const DB_ENV*, const char*, const char* message) { verify_messages += message; });
  int rc = db->verify(db, path.c_str(), nullptr, nullptr, 0);  // frees the handle
  return rc == 0 ? "" : path + ": " + db_strerror(rc) + ": " + verify_messages.substr(0, 500);
}

// A disk filled by inserts, then 2 MiB freed: a start, and a clean stop, need little room
// beyond the files, so a restart serves every acknowledged insert and a clean stop leaves
// files that verify.
TEST_F(StartupTest, StartsAndStopsOnceSpaceIsFreedOnAFullDisk) {
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed while full" : "stopped cleanly once space was freed");
    std::string small = dir_ + (killed ? "/small-killed" : "/small-stopped");
    // The servers are the child's, and end with the body.
    std::string problem = in_small_file_system(small, dir_ + "/report", [&]() -> std::string {
      std::string data = small + "/data";
      std::filesystem::create_directory(data);
      std::string ballast = small + "/ballast";
      if (!write_file(ballast, std::string(2 << 20, 'b'))) return "no room for the ballast";
      ServerProcess server(output_folder());
      ChildSetup filling;
      filling.store_fails = true;  // each refused write of the log restarts it
      if (std::string failed = server.serve(args(server, data), filling); !failed.empty()) return failed;
      int acknowledged = 0;
      {
        Client client(server.port());
        client.request("login admin demo-secret");
        client.request("create database db");
        constexpr int kMostInserts = 200000;  // far more than 8 MiB hold
        while (acknowledged < kMostInserts && client.request(insert(acknowledged)) == "#0\n") acknowledged++;
        if (acknowledged == 0 || acknowledged == kMostInserts) return "the disk did not fill";
      }
      if (killed) server.kill_now();
      std::filesystem::remove(ballast);
      if (!killed && (server.stop(SIGTERM) != 0 || !server.sanitizer_report().empty()))
        return "the clean stop failed: " + server.log() + server.sanitizer_report();
      for (const char* file : {"findex.db", "rindex.db", "arcindex.db"})
        if (std::string found = killed ? "" : verify_index_file(data + "/db/" + file); !found.empty()) return found;

      ServerProcess next(output_folder());
      if (std::string failed = next.serve(args(next, data)); !failed.empty()) return "the restart: " + failed;
      Client client(next.port());
      client.request("login admin demo-secret");
      Lines stored = values(client);
      for (int i = 0; i < acknowledged; i++)
        if (!stored.count("\"v" + std::to_string(i) + "\"\t")) return "insert " + std::to_string(i) + " is lost";
      if (client.request(insert(acknowledged)) != "#0\n") return "no insert after the restart";
      client.hang_up();
      if (next.stop(SIGTERM) != 0 || !next.sanitizer_report().empty())
        return "the last stop failed: " + next.log() + next.sanitizer_report();
      for (const char* file : {"findex.db", "rindex.db", "arcindex.db"})
        if (std::string found = verify_index_file(data + "/db/" + file); !found.empty()) return found;
      return "";
    });
    if (problem == kNoSmallFileSystem) GTEST_SKIP() << problem;
    EXPECT_EQ(problem, "");
  }
}

}  // namespace
