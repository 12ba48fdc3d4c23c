// The server's edges as a client and its operator meet them: an export to a FIFO
// whose reader does not read, exports aimed at the server's own files, and the first
// session of the README, run as written there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

// Only to keep a broken server from hanging a test; nothing is timed.
constexpr int kPatienceSeconds = 10;

class EdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directory(dir_ + "/data");
    ASSERT_TRUE(write_file(dir_ + "/users", kUsers));
    ASSERT_TRUE(write_file(dir_ + "/ranges", "127.0.0.1:all\n"));
  }

  void start() {
    ASSERT_EQ(server_.serve({"--DIR=" + dir_ + "/data", "--PORT=" + std::to_string(server_.port()),
                             "--USERS=" + dir_ + "/users", "--IP_RANGES=" + dir_ + "/ranges"}),
              "");
  }
  int port() const { return server_.port(); }

  // Logs the client in as admin and makes a database "db" of n statements.
  void create_db(Client& admin, int n) {
    ASSERT_EQ(admin.request("login admin edges-secret"), "#0\n");
    ASSERT_EQ(admin.request("create database db"), "#0\n");
    std::string doc;
    for (int i = 0; i < n; i++)
      doc += "<http://example.org/s" + std::to_string(i) + "> <http://example.org/p> \"value " +
             std::to_string(i) + "\" .\n";
    ASSERT_TRUE(write_file(dir_ + "/doc.nt", doc));
    ASSERT_EQ(admin.request("load ntriples <file://" + dir_ + "/doc.nt> into db"), "#0:1\n");
  }

  static constexpr const char* kUsers =
      "admin:all:edges-secret\nwriter:connect read_db write_url:writer-secret\n";
  TempDir temp_{"velmo-edges"};
  std::string dir_ = temp_.path();
  ServerProcess server_{dir_};
};

// An export once wrote to its target under the database's guard: with a reader that
// did not read, every insert on the database waited, and every select behind it.
TEST_F(EdgesTest, ExportToAStalledFifoHoldsUpNoOne) {
  start();
  Client admin(port(), kPatienceSeconds);
  const int n = 3000;  // well over what a pipe holds
  create_db(admin, n);
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Client exporter(port(), kPatienceSeconds);
  ASSERT_EQ(exporter.request("login admin edges-secret"), "#0\n");
  exporter.send_request("export db to ntriples <file://" + fifo + ">");
  // The reading end opens at once; the export's first bytes show that the server has
  // opened the other end and is held up there, as nothing is read until the other
  // requests are answered.
  struct Reader {
    int fd;
    ~Reader() {
      if (fd >= 0) close(fd);
    }
  } reader{open(fifo.c_str(), O_RDONLY | O_NONBLOCK)};
  ASSERT_GE(reader.fd, 0);
  auto readable = [&] {
    pollfd p{reader.fd, POLLIN, 0};
    return poll(&p, 1, kPatienceSeconds * 1000) == 1;
  };
  ASSERT_TRUE(readable()) << "the export wrote nothing to the FIFO";
  EXPECT_EQ(admin.request("insert into db (<http://example.org/new> <http://example.org/p> 'x')"),
            "#0\n");
  EXPECT_EQ(admin.request("select ?v from db where (<http://example.org/s7> <http://example.org/p> ?v)"),
            "?v\t\n\"value 7\"\t\n#0\n");
  std::string text;
  char buffer[65536];
  for (;;) {
    ASSERT_TRUE(readable()) << "the export stopped writing after " << text.size() << " bytes";
    ssize_t got = read(reader.fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    ASSERT_GE(got, 0) << strerror(errno);
    if (got == 0) break;  // the server closed its end
    text.append(buffer, size_t(got));
  }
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
  Client admin(port(), kPatienceSeconds);
  create_db(admin, 3);
  std::filesystem::create_hard_link(dir_ + "/users", dir_ + "/users-link");
  EXPECT_EQ(admin.request("export db to ntriples <file://" + dir_ + "/users-link>"),
            "#-4:0:0 Assertions exported\n");
  Client writer(port(), kPatienceSeconds);
  ASSERT_EQ(writer.request("login writer writer-secret"), "#0\n");
  for (const std::string& target : {std::string("file:../DB_CONFIG"), "file://" + dir_ + "/data/DB_CONFIG"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(writer.request("export db to ntriples <" + target + ">"),
              "#-4:0:0 Assertions exported\n");
  }
  EXPECT_EQ(read_file(dir_ + "/users"), kUsers);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/DB_CONFIG"));
  ASSERT_EQ(server_.stop(SIGTERM), 0);
  start();
  Client again(port(), kPatienceSeconds);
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
  start();
  script.replace(port_at, address.size(), "/dev/tcp/127.0.0.1/" + std::to_string(port()));
  ASSERT_TRUE(write_file(dir_ + "/session.sh", script));
  ASSERT_TRUE(write_file(dir_ + "/password", "edges-secret\n"));
  std::string command = "cd '" + repository + "' && timeout 60 bash '" + dir_ + "/session.sh' < '" +
                        dir_ + "/password' > '" + dir_ + "/replies' 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << read_file(dir_ + "/replies");
  EXPECT_EQ(read_file(dir_ + "/replies"), shown[0]);
  EXPECT_EQ(read_file(dir_ + "/data/demo/demo.nt"), shown[1]);
}

}  // namespace
