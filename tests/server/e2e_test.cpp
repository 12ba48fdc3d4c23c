// The velmo binary as its clients and its operator see it: start-up and shut-down
// lines, requests over loopback TCP with exact replies, and the service mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/service_layer.h"
#include "loopback.h"

namespace {

// VELMO_BINARY_DIR has to be a string literal set by the build, because it is joined to the path
// by literal concatenation.
constexpr const char* kBinary = VELMO_BINARY_DIR "/src/server/velmo";
// Only to keep a broken server from hanging the test; nothing is timed.
constexpr auto kPatience = std::chrono::seconds(60);

// The stream truncates an existing file and is flushed and closed on return, so a child started
// afterwards reads the whole text. On a FIFO the open blocks until a reader has come.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// One client connection to 127.0.0.1.
class Client {
 public:
  explicit Client(int port)
      : fd_(connect_loopback(port, int(std::chrono::seconds(kPatience).count()))) {}
  // The destructor closes fd_, so a copy would close the same descriptor twice. Tests that keep
  // many clients hold them through unique_ptr.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }

  bool connected() const { return fd_ >= 0; }

  void send_raw(const std::string& bytes) { send_all(fd_, bytes); }

  // Lines up to and including the first that begins with '#' or '%'; what arrived
  // before the server closed, when it closed first.
  std::string reply() {
    std::string out;
    // Rows are gathered until the status line. "?x\t\n<c>\t\n#0\n" takes three calls of
    // read_line(), and the returned text includes the "#0\n".
    for (;;) {
      std::string line = read_line();
      out += line;
      // A line without its newline means that the connection ended in the middle. The test for
      // empty also keeps line[0] below within bounds.
      if (line.empty() || line.back() != '\n') return out;
      if (line[0] == '#' || line[0] == '%') return out;
    }
  }

  std::string request(const std::string& text) {
    // The end marker is added here, so text must come without it: "help" goes out as "help</>\n".
    // Exactly one reply is read, and any further one stays for the next call.
    send_raw(text + "</>\n");
    return reply();
  }

  // True when the server has closed the connection and nothing more arrives (a reset
  // when it closed with unread request bytes).
  bool closed_by_server() {
    // This reads the socket directly and not buf_, so replies must have been read before the call.
    // It blocks until a byte, the close or an error comes, and a byte that does arrive is
    // consumed.
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  std::string read_line() {
    std::string line;
    for (;;) {
      // One recv can bring several lines. The rest stays in buf_ for the next call, so the socket
      // is read again only when the buffer is used up.
      if (pos_ == fill_) {
        ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
        // On close or error the partial line is returned without a newline, which reply() takes as
        // the end.
        if (n <= 0) return line;
        pos_ = 0;
        fill_ = size_t(n);
      }
      char c = buf_[pos_++];
      line += c;
      if (c == '\n') return line;
    }
  }

  int fd_ = -1;
  char buf_[4096];
  // The unread bytes are buf_[pos_] up to but not including buf_[fill_]; equal values mean an
  // empty buffer.
  size_t pos_ = 0, fill_ = 0;
};

// A velmo process with its own data directory, users and IP-ranges files and port.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velmo-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/data");
    // An entry is a name, its rights and a password, split by colons. The reader has no right to
    // write, which the tests use to provoke "#-7".
    write_file(dir_ + "/users", "admin:all:demo-secret\nreader:connect read_db:readpw\n");
    // Loopback clients get all rights by address. A test that needs other ranges overwrites this
    // file before it starts the server.
    write_file(dir_ + "/ranges", "127.0.0.1:all\n");
    // The port is kept for the whole test, so servers started one after another in it use the same
    // one.
    port_ = free_port();
  }

