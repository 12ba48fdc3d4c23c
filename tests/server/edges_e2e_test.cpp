// The server's edges as a client and its operator meet them: an export to a FIFO
// whose reader does not read, exports aimed at the server's own files, and the first
// session of the README, run as written there.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"

namespace {

constexpr const char* kBinary = VELMO_BINARY_DIR "/src/server/velmo";
// Only to keep a broken server from hanging a test; nothing is timed.
constexpr int kPatienceSeconds = 10;

// One client of 127.0.0.1.
class Client {
 public:
  explicit Client(int port) : fd_(connect_loopback(port, kPatienceSeconds)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
  void send_request(const std::string& text) { send_all(fd_, text + " </>\n"); }

  // Everything up to and including the status line, or what came before the server
  // closed or patience ran out.
  std::string reply() {
    std::string out;
    char buffer[4096];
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

 private:
  static bool complete(const std::string& reply) {
    if (reply.empty() || reply.back() != '\n') return false;
    size_t start = reply.rfind('\n', reply.size() - 2);
    return reply[start == std::string::npos ? 0 : start + 1] == '#';
  }

  int fd_ = -1;
};

class EdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-edges-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/data");
    std::ofstream(dir_ + "/users") << kUsers;
    std::ofstream(dir_ + "/ranges") << "127.0.0.1:all\n";
    port_ = free_port();
  }

  void TearDown() override {
    stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts the server and waits until it answers.
  void start() {
    std::vector<std::string> args = {kBinary, "--DIR=" + dir_ + "/data",
                                     "--PORT=" + std::to_string(port_),
                                     "--USERS=" + dir_ + "/users",
                                     "--IP_RANGES=" + dir_ + "/ranges"};
    std::vector<std::string> env = server_environment(dir_ + "/lsan.supp");
    std::string out = dir_ + "/out";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      exec_program(kBinary, args, env);
    }
    for (int i = 0; i < 6000; i++) {
      Client probe(port_);
      if (probe.connected() && probe.request("help").ends_with("#0\n")) return;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    FAIL() << "not serving: " << read_file(out);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // A client logged in as admin, with a database "db" of n statements.
  void create_db(Client& admin, int n) {
    ASSERT_EQ(admin.request("login admin edges-secret"), "#0\n");
    ASSERT_EQ(admin.request("create database db"), "#0\n");
    std::ofstream doc(dir_ + "/doc.nt");
    for (int i = 0; i < n; i++)
      doc << "<http://example.org/s" << i << "> <http://example.org/p> \"value " << i << "\" .\n";
    doc.close();
    ASSERT_EQ(admin.request("load ntriples <file://" + dir_ + "/doc.nt> into db"), "#0:1\n");
  }

  static constexpr const char* kUsers =
      "admin:all:edges-secret\nwriter:connect read_db write_url:writer-secret\n";
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// An export once wrote to its target under the database's guard: with a reader that
// did not read, every insert on the database waited, and every select behind it.
TEST_F(EdgesTest, ExportToAStalledFifoHoldsUpNoOne) {
  start();
  Client admin(port_);
  const int n = 3000;  // well over what a pipe holds
  create_db(admin, n);
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Client exporter(port_);
  ASSERT_EQ(exporter.request("login admin edges-secret"), "#0\n");
  exporter.send_request("export db to ntriples <file://" + fifo + ">");
  // Opening the reading end waits for the server to open the other; then nothing is
  // read until the other requests are answered.
  auto reader = std::async(std::launch::async, [&] { return open(fifo.c_str(), O_RDONLY); });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(kPatienceSeconds)), std::future_status::ready);
  int fd = reader.get();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(admin.request("insert into db (<http://example.org/new> <http://example.org/p> 'x')"),
            "#0\n");
  EXPECT_EQ(admin.request("select ?v from db where (<http://example.org/s7> <http://example.org/p> ?v)"),
            "?v\t\n\"value 7\"\t\n#0\n");
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
  close(fd);
  // The count is the process's, which the insert meanwhile raised too.
  std::string reply = exporter.reply();
  EXPECT_TRUE(reply.starts_with("#0:") && reply.ends_with(" Assertions exported\n")) << reply;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), n);
  EXPECT_NE(text.find("<http://example.org/s7> <http://example.org/p> \"value 7\" .\n"),
            std::string::npos);
}

