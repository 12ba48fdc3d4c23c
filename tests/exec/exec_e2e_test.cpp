// Query execution through the real server over loopback TCP: a client that reads
// nothing holds up no one and still gets its whole reply; a join whose client hung up,
// or whose server is told to stop, ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../server/loopback.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr const char* kBinary = VELMO_BINARY_DIR "/src/server/velmo";
// "Answers within a few seconds": the faults these tests catch make the wait endless.
constexpr seconds kFewSeconds{10};

// One client of 127.0.0.1; receive_buffer > 0 shrinks its receive buffer before it
// connects, so that the server's sends fill up at once.
class Client {
 public:
  explicit Client(int port, int receive_buffer = 0)
      : fd_(connect_loopback(port, int(kFewSeconds.count()), receive_buffer)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { hang_up(); }

  bool connected() const { return fd_ >= 0; }

  void send_request(const std::string& text) { send_all(fd_, text + " </>\n"); }

  // Everything up to and including the status line (a line that begins with '#'),
  // or what came before the server closed or patience ran out.
  std::string reply() {
    std::string out;
    char buffer[65536];
    while (!complete(out)) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, size_t(n));
    }
    return out;
  }

  std::string request(const std::string& text) {
    send_request(text);
    return reply();
  }

  // Loopback connects with no rights until a login.
  void login() { ASSERT_EQ(request("login admin e2e-secret"), "#0\n"); }

  // Sends nothing more, as a client does that pipes its requests in and reads on.
  void half_close() { shutdown(fd_, SHUT_WR); }

  // Whether reply bytes wait to be read now.
  bool has_bytes_waiting() const {
    pollfd watch{fd_, POLLIN, 0};
    return poll(&watch, 1, 0) > 0;
  }

  void hang_up() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  static bool complete(const std::string& reply) {
    if (reply.empty() || reply.back() != '\n') return false;
    size_t start = reply.rfind('\n', reply.size() - 2);
    return reply[start == std::string::npos ? 0 : start + 1] == '#';
  }

  int fd_ = -1;
};

class ExecServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-exec-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/data");
    std::ofstream(dir_ + "/users") << "admin:all:e2e-secret\n";
    std::ofstream(dir_ + "/ranges") << "127.0.0.1:all\n";
    port_ = free_port();
    start();
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  void start() {
    std::vector<std::string> args = {kBinary, "--DIR=" + dir_ + "/data",
                                     "--PORT=" + std::to_string(port_),
                                     "--USERS=" + dir_ + "/users",
                                     "--IP_RANGES=" + dir_ + "/ranges", "--VERBOSITY_MASK=F00"};
    std::vector<std::string> env = server_environment(dir_ + "/lsan.supp");
    std::string out = dir_ + "/out";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      exec_program(kBinary, args, env);
    }
    auto until = steady_clock::now() + seconds(60);
    while (steady_clock::now() < until) {
      Client probe(port_);
      if (probe.connected() && probe.request("help").ends_with("#0\n")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "not serving: " << read_file(out);
  }

  // A database "db" loaded from an N-Triples document of the given lines.
  void load(const std::vector<std::string>& lines) {
    std::string path = dir_ + "/doc.nt";
    std::ofstream doc(path);
    for (const std::string& line : lines) doc << line << "\n";
    doc.close();
    Client c(port_);
    c.login();
    ASSERT_EQ(c.request("create database db"), "#0\n");
    ASSERT_TRUE(c.request("load ntriples <file://" + path + "> into db").starts_with("#0:"));
  }

  std::string log() const { return read_file(dir_ + "/out"); }

  // Waits for the process to end; true when it did within the bound.
  bool exits_within(seconds bound) {
    auto until = steady_clock::now() + bound;
    while (steady_clock::now() < until) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

constexpr char kWideSelect[] = "select ?s from db where (?s <http://ex/p> <http://ex/o>)";
constexpr char kNoMatch[] =
    "select ?a from db where (?a ?b ?c) (?d ?e ?f) (?g ?h ?i) (?j ?k ?l) and ?l eq 'nomatch'";

std::vector<std::string> wide_statements(int n) {
  std::vector<std::string> lines;
  const std::string padding(200, 'w');
  for (int i = 0; i < n; ++i)
    lines.push_back("<http://ex/s" + std::to_string(i) + padding +
                    "> <http://ex/p> <http://ex/o> .");
  return lines;
}

std::vector<std::string> plain_statements(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i)
    lines.push_back("<http://ex/s" + std::to_string(i) + "> <http://ex/a" + std::to_string(i % 7) +
                    "> \"" + std::to_string(i) + "\" .");
  return lines;
}

// A client with a small receive buffer asks for a reply of megabytes and reads
// nothing: an insert and a select on the same database still answer, and the slow
// client's reply, read afterwards, is the same as a reading client's.
TEST_F(ExecServerTest, SlowReaderHoldsUpNoOne) {
  load(wide_statements(20000));
  Client reading(port_);
  reading.login();
  const std::string expected = reading.request(kWideSelect);
  ASSERT_TRUE(expected.ends_with("\n#0\n"));

  Client slow(port_, 4096);
  slow.login();
  slow.send_request(kWideSelect);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Client other(port_);
  other.login();
  auto start = steady_clock::now();
  EXPECT_EQ(other.request("insert into db (<http://ex/n> <http://ex/q> <http://ex/m>)"), "#0\n");
  EXPECT_EQ(other.request("select ?o from db where (<http://ex/n> <http://ex/q> ?o)"),
            "?o\t\n<http://ex/m>\t\n#0\n");
  EXPECT_LT(steady_clock::now() - start, kFewSeconds);
  std::string reply = slow.reply();
  EXPECT_EQ(reply.size(), expected.size());
  EXPECT_TRUE(reply == expected);
}

// A join that finds nothing, and whose client hangs up, ends and releases its guard.
TEST_F(ExecServerTest, HungUpJoinEnds) {
  load(plain_statements(300));
  Client gone(port_);
  gone.login();
  gone.send_request(kNoMatch);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gone.hang_up();
  Client other(port_);
  other.login();
  auto start = steady_clock::now();
  EXPECT_EQ(other.request("insert into db (<http://ex/n> <http://ex/q> <http://ex/m>)"), "#0\n");
  EXPECT_LT(steady_clock::now() - start, kFewSeconds);
}

// A client that ends its stream after its last request is no hang-up: its join runs
// to the end and it reads the whole reply.
TEST_F(ExecServerTest, HalfClosedClientGetsItsWholeReply) {
  load(plain_statements(300));
  Client reading(port_);
  reading.login();
  const std::string select = "select ?a ?c from db where (?a ?b ?c)";
  const std::string expected = reading.request(select);
  ASSERT_TRUE(expected.ends_with("\t\n#0\n"));
  Client half(port_);
  half.login();
  half.send_request(select);
  half.half_close();
  EXPECT_EQ(half.reply(), expected);
}

// A failed login is logged with the user and the client's address, not the password,
// and that connection's next request waits about a second; other connections do not.
TEST_F(ExecServerTest, FailedLoginSlowsOnlyItsConnection) {
  Client guessing(port_);
  Client other(port_);
  auto start = steady_clock::now();
  EXPECT_EQ(guessing.request("login admin guess-1"), "#-4::Invalid user/password pair.\n");
  guessing.send_request("help me");
  EXPECT_EQ(other.request("help me"), "#-1\n");
  EXPECT_FALSE(guessing.has_bytes_waiting());  // the other connection went first
  EXPECT_EQ(guessing.reply(), "#-1\n");
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(800));
  std::string text = log();
  EXPECT_NE(text.find("Failed login for user admin from 127.0.0.1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("guess-1"), std::string::npos);
}

// The same join with its client still there: SIGTERM stops the server.
TEST_F(ExecServerTest, StopEndsAJoin) {
  load(plain_statements(300));
  Client waiting(port_);
  waiting.login();
  waiting.send_request(kNoMatch);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exits_within(kFewSeconds)) << read_file(dir_ + "/out");
}

}  // namespace
