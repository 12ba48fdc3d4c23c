// Starts the velmo binary refuses, and says why: a data directory another server
// holds, index files ahead of the log, a log folder the library cannot use.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <db.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"

namespace {

constexpr const char* kBinary = VELMO_BINARY_DIR "/src/server/velmo";
// Only to keep a broken server from hanging the test; nothing is timed.
constexpr int kPatienceSeconds = 60;

// One client connection; "" once the server closed or stayed silent.
class Client {
 public:
  explicit Client(int port) : fd_(connect_loopback(port, kPatienceSeconds)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }

  // The reply's lines up to and including its status line.
  std::string request(const std::string& text) {
    if (fd_ < 0) return "";
    send_all(fd_, text + "</>\n");
    std::string out;
    for (;;) {
      size_t start = out.size();
      char c = 0;
      while (c != '\n') {
        if (recv(fd_, &c, 1, 0) != 1) return out;
        out += c;
      }
      if (out[start] == '#' || out[start] == '%') return out;
    }
  }

 private:
  int fd_ = -1;
};

// A server child with its log file.
struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string log_path;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-startup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    data_ = dir_ + "/data";
    std::filesystem::create_directory(data_);
    std::ofstream(dir_ + "/users") << "admin:all:demo-secret\n";
    std::ofstream(dir_ + "/ranges") << "127.0.0.1:all\n";
  }

  void TearDown() override {
    for (Server& s : servers_) {
      if (s.pid <= 0) continue;
      kill(s.pid, SIGKILL);
      waitpid(s.pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts a server on the data directory and a port of its own; suppress, when given,
  // is one more leak the child's check passes over.
  Server& launch(const char* suppress = nullptr) {
    Server& s = servers_.emplace_back();
    s.port = free_port();
    s.log_path = dir_ + "/out." + std::to_string(servers_.size());
    std::vector<std::string> args = {kBinary, "--DIR=" + data_, "--PORT=" + std::to_string(s.port),
                                     "--USERS=" + dir_ + "/users", "--IP_RANGES=" + dir_ + "/ranges"};
    std::vector<std::string> env = server_environment(dir_ + "/lsan.supp");
    if (suppress) std::ofstream(dir_ + "/lsan.supp", std::ios::app) << "leak:" << suppress << "\n";
    s.pid = fork();
    if (s.pid == 0) {
      dup2(open(s.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open((s.log_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      exec_program(kBinary, args, env);
    }
    return s;
  }

  // Whether the server answers; false once it ended or patience ran out.
  bool serving(Server& s) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kPatienceSeconds);
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
        s.pid = -1;
        return false;
      }
      Client probe(s.port);
      if (probe.request("help").ends_with("#0\n")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits for the server to end; its exit code, or -1.
  int wait_exit(Server& s) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kPatienceSeconds);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
        s.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  int stop(Server& s, int signal) {
    kill(s.pid, signal);
    return wait_exit(s);
  }

  // A server that serves, and a client logged in as admin on it; nullptr (a failure)
  // when it does not serve. The server is servers_.back().
  std::unique_ptr<Client> serve() {
    Server& s = launch();
    if (!serving(s)) {
      ADD_FAILURE() << "not serving:\n" << read_file(s.log_path);
      return nullptr;
    }
    auto client = std::make_unique<Client>(s.port);
    EXPECT_EQ(client->request("login admin demo-secret"), "#0\n");
    return client;
  }

  // A started server that must refuse: its exit code 1 and its log.
  std::string refused_start(const char* suppress = nullptr) {
    Server& s = launch(suppress);
    EXPECT_EQ(wait_exit(s), 1);
    std::string text = read_file(s.log_path);
    EXPECT_NE(text.find("1 initializers failed.\n"), std::string::npos) << text;
    return text;
  }

  std::string dir_;
  std::string data_;
  std::deque<Server> servers_;  // references stay valid as it grows
};

std::string insert(int i) {
  return "insert into db (<http://s/" + std::to_string(i) + "> <http://p> 'v" + std::to_string(i) + "')";
}

using Lines = std::set<std::string>;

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

TEST_F(StartupTest, SecondServerOnOneDataDirectoryRefusesToStart) {
  std::unique_ptr<Client> client = serve();
  ASSERT_TRUE(client);
  Server& first = servers_.back();
  ASSERT_EQ(client->request("create database db"), "#0\n");
  ASSERT_EQ(client->request(insert(0)), "#0\n");

  std::string text = refused_start();
  std::string named = std::filesystem::canonical(data_).string() + "/";
  EXPECT_NE(text.find("Another process is serving the data directory " + named), std::string::npos) << text;

  // The first goes on serving, with the same files.
  EXPECT_EQ(client->request(insert(1)), "#0\n");
  EXPECT_EQ(values(*client), rows(2));
  EXPECT_EQ(stop(first, SIGTERM), 0);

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
    int code = stop(servers_.back(), c.signal);
    EXPECT_EQ(code, c.signal == SIGKILL ? 1000 + SIGKILL : 0);
    std::string log_folder = data_ + "/txnlog", kept = dir_ + "/txnlog.kept";
    std::filesystem::remove_all(kept);
    std::filesystem::rename(log_folder, kept);

    std::string text = refused_start();
    for (const std::string& part : {std::string("refers to log record"), std::filesystem::canonical(data_).string() +
                                    "/txnlog does not hold", std::string("Restore "), std::string("db5.3_load -r lsn"),
                                    std::string("lsn_reset")})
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
    EXPECT_EQ(stop(servers_.back(), SIGTERM), 0);
  }
}

// The library's own reason reaches the log, beside the code it returns.
TEST_F(StartupTest, LibraryReasonForAFailedOpenIsLogged) {
  std::ofstream(data_ + "/txnlog") << "not a folder\n";
  // The library keeps buffers of an environment whose open failed.
  std::string text = refused_start("libdb-5.3.so");
  EXPECT_NE(text.find("Berkeley DB: " + std::filesystem::canonical(data_).string() + "/txnlog: Not a directory\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Problems creating the database environment : "), std::string::npos) << text;
}

}  // namespace