// A hard link to the users file, and the environment's DB_CONFIG reached from a
// database folder, were exported over: after a restart the only user was gone, or the
// store did not open at all.
TEST_F(EdgesTest, ExportSparesTheServersFilesHoweverNamed) {
  start();
  Client admin(port_);
  create_db(admin, 3);
  std::filesystem::create_hard_link(dir_ + "/users", dir_ + "/users-link");
  EXPECT_EQ(admin.request("export db to ntriples <file://" + dir_ + "/users-link>"),
            "#-4:0:0 Assertions exported\n");
  Client writer(port_);
  ASSERT_EQ(writer.request("login writer writer-secret"), "#0\n");
  for (const std::string& target : {std::string("file:../DB_CONFIG"), "file://" + dir_ + "/data/DB_CONFIG"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(writer.request("export db to ntriples <" + target + ">"),
              "#-4:0:0 Assertions exported\n");
  }
  EXPECT_EQ(read_file(dir_ + "/users"), kUsers);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/DB_CONFIG"));
  stop();
  start();
  Client again(port_);
  EXPECT_EQ(again.request("login writer writer-secret"), "#0\n");
  EXPECT_EQ(again.request("select ?v from db where (<http://example.org/s1> <http://example.org/p> ?v)"),
            "?v\t\n\"value 1\"\t\n#0\n");
}

// The bodies of the fenced blocks of markdown whose opening fence names the language.
std::vector<std::string> fenced_blocks(const std::string& markdown, const std::string& language) {
  std::vector<std::string> blocks;
  const std::string open = "```" + language + "\n";
  for (size_t at = markdown.find(open); at != std::string::npos; at = markdown.find(open, at)) {
    size_t start = at + open.size();
    size_t end = markdown.find("```\n", start);
    if (end == std::string::npos) break;
    blocks.push_back(markdown.substr(start, end - start));
    at = end;
  }
  return blocks;
}

// The README's first session, run with bash as written there (on the test's port),
// gets the replies the README shows and leaves the export it shows.
TEST_F(EdgesTest, ReadmeFirstSession) {
  const std::string repository =
      std::filesystem::canonical(std::string(VELMO_TEST_DATA) + "/../..").string();
  std::string readme = read_file(repository + "/README.md");
  size_t at = readme.find("\n## A first session\n");
  ASSERT_NE(at, std::string::npos);
  std::string section = readme.substr(at, readme.find("\n## ", at + 1) - at);
  std::vector<std::string> scripts = fenced_blocks(section, "sh");
  std::vector<std::string> shown = fenced_blocks(section, "text");
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(shown.size(), 2u);
  std::string script = scripts[0];
  const std::string address = "/dev/tcp/127.0.0.1/7001";
  size_t port_at = script.find(address);
  ASSERT_NE(port_at, std::string::npos);
  script.replace(port_at, address.size(), "/dev/tcp/127.0.0.1/" + std::to_string(port_));
  std::ofstream(dir_ + "/session.sh") << script;
  std::ofstream(dir_ + "/password") << "edges-secret\n";

  start();
  std::string command = "cd '" + repository + "' && timeout 60 bash '" + dir_ + "/session.sh' < '" +
                        dir_ + "/password' > '" + dir_ + "/replies' 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << read_file(dir_ + "/replies");
  EXPECT_EQ(read_file(dir_ + "/replies"), shown[0]);
  EXPECT_EQ(read_file(dir_ + "/data/demo/demo.nt"), shown[1]);
}

}  // namespace