  void TearDown() override {
    // wait_exit() sets pid_ to -1 once the child is reaped. Without this check kill(-1, SIGKILL)
    // would go to every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // The child is reaped before its directory is removed, so it can no longer create files
      // there.
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> standard_args() const {
    // Every entry has the form --NAME=value, and tests drop a setting by comparing that prefix.
    return {"--DIR=" + dir_ + "/data", "--PORT=" + std::to_string(port_), "--USERS=" + dir_ + "/users",
            "--IP_RANGES=" + dir_ + "/ranges"};
  }

  // How the child starts, besides its arguments.
  struct ChildSetup {
    bool stdin_closed = false;
    bool stdout_closed = false;
    int stdout_fd = -1;    // in place of the log file, when not -1
    int parent_end = -1;   // a descriptor of the test's own, closed in the child
    rlim_t open_files = 0;       // soft limit of descriptors, when not 0
    rlim_t open_files_hard = 0;  // hard limit, when not the soft one
  };

  // Starts program with args; standard output goes to the log, standard error aside.
  void start(const std::vector<std::string>& args, const std::string& program = kBinary) {
    start_with(args, ChildSetup{}, program);
  }

  void start_with(const std::vector<std::string>& args, const ChildSetup& setup,
                  const std::string& program = kBinary) {
    // Every start gets its own log file, out.0, out.1 and so on, so a search in the log doesn't
    // meet lines of an earlier process of the same test.
    log_path_ = dir_ + "/out." + std::to_string(starts_++);
    // The program's path goes first as argv[0], so callers pass only the arguments after it.
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env = server_environment(dir_ + "/lsan.supp");
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int out = setup.stdout_fd >= 0 ? setup.stdout_fd : open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((log_path_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      // The closes come after the opens and dup2 calls. With descriptor 0 closed earlier, open
      // would have returned 0 for the log, as it takes the lowest free number.
      if (setup.stdin_closed) close(0);
      if (setup.stdout_closed) close(1);
      // A read end inherited by the child would keep the pipe supplied with a reader, and the
      // child's writes would then not fail when the test closes its own end.
      if (setup.parent_end >= 0) close(setup.parent_end);
      if (setup.open_files) {
        // A hard limit of 0 means the same as the soft one: 256 and 0 give 256/256, while 256 and
        // 1024 give 256/1024 and leave room to raise the soft limit.
        rlimit limit{setup.open_files, setup.open_files_hard ? setup.open_files_hard : setup.open_files};
        // _exit leaves out the exit handlers and stream buffers copied from the test process.
        // wait_exit() then reports 126.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      // Relative paths on the command line count from the test's directory, which is where
      // --LOG_FILE=velmo.log ends up.
      chdir(dir_.c_str());
      exec_program(program, all, env);
    }
  }

  std::string log() const { return read_file(log_path_); }

  // Waits until the log holds text; false when the process ended or patience ran out.
  bool wait_for(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      // The whole log is searched on each pass, so text written before the call counts as well.
      // The log is looked at before pid_, so a process already reaped can still have its last
      // lines found.
      if (log().find(text) != std::string::npos) return true;
      if (pid_ <= 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void start_serving(const std::vector<std::string>& args) {
    start(args);
    // A failed ASSERT leaves only this helper, and the calling test goes on. The error output is
    // added to the message because the log alone may not show why the child failed.
    ASSERT_TRUE(wait_for("Awaiting connections ...\n")) << log() << read_file(log_path_ + ".err");
  }

  // With information lines off: serving once a client is answered.
  void start_serving_quietly(const std::vector<std::string>& args) {
    start(args);
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      // Each try is a new connection, closed at the end of the pass. Refused connections before
      // the server listens are expected and merely lead to the next try.
      Client probe(port_);
      if (probe.connected() && probe.request("help").ends_with("#0\n")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "not serving: " << log();
  }

  // Waits for the process to end by itself; its exit status, or -1 without patience.
  int wait_exit() {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs and its pid once, when it has ended.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The number may be given to another process after this, so it is forgotten and TearDown()
        // leaves it alone.
        pid_ = -1;
        // Exit statuses go up to 255, so adding 1000 keeps a death by signal apart from them:
        // SIGINT, which is 2, gives 1002.
        if (!WIFEXITED(status)) return 1000 + WTERMSIG(status);
        return WEXITSTATUS(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  int stop(int signal) {
    kill(pid_, signal);
    int code = wait_exit();
    // A stop by signal must end in status 0, so a caller that expects death by the signal uses
    // kill and wait_exit() instead.
    EXPECT_EQ(code, 0) << read_file(log_path_ + ".err");
    return code;
  }

  // Expects each of lines in the log, in this order.
  void expect_in_order(const std::vector<std::string>& lines) {
    std::string text = log();
    // The search goes on behind each match, so a line listed twice must be in the log twice. Other
    // text may stand between the lines.
    size_t at = 0;
    for (const std::string& line : lines) {
      size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << text;
      at = found + line.size();
    }
  }

  std::string dir_;
  // The file that log() reads. start_with() sets it, and a test whose server has no usable
  // standard output points it at the server's own log file afterwards.
  std::string log_path_;
  int port_ = 0;
  // Greater than 0 only while there is a child still to be reaped.
  pid_t pid_ = -1;
  int starts_ = 0;
};

TEST_F(ServerTest, StartsServesAndStopsOnSigterm) {
  start_serving(standard_args());
  std::string text = log();
  // rfind with position 0 can match only at offset 0, so this tests for a prefix.
  EXPECT_EQ(text.rfind("Velmo RDF statement server, version ", 0), 0u) << text;
  expect_in_order({"VELMO Starting.\n\n", "Binding = " + std::to_string(port_) + "\n", "Server starting ...\n",
                   "Binding local socket ...done\n", "Awaiting connections ...\n"});
  {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.request("leave namespace xmlns:x"), "#0\n");
    // A bare newline with no request under way ends the session from the server's side.
    client.send_raw("\n");
    EXPECT_TRUE(client.closed_by_server());
  }
  // The graceful close must be logged before the signal goes out; a connection still open at the
  // stop would be logged as aborted instead.
  ASSERT_TRUE(wait_for("Connection 0 closed gracefully.\n"));
  stop(SIGTERM);
  // The accept error belongs to a normal stop: it follows the signal's line, and the exit status
  // is still 0.
  expect_in_order({"Connection 0 opened.\n", "Connection 0 closed gracefully.\n", "Exiting on SIGTERM ...\n",
                   "server: accept error\n", "Server stopped.\n", "VELMO Exited.\n"});
  EXPECT_EQ(log().find("deinitializers failed"), std::string::npos);
}

TEST_F(ServerTest, FailedInitializersSkipTheServer) {
  struct Case {
    const char* name;
    std::vector<std::string> drop;  // settings left out
    std::string extra;              // a further argument
    const char* line;
  };
  const Case kCases[] = {
      {"port unset", {"--PORT="}, "", "1 initializers failed.\n"},
      {"data directory missing", {"--DIR="}, "--DIR=/nonexistent/velmo", "1 initializers failed.\n"},
      {"users and port unset", {"--USERS=", "--PORT="}, "", "2 initializers failed.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& a : standard_args()) {
      bool dropped = false;
      // The names are compared with their "=" sign, so "--PORT=" takes out that one setting
      // whatever its value.
      for (const std::string& d : c.drop) dropped = dropped || a.rfind(d, 0) == 0;
      if (!dropped) args.push_back(a);
    }
    // For the missing directory the good --DIR is dropped first and the bad one added here, so the
    // setting is given once.
    if (!c.extra.empty()) args.push_back(c.extra);
    start(args);
    EXPECT_EQ(wait_exit(), 1);  // a supervisor sees the failure
    // With users and port both unset the count is 2, so the first failure does not keep the later
    // initializers from running.
    expect_in_order({"VELMO Starting.\n", c.line, "VELMO Exited.\n"});
    EXPECT_EQ(log().find("Server starting"), std::string::npos);
  }
}

TEST_F(ServerTest, LogFileVerbosityAndRelativePaths) {
  // USERS and IP_RANGES relative to the data directory, LOG_FILE to the starting one.
  std::vector<std::string> args = {"--DIR=" + dir_ + "/data", "--PORT=" + std::to_string(port_),
                                   "--USERS=../users", "--IP_RANGES=../ranges", "--LOG_FILE=velmo.log"};
  // The child runs in dir_ while its data directory is dir_/data, so "../users" and "velmo.log"
  // both lead to files in dir_.
  start_serving(args);
  stop(SIGTERM);
  std::string file = read_file(dir_ + "/velmo.log");
  EXPECT_EQ(file.find("Velmo RDF statement server"), std::string::npos) << file;  // banner: stdout only
  // The file begins with a newline, with no banner text before it.
  EXPECT_EQ(file.rfind("\n", 0), 0u) << file;
  EXPECT_NE(file.find("VELMO Starting.\n"), std::string::npos) << file;
  EXPECT_NE(file.find("VELMO Exited.\n"), std::string::npos) << file;

  args.push_back("--VERBOSITY_MASK=300");
  // The usual wait for "Awaiting connections" would not work with this mask, so a client's answer
  // shows that the server is up.
  start_serving_quietly(args);
  stop(SIGTERM);
  std::string text = log();
  // log() reads the second process's output here. The banner is still printed, though the
  // information lines are gone.
  EXPECT_EQ(text.rfind("Velmo RDF statement server", 0), 0u) << text;
  EXPECT_EQ(text.find("VELMO Starting."), std::string::npos) << text;
  EXPECT_EQ(text.find("VELMO Exited."), std::string::npos) << text;
}

TEST_F(ServerTest, LoadedDocumentIsQueried) {
  write_file(dir_ + "/doc.nt",
             "<http://e/s> <http://e/p> \"text\" .\n"
             "<http://e/s> <http://e/q> \"7\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n");
  start_serving(standard_args());
  Client client(port_);
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
  EXPECT_EQ(client.request("create database docs"), "#0\n");
  std::string loaded = client.request("load ntriples <file://" + dir_ + "/doc.nt> into docs");
  // More text follows "#0:" in the reply to a load, so only the prefix is compared.
  EXPECT_EQ(loaded.rfind("#0:", 0), 0u) << loaded;
  // The typed integer comes back as a bare 7, without quotes or type. A tab follows every cell,
  // the last one of a row too.
  EXPECT_EQ(client.request("select ?o from docs where (<http://e/s> <http://e/q> ?o)"), "?o\t\n7\t\n#0\n");
  stop(SIGTERM);
}

TEST_F(ServerTest, InvalidServiceOptionRunsNothing) {
  std::vector<std::string> args = standard_args();
  args.push_back("--SERVICE= run");
  start(args);
  EXPECT_EQ(wait_exit(), 1);
  // The value is taken with its leading space and is not trimmed, which is why two spaces stand
  // after the colon.
  expect_in_order({"VELMO Starting.\n", "Invalid service option:  run\n", "VELMO Exited.\n"});
  EXPECT_EQ(log().find("Binding ="), std::string::npos);  // no initializer ran
}

TEST_F(ServerTest, SessionOfRequests) {
  start_serving(standard_args());
  Client client(port_);
  ASSERT_TRUE(client.connected());
  std::string help = client.request("help");
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 3) << help;
  EXPECT_TRUE(help.ends_with("\n#0\n")) << help;

  struct Step {
    std::string request;
    std::string reply;
  };
  const Step kSteps[] = {
      {"create database db", "#-7\n"},  // no rights before a login
      {"login admin wrong", "#-4::Invalid user/password pair.\n"},
      {"login admin demo-secret", "#0\n"},
      {"create database db", "#0\n"},
      {"create database db", "#-4::Database already exists.\n"},
      {"insert into db (<a> <b> <c>) (<a> <b> 'lit')", "#0\n"},
      {"select ?x from db where (<a> <b> ?x)", "?x\t\n<c>\t\n\"lit\"\t\n#0\n"},
      {"frobnicate", "#-1\n"},
      {"select ?x from nosuch where (<a> <b> ?x)", "?x\t\n#-5\n"},
  };
  // The steps share one connection and depend on their order: the third one's login gives the
  // rights for those after it, and the failed login before it leaves the connection usable.
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.request);
    std::string reply = client.request(s.request);
    if (s.request.rfind("select ?x from db", 0) == 0) {
      // The order of the two rows is the store's; both must be there.
      EXPECT_TRUE(reply == s.reply || reply == "?x\t\n\"lit\"\t\n<c>\t\n#0\n") << reply;
    } else {
      EXPECT_EQ(reply, s.reply);
    }
  }

  // A request over several lines, with the marker on a line of its own.
  client.send_raw("select ?x\n from db where\n ( <a> <b> <c> ) \n</>\n");
  // In the joined text "select ?x" fills offsets 0 to 8, "from" 9 to 12 and "db" 14 and 15. The
  // reply gives the start and the end after the last byte, 14;16.
  EXPECT_EQ(client.reply(), "#-2:14;16\n");  // "select ?xfrom db where...": db is no from

  // Too long, then the connection goes on.
  client.send_raw(std::string(5000, 'z') + "\n");
  // The error comes although no marker was sent, as the line's length alone decides it. reply()
  // stops at it because '%' ends a reply just as '#' does.
  EXPECT_EQ(client.reply(), "%-4::Query too long\n");
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");

  // Another client sees the statements.
  Client other(port_);
  EXPECT_EQ(other.request("login reader readpw"), "#0\n");
  EXPECT_EQ(other.request("select ?x from db where (?x <b> <c>)"), "?x\t\n<a>\t\n#0\n");
  // The reader's rights cover reading, so the same connection that could select is refused an
  // insert.
  EXPECT_EQ(other.request("insert into db (<x> <y> <z>)"), "#-7\n");
  stop(SIGTERM);
}

TEST_F(ServerTest, CrlfClientGetsOneRequest) {
  start_serving(standard_args());
  Client client(port_);
  // Sent raw because request() would end the line with a bare newline. The bytes after the marker
  // are then "\r\n", and the connection closes after the one reply.
  client.send_raw("login admin demo-secret</>\r\n");
  EXPECT_EQ(client.reply(), "#0\n");
  EXPECT_TRUE(client.closed_by_server());
  Client next(port_);  // the server goes on
  EXPECT_EQ(next.request("login admin demo-secret"), "#0\n");
  stop(SIGTERM);
  expect_in_order({"Connection 0 closed gracefully.\n"});
}

TEST_F(ServerTest, AddressWithoutConnectIsClosedAtOnce) {
  write_file(dir_ + "/ranges", "127.0.0.1:read_db write_db\n10.0.0.0-10.255.255.255:all\n");
  start_serving(standard_args());
  for (int i = 0; i < 2; i++) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    // The server may close with these bytes unread, which can reach the client as a reset;
    // closed_by_server() accepts both.
    client.send_raw("help</>\n");
    EXPECT_TRUE(client.closed_by_server());  // without a byte
  }
  // Both lines are searched as one text, so nothing may be logged between the two refusals.
  ASSERT_TRUE(wait_for("Failed to create connection.\nFailed to create connection.\n"));
  stop(SIGTERM);
  EXPECT_EQ(log().find("Connection 0 opened"), std::string::npos);
}

TEST_F(ServerTest, ManyConcurrentClients) {
  start_serving(standard_args());
  {
    // The database must exist before the threads start, since each of them inserts into it at
    // once.
    Client admin(port_);
    EXPECT_EQ(admin.request("login admin demo-secret"), "#0\n");
    EXPECT_EQ(admin.request("create database shared"), "#0\n");
  }
  constexpr int kClients = 24;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  // Each thread writes to its own element, so no lock is needed, and the counts are read after the
  // joins.
  std::vector<int> failures(kClients, 0);
  for (int c = 0; c < kClients; c++) {
    threads.emplace_back([&, c] {
      Client client(port_);
      if (client.request("login admin demo-secret") != "#0\n") failures[c]++;
      for (int r = 0; r < kRounds; r++) {
        // Client and round make the subject unique, for example <s3_7>, so the select that follows
        // must find exactly one row whatever the other threads insert.
        std::string s = "<s" + std::to_string(c) + "_" + std::to_string(r) + ">";
        if (client.request("insert into shared (" + s + " <p> <o>)") != "#0\n") failures[c]++;
        if (client.request("select ?p from shared where (" + s + " ?p <o>)") != "?p\t\n<p>\t\n#0\n") {
          failures[c]++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < kClients; c++) EXPECT_EQ(failures[c], 0) << "client " << c;
  Client count(port_);
  EXPECT_EQ(count.request("login admin demo-secret"), "#0\n");
  std::string rows = count.request("select ?s from shared where (?s <p> <o>)");
  // There are 24 * 10 = 240 rows, plus the header and the status line, so 242 newlines.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), kClients * kRounds + 2);
  stop(SIGTERM);
}

TEST_F(ServerTest, SigintAbortsConnectedClients) {
  start_serving(standard_args());
  Client first(port_), second(port_);
  // An answered login proves that the server has taken the connection, so both clients are certain
  // to be connected when the signal arrives.
  EXPECT_EQ(first.request("login admin demo-secret"), "#0\n");
  EXPECT_EQ(second.request("login admin demo-secret"), "#0\n");
  first.send_raw("select ?x\n");  // a request under way
  stop(SIGINT);
  expect_in_order({"Exiting on SIGINT ...\n", "server: accept error\n", "Server stopped.\n"});
  std::string text = log();
  // The two lines are searched separately because the order in which the connections end is not
  // fixed.
  EXPECT_NE(text.find("Connection 0 aborted.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Connection 1 aborted.\n"), std::string::npos) << text;
  EXPECT_TRUE(first.closed_by_server());
  EXPECT_TRUE(second.closed_by_server());
}

// Catches a shut-down that tears the store down, or ends the process, while connection
// threads that have left the list still close their reader handles and give their
// pooled records back from their thread-local destructors.
TEST_F(ServerTest, StopWhileManyConnectionsHoldStoreRecords) {
  start_serving(standard_args());
  {
    Client admin(port_);
    EXPECT_EQ(admin.request("login admin demo-secret"), "#0\n");
    EXPECT_EQ(admin.request("create database held"), "#0\n");
    // The three predicates let one later request join three patterns, with <type> and <label>
    // sharing a subject and <in> standing apart.
    EXPECT_EQ(admin.request("insert into held (<s> <type> <t>) (<s> <label> 'l') (<g> <in> <c>)"), "#0\n");
  }
  constexpr int kClients = 40;
  // The clients live until the test ends, so all 40 connections are still open when the signal is
  // sent.
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kClients; c++) {
    clients.push_back(std::make_unique<Client>(port_));
    Client& client = *clients.back();
    // The reply is awaited before the next client connects, so every thread has done its work by
    // the time of the stop.
    ASSERT_EQ(client.request("login admin demo-secret"), "#0\n") << c;
    // A walk on each of the three index files, whose handles the thread keeps.
    ASSERT_EQ(client.request("select ?l ?g from held where (?s <type> <t>) (?s <label> ?l) (?g <in> ?c)"),
              "?l\t?g\t\n\"l\"\t<g>\t\n#0\n")
        << c;
  }
  stop(SIGTERM);  // a leak or a sanitizer report in the child fails its exit code
  for (std::unique_ptr<Client>& client : clients) EXPECT_TRUE(client->closed_by_server());
}

TEST_F(ServerTest, ClientThatVanishesDoesNotStopTheServer) {
  start_serving(standard_args());
  {
    Client admin(port_);
    EXPECT_EQ(admin.request("login admin demo-secret"), "#0\n");
    EXPECT_EQ(admin.request("create database big"), "#0\n");
    std::string insert = "insert into big";
    // Sixty statements give the vanishing clients a reply of sixty rows that they leave unread.
    for (int i = 0; i < 60; i++) insert += " (<s" + std::to_string(i) + "> <p> <o>)";
    EXPECT_EQ(admin.request(insert), "#0\n");
  }
  for (int i = 0; i < 5; i++) {
    Client gone(port_);
    // Both requests go out in one write without waiting, and the destructor closes the socket at
    // the end of the pass.
    gone.send_raw("login admin demo-secret</>\nselect ?s ?p ?o from big where (?s ?p ?o)</>\n");
    // Closed without reading: the replies meet a closed socket.
  }
  Client after(port_);
  // A new client being answered shows that the process outlived the five lost connections.
  EXPECT_EQ(after.request("login admin demo-secret"), "#0\n");
  stop(SIGTERM);
}

TEST_F(ServerTest, ServiceInstallRunUninstall) {
  std::string registry = dir_ + "/registry";
  std::vector<std::string> args = standard_args();
  args.push_back("--REGISTRY_FILE=" + registry);

  std::vector<std::string> run = args;
  run.push_back("--SERVICE=run");
  start(run);
  // Run straight from the command line, before any install, the service mode cannot start and ends
  // with status 1.
  EXPECT_EQ(wait_exit(), 1);
  expect_in_order({"StartServiceCtrlDispatcher error = 1063\n", "VELMO Exited.\n"});

  std::vector<std::string> install = args;
  // Name and value are written in the other case here, so the option must be recognized in either.
  install.push_back("--service=INSTALL");
  start(install);
  EXPECT_EQ(wait_exit(), 0);
  expect_in_order({"Successfully created the VELMO service.\n"});
  start(install);
  EXPECT_EQ(wait_exit(), 0);
  // Installing again is no error: it updates the existing entry and exits with 0.
  expect_in_order({"Successfully updated the VELMO service configuration.\n"});

  // Start the service as the manager would, from its registered command line.
  std::string line = read_file(registry);
  size_t tab = 0;
  // Each pass moves to just behind the next tab, so after five passes tab stands at the start of
  // the sixth field, the command line.
  for (int i = 0; i < 5; i++) tab = line.find('\t', tab) + 1;
  std::vector<std::string> words = service_split_command_line(line.substr(tab, line.find('\n') - tab).c_str());
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[1], "--service=run");
  // The first word is left out because start_with() puts the program in front itself.
  std::vector<std::string> service_args(words.begin() + 1, words.end());
  start(service_args, words[0]);
  ASSERT_TRUE(wait_for("Awaiting connections ...\n")) << log();
  {
    Client client(port_);
    EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
    // The client is still connected here, so its connection is logged as aborted and not as closed
    // gracefully.
    stop(SIGTERM);  // the manager's STOP
    EXPECT_TRUE(client.closed_by_server());
  }
  // As a service the process reports a service stop for the same signal that otherwise gives
  // "Exiting on SIGTERM".
  expect_in_order({"Exiting on Service Stop ...\n", "server: accept error\n", "Server stopped.\n",
                   "VELMO Exited.\n"});
  EXPECT_NE(log().find("Connection 0 aborted.\n"), std::string::npos);

  std::vector<std::string> uninstall = args;
  uninstall.push_back("--SERVICE=uninstall");
  start(uninstall);
  EXPECT_EQ(wait_exit(), 0);
  expect_in_order({"Successfully deleted the VELMO service.\n"});
  start(uninstall);
  EXPECT_EQ(wait_exit(), 0);
  // Uninstalling what is not there also ends with 0; the message alone tells the two runs apart.
  expect_in_order({"The VELMO service isn't installed (so I can't uninstall it).\n"});
}

TEST_F(ServerTest, ServiceWithFailedInitializersStops) {
  std::string registry = dir_ + "/registry";
  // The list is written out instead of using standard_args() because --USERS must name a file that
  // does not exist.
  std::vector<std::string> args = {"--DIR=" + dir_ + "/data", "--PORT=" + std::to_string(port_),
                                   "--USERS=" + dir_ + "/missing", "--IP_RANGES=" + dir_ + "/ranges",
                                   "--REGISTRY_FILE=" + registry};
  std::vector<std::string> install = args;
  install.push_back("--SERVICE=install");
  start(install);
  // Installing succeeds in spite of the missing users file, so the failure shows up only when the
  // service runs.
  EXPECT_EQ(wait_exit(), 0);
  std::vector<std::string> run = args;
  run.push_back("--SERVICE=Run");
  start(run);
  EXPECT_EQ(wait_exit(), 1);
  expect_in_order({"1 initializers failed.\n", "VELMO Exited.\n"});
}

// The process's end as a supervisor sees it.
TEST_F(ServerTest, SecondStopSignalEndsAStuckShutdown) {
  std::string fifo = dir_ + "/never-written.nt";
  // Opening a FIFO for reading blocks until someone opens it for writing, which nobody does here,
  // so the load never gets past its open.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  start_serving(standard_args());
  Client client(port_);
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
  EXPECT_EQ(client.request("create database stuck"), "#0\n");
  client.send_raw("load ntriples <file://" + fifo + "> into stuck</>\n");  // waits for a writer
  ASSERT_TRUE(wait_for("Connection 0 opened.\n"));
  // The log line above shows only that the connection exists. The pause gives the request time to
  // reach the blocking open before the signal is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid_, SIGTERM);
  ASSERT_TRUE(wait_for("Server stopped.\n"));
  // The shut-down waits for the stuck connection; the second signal, of either kind,
  // has its default effect.
  int status = 0;
  // 0 means that the child is still running. A child that had ended would be reaped by this call,
  // and the test fails then.
  EXPECT_EQ(waitpid(pid_, &status, WNOHANG), 0);
  kill(pid_, SIGINT);
  // Death by the signal itself is wanted here, so the result is 1002 and not an exit status.
  EXPECT_EQ(wait_exit(), 1000 + SIGINT);
}

TEST_F(ServerTest, StopSignalEndsBindRetries) {
  // This socket holds the server's port through both passes, so the child's own bind cannot
  // succeed.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port_));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(holder, 1);
  // The handlers are in place before the bind, so a stop signal ends the retries with
  // a clean stop rather than by its default effect.
  const std::pair<int, const char*> kSignals[] = {{SIGTERM, "Exiting on SIGTERM ...\n"},
                                                  {SIGINT, "Exiting on SIGINT ...\n"}};
  for (const auto& [signal, line] : kSignals) {
    SCOPED_TRACE(line);
    start(standard_args());
    // The text stops before "done", so it is found while the bind is still being tried.
    ASSERT_TRUE(wait_for("Binding local socket ..."));
    EXPECT_EQ(stop(signal), 0);
    expect_in_order({"Binding local socket ...", line, "Server stopped.\n", "VELMO Exited.\n"});
    // "done" would mean that the server got the port after all and the retries were not tested.
    EXPECT_EQ(log().find("done\n"), std::string::npos);
  }
  close(holder);
}

// The first client of a process without standard input gets descriptor 0.
TEST_F(ServerTest, ClientsServedWithStandardDescriptorsClosed) {
  struct Case {
    const char* name;
    bool stdout_closed;
  };
  for (const Case& c : {Case{"standard input closed", false}, Case{"standard input and output closed", true}}) {
    SCOPED_TRACE(c.name);
    ChildSetup setup;
    setup.stdin_closed = true;
    setup.stdout_closed = c.stdout_closed;
    std::vector<std::string> args = standard_args();
    args.push_back("--LOG_FILE=" + dir_ + "/velmo.log");
    start_with(args, setup);
    // Standard output may be closed in the child, so from here on the log is read from the
    // server's own file.
    log_path_ = dir_ + "/velmo.log";
    ASSERT_TRUE(wait_for("Awaiting connections ...\n")) << log();
    // Each client is closed before the next connects, so the low descriptor numbers can be handed
    // out again.
    for (int i = 0; i < 3; i++) {
      Client client(port_);
      EXPECT_EQ(client.request("login admin demo-secret"), "#0\n") << i;
    }
    stop(SIGTERM);
    EXPECT_EQ(log().find("Failed to create connection"), std::string::npos) << log();
    // Without this the second pass would find "Awaiting connections" in the old file and connect
    // before its own server is ready.
    std::filesystem::remove(log_path_);
  }
}

TEST_F(ServerTest, StandardOutputWithoutReaderLosesOnlyTheLog) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  ChildSetup setup;
  setup.stdout_fd = out[1];
  // The child must not keep the read end, or the pipe would still have a reader after the test
  // closes its own.
  setup.parent_end = out[0];
  std::vector<std::string> args = standard_args();
  args.push_back("--LOG_FILE=" + dir_ + "/velmo.log");
  start_with(args, setup);
  // The child has its own copy of the write end, so the test's copy is no longer needed.
  close(out[1]);
  log_path_ = dir_ + "/velmo.log";
  ASSERT_TRUE(wait_for("Awaiting connections ...\n")) << log();
  close(out[0]);  // every later line to standard output meets a pipe without a reader
  for (int i = 0; i < 3; i++) {
    Client client(port_);
    EXPECT_EQ(client.request("login admin demo-secret"), "#0\n") << i;
  }
  // This line is logged after the pipe has lost its reader, so the log file must go on working
  // without standard output.
  ASSERT_TRUE(wait_for("Connection 2 closed gracefully.\n"));
  stop(SIGTERM);
  expect_in_order({"Exiting on SIGTERM ...\n", "VELMO Exited.\n"});
}

// Requests as their bytes arrive.
TEST_F(ServerTest, OverLongLineRunsNothingHoweverItArrives) {
  start_serving(standard_args());
  Client client(port_);
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
  EXPECT_EQ(client.request("create database db"), "#0\n");
  // The pieces add up to 4 * 1024 + 1022 = 5118 bytes without a newline, so they and the insert
  // after them form one line. The pauses let them arrive apart.
  for (int size : {1024, 1024, 1024, 1024, 1022}) {
    client.send_raw(std::string(size_t(size), 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  client.send_raw("insert into db (<http://ex/smuggled> <http://ex/p> 'yes') </>\n");
  EXPECT_EQ(client.reply(), "%-4::Query too long\n");
  // A header without rows shows that the insert at the end of the long line was not run.
  EXPECT_EQ(client.request("select ?o from db where (<http://ex/smuggled> <http://ex/p> ?o)"), "?o\t\n#0\n");

  // One reply for one line, however long.
  std::string big(100 * 1024 * 1024, 'y');
  // The sending has a thread of its own so that replies are read while it goes on. Otherwise, the
  // sender could fill the socket buffers and block while nobody reads.
  std::thread sender([&] { client.send_raw(big + "\nhelp </>\n"); });
  EXPECT_EQ(client.reply(), "%-4::Query too long\n");
  std::string help = client.reply();
  // The thread uses client and big by reference, so it is joined before the client sends again and
  // before either goes away.
  sender.join();
  EXPECT_TRUE(help.ends_with("\n#0\n")) << help.substr(0, 200);
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");  // nothing else was waiting
  stop(SIGTERM);
}

TEST_F(ServerTest, NulByteKeepsTheLineAndItsMarker) {
  start_serving(standard_args());
  Client client(port_);
  // The length is given because a string built from the pointer alone would stop at the NUL: 12
  // bytes come before it and 13 after, 26 in all.
  client.send_raw(std::string("login a s3cr\0et extra </>\n", 26));
  EXPECT_EQ(client.reply(), "#-4::Invalid user/password pair.\n");  // the text stops at the NUL
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
  EXPECT_EQ(client.request("create database db"), "#0\n");
  stop(SIGTERM);
}

// Connection threads keep no descriptors while their clients think.
TEST_F(ServerTest, ManyClientsUnderAnOpenFileLimit) {
  ChildSetup setup;
  setup.open_files = 256;  // soft; the server raises it to the hard limit
  // The hard limit lies above the soft one on purpose; with 0 here both would be 256 and the
  // server could not raise its own.
  setup.open_files_hard = 1024;
  start_with(standard_args(), setup);
  ASSERT_TRUE(wait_for("Awaiting connections ...\n")) << log();
  EXPECT_NE(log().find("Open-file limit: 1024\n"), std::string::npos) << log();
  {
    Client admin(port_);
    EXPECT_EQ(admin.request("login admin demo-secret"), "#0\n");
    for (const char* db : {"one", "two"}) {
      EXPECT_EQ(admin.request(std::string("create database ") + db), "#0\n");
      std::string insert = std::string("insert into ") + db + " (<g1> <in> <c1>) (<g2> <in> <c2>)";
      for (int i = 0; i < 20; i++) {
        std::string s = "<s" + std::to_string(i) + ">";
        insert += " (" + s + " <type> <thing>) (" + s + " <label> 'l" + std::to_string(i) + "')";
      }
      EXPECT_EQ(admin.request(insert), "#0\n");
    }
  }
  constexpr int kClients = 150;
  constexpr int kRounds = 2;
  std::vector<std::unique_ptr<Client>> clients;
  // All 150 connections are open before the first thread runs, so the server holds them at the
  // same time.
  for (int c = 0; c < kClients; c++) clients.push_back(std::make_unique<Client>(port_));
  std::vector<int> failures(kClients, 0);
  std::vector<std::string> first_failure(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; c++) {
    threads.emplace_back([&, c] {
      Client& client = *clients[size_t(c)];
      if (client.request("login admin demo-secret") != "#0\n") failures[size_t(c)]++;
      for (int r = 0; r < kRounds; r++) {
        for (const char* db : {"one", "two"}) {
          // A walk on each of the three index files.
          std::string reply = client.request(std::string("select ?s ?l ?g from ") + db +
                                             " where (?s <type> <thing>) (?s <label> ?l) (?g <in> ?c)");
          // Twenty subjects joined with two <in> statements give 40 rows; the header and the
          // status line make 42.
          if (!reply.ends_with("#0\n") || std::count(reply.begin(), reply.end(), '\n') != 42) {
            // Only the first bad reply of a client is kept, as later ones may merely follow from
            // it.
            if (!failures[size_t(c)]) first_failure[size_t(c)] = reply;
            failures[size_t(c)]++;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < kClients; c++) EXPECT_EQ(failures[size_t(c)], 0) << "client " << c << ": " << first_failure[size_t(c)];
  // The clients disconnect before the stop, so the server is not asked to abort 150 connections
  // here.
  clients.clear();
  stop(SIGTERM);
}

// Under a small limit, connections that have walked both databases and wait for
// their clients leave descriptors for everyone else's work.
TEST_F(ServerTest, IdleConnectionsLeaveDescriptors) {
  write_file(dir_ + "/doc.nt", "<http://e/s> <http://e/p> <http://e/o> .\n");
  ChildSetup setup;
  // The hard limit is left at 0, so start_with() sets it to 256 as well and the server cannot
  // raise the soft one beyond that.
  setup.open_files = 256;
  start_with(standard_args(), setup);
  ASSERT_TRUE(wait_for("Awaiting connections ...\n")) << log();
  Client admin(port_);
  EXPECT_EQ(admin.request("login admin demo-secret"), "#0\n");
  for (const char* db : {"one", "two"}) {
    EXPECT_EQ(admin.request(std::string("create database ") + db), "#0\n");
    EXPECT_EQ(admin.request(std::string("insert into ") + db + " (<s> <type> <t>) (<s> <label> 'l') (<g> <in> <c>)"),
              "#0\n");
  }
  std::vector<std::unique_ptr<Client>> idle;
  // If each of the 60 connections kept three index files of both databases open, that would take
  // 60 * 2 * 3 = 360 descriptors, more than the 256 allowed.
  for (int c = 0; c < 60; c++) {
    idle.push_back(std::make_unique<Client>(port_));
    Client& client = *idle.back();
    ASSERT_EQ(client.request("login admin demo-secret"), "#0\n") << c;  // a client not accepted waits long
    for (const char* db : {"one", "two"}) {
      ASSERT_EQ(client.request(std::string("select ?l ?g from ") + db +
                               " where (?s <type> <t>) (?s <label> ?l) (?g <in> ?c)"),
                "?l\t?g\t\n\"l\"\t<g>\t\n#0\n")
          << c;
    }
  }
  // While the 60 connections stay open, the creation, the load, the query and the export each have
  // to find free descriptors.
  EXPECT_EQ(admin.request("create database three"), "#0\n");
  EXPECT_EQ(admin.request("load ntriples <file://" + dir_ + "/doc.nt> into three").rfind("#0:", 0), 0u);
  EXPECT_EQ(admin.request("select ?o from three where (<http://e/s> <http://e/p> ?o)"), "?o\t\n<http://e/o>\t\n#0\n");
  EXPECT_EQ(admin.request("export one to ntriples <file://" + dir_ + "/one.nt>").rfind("#0:", 0), 0u);
  idle.clear();
  stop(SIGTERM);
}

// The service stand-in's status reports, one line each in a file.
class ServiceRunTest : public ServerTest {
 protected:
  std::vector<std::string> service_args(const std::vector<std::string>& extra) {
    std::vector<std::string> args = standard_args();
    args.push_back("--REGISTRY_FILE=" + dir_ + "/registry");
    args.push_back("--SERVICE_STATUS_LOG=" + dir_ + "/status");
    // The extra settings go in before the install, so the registered command and the later run
    // have the same ones.
    args.insert(args.end(), extra.begin(), extra.end());
    // The install works on a copy, so the returned list carries --SERVICE=run and no second
    // service option.
    std::vector<std::string> install = args;
    install.push_back("--SERVICE=install");
    start(install);
    EXPECT_EQ(wait_exit(), 0);
    args.push_back("--SERVICE=run");
    return args;
  }
  std::string statuses() const { return read_file(dir_ + "/status"); }

  // Waits until the reported states are text; false without patience.
  bool wait_statuses(const std::string& text) const {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      // The whole file must equal text, so a state too many fails just as a missing one does.
      if (statuses() == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until a thread of the child waits in an open: for a FIFO, until a writer comes.
  bool wait_blocked_in_open() const {
    auto until = std::chrono::steady_clock::now() + kPatience;
    // On Linux this directory has one entry per thread, and the syscall file in each begins with
    // the number of the call the thread is blocked in.
    std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    while (std::chrono::steady_clock::now() < until) {
      // Threads or the whole process may end during the walk; with the error code a directory that
      // cannot be opened gives an empty range and no exception.
      std::error_code ignored;
      for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
        std::string call = read_file(task.path().string() + "/syscall");
        // The space after the number keeps a longer one with the same first digits from matching,
        // as "25" would match "257".
        if (call.rfind(std::to_string(SYS_openat) + " ", 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(ServiceRunTest, StopWaitsUntilRunningIsReported) {
  std::string fifo = dir_ + "/users-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // This gives --USERS a second time, after the one from standard_args(), and the test needs the
  // later one to count.
  start(service_args({"--USERS=" + fifo}));
  ASSERT_TRUE(wait_blocked_in_open()) << log();  // access_init waits on the FIFO
  // The signal comes while an initializer is still blocked, before the service has reported that
  // it runs.
  kill(pid_, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Opening the FIFO for writing releases the blocked initializer, and closing it gives the end of
  // the file.
  write_file(fifo, "admin:all:demo-secret\n");
  EXPECT_EQ(wait_exit(), 0) << read_file(log_path_ + ".err");
  expect_in_order({"User added: admin:", "Exiting on Service Stop ...\n", "VELMO Exited.\n"});
  // State 4 comes first although the stop was sent earlier, so the stop was held back until that
  // report.
  EXPECT_EQ(statuses(), "state 4\nstate 3\nstate 1\n");
}

TEST_F(ServiceRunTest, FailedRunningReportStopsTheService) {
  start(service_args({"--SERVICE_FAIL_STATE=4"}));
  EXPECT_EQ(wait_exit(), 1);
  expect_in_order({"SetServiceStatus error 13\n", "VELMO Exited.\n"});
  // The failed report stops the service before the server part is reached.
  EXPECT_EQ(log().find("Server starting"), std::string::npos);
  EXPECT_EQ(statuses(), "state 4 failed\nstate 1\n");
}

TEST_F(ServiceRunTest, OtherControlOnlyReportsTheStatus) {
  start(service_args({"--SERVICE_CONTROLS=4"}));
  ASSERT_TRUE(wait_for("Awaiting connections ...\n")) << log();
  {
    Client client(port_);
    EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
  }
  // The second state 4 is the answer to the control. It need not be written by the time the server
  // accepts, so it is waited for.
  EXPECT_TRUE(wait_statuses("state 4\nstate 4\n")) << statuses();
  EXPECT_EQ(stop(SIGTERM), 0);
  // The control added one repeated state and no more; the stop still reports 3 and then 1.
  EXPECT_EQ(statuses(), "state 4\nstate 4\nstate 3\nstate 1\n");
}

}  // namespace
