// Query execution through the real server over loopback TCP: a client that reads
// nothing holds up no one and still gets its whole reply; a join whose client hung up,
// or whose server is told to stop, ends.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

// The receive timeout of the clients: the faults these tests catch make the wait
// endless.
constexpr int kPatienceSeconds = 60;

// Loopback connects with no rights until a login.
void login(Client& client) { ASSERT_EQ(client.request("login admin e2e-secret"), "#0\n"); }

// The lines of a reply.
long lines(const std::string& reply) { return std::count(reply.begin(), reply.end(), '\n'); }

class ExecServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directory(dir_ + "/data");
    write_file(dir_ + "/users", "admin:all:e2e-secret\n");
    write_file(dir_ + "/ranges", "127.0.0.1:all\n");
    std::string problem = server_.serve({"--DIR=" + dir_ + "/data", "--PORT=" + std::to_string(port()),
                                         "--USERS=" + dir_ + "/users", "--IP_RANGES=" + dir_ + "/ranges",
                                         "--VERBOSITY_MASK=F00"});
    ASSERT_EQ(problem, "");
  }

  int port() const { return server_.port(); }

  // A database "db" loaded from an N-Triples document of the given lines.
  void load(const std::vector<std::string>& lines) {
    std::string path = dir_ + "/doc.nt", text;
    for (const std::string& line : lines) text += line + "\n";
    ASSERT_TRUE(write_file(path, text));
    Client c(port(), kPatienceSeconds);
    login(c);
    ASSERT_EQ(c.request("create database db"), "#0\n");
    ASSERT_TRUE(c.request("load ntriples <file://" + path + "> into db").starts_with("#0:"));
  }

  std::string log() const { return server_.log(); }

  TempDir temp_{"velmo-exec-e2e"};
  std::string dir_ = temp_.path();
  ServerProcess server_{dir_};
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
  Client reading(port(), kPatienceSeconds);
  login(reading);
  const std::string expected = reading.request(kWideSelect);
  ASSERT_TRUE(expected.ends_with("\n#0\n"));
  EXPECT_EQ(lines(expected), 20000 + 2);  // the header, a row each, the status line

  Client slow(port(), kPatienceSeconds, 4096);
  login(slow);
  slow.send_request(kWideSelect);
  // the reply has begun, and cannot end before the client reads
  ASSERT_TRUE(wait_until([&] { return slow.has_bytes_waiting(); }));
  Client other(port(), kPatienceSeconds);
  login(other);
  EXPECT_EQ(other.request("insert into db (<http://ex/n> <http://ex/q> <http://ex/m>)"), "#0\n");
  EXPECT_EQ(other.request("select ?o from db where (<http://ex/n> <http://ex/q> ?o)"),
            "?o\t\n<http://ex/m>\t\n#0\n");
  std::string reply = slow.reply();
  EXPECT_EQ(reply.size(), expected.size());
  EXPECT_TRUE(reply == expected);
}

// A join that finds nothing, and whose client hangs up, ends and releases its guard.
TEST_F(ExecServerTest, HungUpJoinEnds) {
  load(plain_statements(300));
  Client gone(port(), kPatienceSeconds);
  login(gone);
  gone.send_request(kNoMatch);
  ASSERT_TRUE(wait_until([&] { return unread_at_peer(gone.fd()) == 0; }));  // the join has its request
  gone.hang_up();
  Client other(port(), kPatienceSeconds);
  login(other);
  EXPECT_EQ(other.request("insert into db (<http://ex/n> <http://ex/q> <http://ex/m>)"), "#0\n");
}

// A client that ends its stream after its last request is no hang-up: its join runs
// to the end and it reads the whole reply.
TEST_F(ExecServerTest, HalfClosedClientGetsItsWholeReply) {
  load(plain_statements(300));
  Client reading(port(), kPatienceSeconds);
  login(reading);
  const std::string select = "select ?a ?c from db where (?a ?b ?c)";
  const std::string expected = reading.request(select);
  ASSERT_TRUE(expected.ends_with("\t\n#0\n"));
  EXPECT_EQ(lines(expected), 300 + 2);
  Client half(port(), kPatienceSeconds);
  login(half);
  half.send_request(select);
  half.half_close();
  EXPECT_EQ(half.reply(), expected);
}

// A failed login is logged with the user and the client's address, not the password,
// and that connection pauses before it reads its next request; other connections do
// not.
TEST_F(ExecServerTest, FailedLoginSlowsOnlyItsConnection) {
  Client guessing(port(), kPatienceSeconds);
  Client other(port(), kPatienceSeconds);
  ASSERT_FALSE(server_.sleeping());
  // Shown when the server is seen asleep before the guessing connection's next reply
  // has come, and still after the other connection got its answer. A look that misses
  // the pause (this process did not run for its length) tries with another failed
  // login; three cost no wait of the address.
  bool shown = false;
  for (int attempt = 1; attempt <= 3 && !shown; attempt++) {
    ASSERT_EQ(guessing.request("login admin guess-" + std::to_string(attempt)),
              "#-4::Invalid user/password pair.\n");
    guessing.send_request("help me");
    bool looked = false;
    EXPECT_TRUE(wait_until([&] {
      bool asleep = server_.sleeping();
      if (guessing.has_bytes_waiting()) return true;
      if (asleep && !looked) {
        looked = true;
        EXPECT_EQ(other.request("help me"), "#-1\n");
        shown = server_.sleeping() && !guessing.has_bytes_waiting();
      }
      return false;
    })) << "no reply after the pause";
    EXPECT_EQ(guessing.reply(), "#-1\n");
  }
  EXPECT_TRUE(shown) << "the pause after a failed login was never seen";
  std::string text = log();
  EXPECT_NE(text.find("Failed login for user admin from 127.0.0.1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("guess-"), std::string::npos);
}

// The same join with its client still there: SIGTERM stops the server, cleanly.
TEST_F(ExecServerTest, StopEndsAJoin) {
  load(plain_statements(300));
  Client waiting(port(), kPatienceSeconds);
  login(waiting);
  waiting.send_request(kNoMatch);
  ASSERT_TRUE(wait_until([&] { return unread_at_peer(waiting.fd()) == 0; }));  // the join has its request
  EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.errors();
  EXPECT_EQ(server_.sanitizer_report(), "");
}

}  // namespace
