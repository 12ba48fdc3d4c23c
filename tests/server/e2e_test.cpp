// The velmo binary as its clients and its operator see it: start-up and shut-down
// lines, requests over loopback TCP with exact replies, and the service mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/service_layer.h"
#include "support.h"

namespace {

// A velmo process with its own data directory, users and IP-ranges files and port.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directory(dir_ + "/data");
    write_file(dir_ + "/users", "admin:all:demo-secret\nreader:connect read_db:readpw\n");
    write_file(dir_ + "/ranges", "127.0.0.1:all\n");
  }

  int port() const { return server_.port(); }

  std::vector<std::string> standard_args() const {
    return {"--DIR=" + dir_ + "/data", "--PORT=" + std::to_string(port()), "--USERS=" + dir_ + "/users",
            "--IP_RANGES=" + dir_ + "/ranges"};
  }

  // Starts program with args; standard output goes to the log, standard error aside.
  void start(const std::vector<std::string>& args, const std::string& program = server_binary()) {
    ASSERT_TRUE(server_.start(args, {}, program));
  }

  // Starts the server and waits until it serves on its port.
  void start_serving(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
    std::string problem = server_.serve(args, setup);
    ASSERT_EQ(problem, "");
  }

  // With information lines off: serving once it listens on its port.
  void start_serving_quietly(const std::vector<std::string>& args) {
    std::string problem = server_.serve_quietly(args);
    ASSERT_EQ(problem, "");
  }

  std::string log() const { return server_.log(); }
  bool wait_for(const std::string& text) { return server_.wait_log(text); }
  int wait_exit() { return server_.wait_exit(); }

  // Sends signal and expects a clean end: exit status 0, no sanitizer report.
  int stop(int signal) {
    int code = server_.stop(signal);
    EXPECT_EQ(code, 0) << server_.errors();
    EXPECT_EQ(server_.sanitizer_report(), "");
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

  TempDir temp_{"velmo-e2e"};
  std::string dir_ = temp_.path();
  ServerProcess server_{dir_};
};

TEST_F(ServerTest, StartsServesAndStopsOnSigterm) {
  start_serving(standard_args());
  std::string text = log();
  EXPECT_EQ(text.rfind("Velmo RDF statement server, version ", 0), 0u) << text;
  expect_in_order({"VELMO Starting.\n\n", "Binding = " + std::to_string(port()) + "\n", "Server starting ...\n",
                   "Binding local socket ...done\n", "Awaiting connections ...\n"});
  {
    Client client(port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.request("leave namespace xmlns:x"), "#0\n");
    client.send_raw("\n");
    EXPECT_TRUE(client.closed_by_server());
  }
  ASSERT_TRUE(wait_for("Connection 0 closed gracefully.\n"));
  stop(SIGTERM);
  expect_in_order({"Connection 0 opened.\n", "Connection 0 closed gracefully.\n", "Exiting on SIGTERM ...\n",
                   "server: accept error\n", "Server stopped.\n", "VELMO Exited.\n"});
  EXPECT_EQ(log().find("deinitializers failed"), std::string::npos);
}

// A start that fails ends with exit status 1, so that a supervisor sees the failure,
// and its log says why.
TEST_F(ServerTest, FailedStartsExitWithOne) {
  struct Case {
    const char* name;
    std::vector<std::string> drop;   // settings left out
    std::vector<std::string> extra;  // further arguments
    bool installed;                  // run as a service installed with the same arguments
    const char* service;             // the --SERVICE option of the run, when not null
    std::vector<std::string> lines;  // in the log, in this order
    const char* absent;              // never in the log
  };
  const Case kCases[] = {
      {"port unset", {"--PORT="}, {}, false, nullptr,
       {"VELMO Starting.\n", "1 initializers failed.\n", "VELMO Exited.\n"}, "Server starting"},
      {"data directory missing", {"--DIR="}, {"--DIR=/nonexistent/velmo"}, false, nullptr,
       {"VELMO Starting.\n", "1 initializers failed.\n", "VELMO Exited.\n"}, "Server starting"},
      {"users and port unset", {"--USERS=", "--PORT="}, {}, false, nullptr,
       {"VELMO Starting.\n", "2 initializers failed.\n", "VELMO Exited.\n"}, "Server starting"},
      // No initializer ran.
      {"invalid service option", {}, {}, false, " run",
       {"VELMO Starting.\n", "Invalid service option:  run\n", "VELMO Exited.\n"}, "Binding ="},
      {"service with failed initializers", {"--USERS="},
       {"--USERS=" + dir_ + "/missing", "--REGISTRY_FILE=" + dir_ + "/registry"}, true, "Run",
       {"1 initializers failed.\n", "VELMO Exited.\n"}, "Server starting"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& a : standard_args()) {
      bool dropped = false;
      for (const std::string& d : c.drop) dropped = dropped || a.rfind(d, 0) == 0;
      if (!dropped) args.push_back(a);
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (c.installed) {
      std::vector<std::string> install = args;
      install.push_back("--SERVICE=install");
      start(install);
      EXPECT_EQ(wait_exit(), 0);
    }
    if (c.service) args.push_back(std::string("--SERVICE=") + c.service);
    start(args);
    EXPECT_EQ(wait_exit(), 1);
    expect_in_order(c.lines);
    EXPECT_EQ(log().find(c.absent), std::string::npos);
  }
}

TEST_F(ServerTest, LogFileVerbosityAndRelativePaths) {
  // USERS and IP_RANGES relative to the data directory, LOG_FILE to the starting one.
  std::vector<std::string> args = {"--DIR=" + dir_ + "/data", "--PORT=" + std::to_string(port()),
                                   "--USERS=../users", "--IP_RANGES=../ranges", "--LOG_FILE=velmo.log"};
  start_serving(args);
  stop(SIGTERM);
  std::string file = read_file(dir_ + "/velmo.log");
  EXPECT_EQ(file.find("Velmo RDF statement server"), std::string::npos) << file;  // banner: stdout only
  EXPECT_EQ(file.rfind("\n", 0), 0u) << file;
  EXPECT_NE(file.find("VELMO Starting.\n"), std::string::npos) << file;
  EXPECT_NE(file.find("VELMO Exited.\n"), std::string::npos) << file;

  args.push_back("--VERBOSITY_MASK=300");
  start_serving_quietly(args);
  stop(SIGTERM);
  std::string text = log();
  EXPECT_EQ(text.rfind("Velmo RDF statement server", 0), 0u) << text;
  EXPECT_EQ(text.find("VELMO Starting."), std::string::npos) << text;
  EXPECT_EQ(text.find("VELMO Exited."), std::string::npos) << text;
}

TEST_F(ServerTest, LoadedDocumentIsQueried) {
  write_file(dir_ + "/doc.nt",
             "<http://e/s> <http://e/p> \"text\" .\n"
             "<http://e/s> <http://e/q> \"7\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n");
  start_serving(standard_args());
  Client client(port());
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
  EXPECT_EQ(client.request("create database docs"), "#0\n");
  std::string loaded = client.request("load ntriples <file://" + dir_ + "/doc.nt> into docs");
  EXPECT_EQ(loaded.rfind("#0:", 0), 0u) << loaded;
  EXPECT_EQ(client.request("select ?o from docs where (<http://e/s> <http://e/q> ?o)"), "?o\t\n7\t\n#0\n");
  stop(SIGTERM);
}

TEST_F(ServerTest, SessionOfRequests) {
  start_serving(standard_args());
  Client client(port());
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
  EXPECT_EQ(client.reply(), "#-2:14;16\n");  // "select ?xfrom db where...": db is no from

  // Too long, then the connection goes on.
  client.send_raw(std::string(5000, 'z') + "\n");
  EXPECT_EQ(client.reply(), "%-4::Query too long\n");
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");

  // Another client sees the statements.
  Client other(port());
  EXPECT_EQ(other.request("login reader readpw"), "#0\n");
  EXPECT_EQ(other.request("select ?x from db where (?x <b> <c>)"), "?x\t\n<a>\t\n#0\n");
  EXPECT_EQ(other.request("insert into db (<x> <y> <z>)"), "#-7\n");
  stop(SIGTERM);
}

TEST_F(ServerTest, CrlfClientGetsOneRequest) {
  start_serving(standard_args());
  Client client(port());
  client.send_raw("login admin demo-secret</>\r\n");
  EXPECT_EQ(client.reply(), "#0\n");
  EXPECT_TRUE(client.closed_by_server());
  Client next(port());  // the server goes on
  EXPECT_EQ(next.request("login admin demo-secret"), "#0\n");
  stop(SIGTERM);
  expect_in_order({"Connection 0 closed gracefully.\n"});
}

TEST_F(ServerTest, AddressWithoutConnectIsClosedAtOnce) {
  write_file(dir_ + "/ranges", "127.0.0.1:read_db write_db\n10.0.0.0-10.255.255.255:all\n");
  start_serving(standard_args());
  for (int i = 0; i < 2; i++) {
    Client client(port());
    ASSERT_TRUE(client.connected());
    client.send_raw("help</>\n");
    EXPECT_TRUE(client.closed_by_server());  // without a byte
  }
  ASSERT_TRUE(wait_for("Failed to create connection.\nFailed to create connection.\n"));
  stop(SIGTERM);
  EXPECT_EQ(log().find("Connection 0 opened"), std::string::npos);
}

TEST_F(ServerTest, ManyConcurrentClients) {
  start_serving(standard_args());
  {
    Client admin(port());
    EXPECT_EQ(admin.request("login admin demo-secret"), "#0\n");
    EXPECT_EQ(admin.request("create database shared"), "#0\n");
  }
  constexpr int kClients = 24;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  std::vector<int> failures(kClients, 0);
  for (int c = 0; c < kClients; c++) {
    threads.emplace_back([&, c] {
      Client client(port());
      if (client.request("login admin demo-secret") != "#0\n") failures[c]++;
      for (int r = 0; r < kRounds; r++) {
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
  Client count(port());
  EXPECT_EQ(count.request("login admin demo-secret"), "#0\n");
  std::string rows = count.request("select ?s from shared where (?s <p> <o>)");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), kClients * kRounds + 2);
  stop(SIGTERM);
}

TEST_F(ServerTest, SigintAbortsConnectedClients) {
  start_serving(standard_args());
  Client first(port()), second(port());
  EXPECT_EQ(first.request("login admin demo-secret"), "#0\n");
  EXPECT_EQ(second.request("login admin demo-secret"), "#0\n");
  first.send_raw("select ?x\n");  // a request under way
  stop(SIGINT);
  expect_in_order({"Exiting on SIGINT ...\n", "server: accept error\n", "Server stopped.\n"});
  std::string text = log();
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
    Client admin(port());
    EXPECT_EQ(admin.request("login admin demo-secret"), "#0\n");
    EXPECT_EQ(admin.request("create database held"), "#0\n");
    EXPECT_EQ(admin.request("insert into held (<s> <type> <t>) (<s> <label> 'l') (<g> <in> <c>)"), "#0\n");
  }
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kClients; c++) {
    clients.push_back(std::make_unique<Client>(port()));
    Client& client = *clients.back();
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
    Client admin(port());
    EXPECT_EQ(admin.request("login admin demo-secret"), "#0\n");
    EXPECT_EQ(admin.request("create database big"), "#0\n");
    std::string insert = "insert into big";
    for (int i = 0; i < 60; i++) insert += " (<s" + std::to_string(i) + "> <p> <o>)";
    EXPECT_EQ(admin.request(insert), "#0\n");
  }
  for (int i = 0; i < 5; i++) {
    Client gone(port());
    gone.send_raw("login admin demo-secret</>\nselect ?s ?p ?o from big where (?s ?p ?o)</>\n");
    // Closed without reading: the replies meet a closed socket.
  }
  Client after(port());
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
  EXPECT_EQ(wait_exit(), 1);
  expect_in_order({"StartServiceCtrlDispatcher error = 1063\n", "VELMO Exited.\n"});

  std::vector<std::string> install = args;
  install.push_back("--service=INSTALL");
  start(install);
  EXPECT_EQ(wait_exit(), 0);
  expect_in_order({"Successfully created the VELMO service.\n"});
  start(install);
  EXPECT_EQ(wait_exit(), 0);
  expect_in_order({"Successfully updated the VELMO service configuration.\n"});

  // Start the service as the manager would, from its registered command line.
  std::string line = read_file(registry);
  size_t tab = 0;
  for (int i = 0; i < 5; i++) tab = line.find('\t', tab) + 1;
  std::vector<std::string> words = service_split_command_line(line.substr(tab, line.find('\n') - tab).c_str());
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[1], "--service=run");
  std::vector<std::string> service_args(words.begin() + 1, words.end());
  start(service_args, words[0]);
  ASSERT_TRUE(wait_for("Awaiting connections ...\n")) << log();
  {
    Client client(port());
    EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
    stop(SIGTERM);  // the manager's STOP
    EXPECT_TRUE(client.closed_by_server());
  }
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
  expect_in_order({"The VELMO service isn't installed (so I can't uninstall it).\n"});
}

// The process's end as a supervisor sees it.
TEST_F(ServerTest, SecondStopSignalEndsAStuckShutdown) {
  std::string fifo = dir_ + "/never-written.nt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  start_serving(standard_args());
  Client client(port());
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
  EXPECT_EQ(client.request("create database stuck"), "#0\n");
  client.send_raw("load ntriples <file://" + fifo + "> into stuck</>\n");  // waits for a writer
  ASSERT_EQ(server_.wait_blocked_in_open(), "");
  kill(server_.pid(), SIGTERM);
  ASSERT_TRUE(wait_for("Server stopped.\n"));
  // The shut-down waits for the stuck connection; the second signal, of either kind,
  // has its default effect.
  int status = 0;
  EXPECT_EQ(waitpid(server_.pid(), &status, WNOHANG), 0);
  kill(server_.pid(), SIGINT);
  EXPECT_EQ(wait_exit(), 1000 + SIGINT);
}

TEST_F(ServerTest, StopSignalEndsBindRetries) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port()));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(holder, 1);
  // The handlers are in place before the bind, so a stop signal ends the retries with
  // a clean stop rather than by its default effect.
  const std::pair<int, const char*> kSignals[] = {{SIGTERM, "Exiting on SIGTERM ...\n"},
                                                  {SIGINT, "Exiting on SIGINT ...\n"}};
  for (const auto& [signal, line] : kSignals) {
    SCOPED_TRACE(line);
    start(standard_args());
    ASSERT_TRUE(wait_for("Binding local socket ..."));
    EXPECT_EQ(stop(signal), 0);
    expect_in_order({"Binding local socket ...", line, "Server stopped.\n", "VELMO Exited.\n"});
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
    setup.log_file = dir_ + "/velmo.log";
    args.push_back("--LOG_FILE=" + setup.log_file);
    start_serving(args, setup);
    for (int i = 0; i < 3; i++) {
      Client client(port());
      EXPECT_EQ(client.request("login admin demo-secret"), "#0\n") << i;
    }
    stop(SIGTERM);
    EXPECT_EQ(log().find("Failed to create connection"), std::string::npos) << log();
    std::filesystem::remove(setup.log_file);
  }
}

TEST_F(ServerTest, StandardOutputWithoutReaderLosesOnlyTheLog) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  ChildSetup setup;
  setup.stdout_fd = out[1];
  setup.parent_end = out[0];
  std::vector<std::string> args = standard_args();
  setup.log_file = dir_ + "/velmo.log";
  args.push_back("--LOG_FILE=" + setup.log_file);
  std::string problem = server_.serve(args, setup);
  close(out[1]);
  ASSERT_EQ(problem, "");
  close(out[0]);  // every later line to standard output meets a pipe without a reader
  for (int i = 0; i < 3; i++) {
    Client client(port());
    EXPECT_EQ(client.request("login admin demo-secret"), "#0\n") << i;
  }
  ASSERT_TRUE(wait_for("Connection 2 closed gracefully.\n"));
  stop(SIGTERM);
  expect_in_order({"Exiting on SIGTERM ...\n", "VELMO Exited.\n"});
}

// Requests as their bytes arrive.
TEST_F(ServerTest, OverLongLineRunsNothingHoweverItArrives) {
  start_serving(standard_args());
  Client client(port());
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
  EXPECT_EQ(client.request("create database db"), "#0\n");
  for (int size : {1024, 1024, 1024, 1024, 1022}) {
    client.send_raw(std::string(size_t(size), 'x'));
    // the server receives each chunk on its own
    ASSERT_TRUE(wait_until([&] { return unread_at_peer(client.fd()) == 0; }));
  }
  client.send_raw("insert into db (<http://ex/smuggled> <http://ex/p> 'yes') </>\n");
  EXPECT_EQ(client.reply(), "%-4::Query too long\n");
  EXPECT_EQ(client.request("select ?o from db where (<http://ex/smuggled> <http://ex/p> ?o)"), "?o\t\n#0\n");

  // One reply for one line, however long.
  std::string big(100 * 1024 * 1024, 'y');
  std::thread sender([&] { client.send_raw(big + "\nhelp </>\n"); });
  EXPECT_EQ(client.reply(), "%-4::Query too long\n");
  std::string help = client.reply();
  sender.join();
  EXPECT_TRUE(help.ends_with("\n#0\n")) << help.substr(0, 200);
  EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");  // nothing else was waiting
  stop(SIGTERM);
}

TEST_F(ServerTest, NulByteKeepsTheLineAndItsMarker) {
  start_serving(standard_args());
  Client client(port());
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
  setup.open_files_hard = 1024;
  start_serving(standard_args(), setup);
  EXPECT_NE(log().find("Open-file limit: 1024\n"), std::string::npos) << log();
  {
    Client admin(port());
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
  for (int c = 0; c < kClients; c++) clients.push_back(std::make_unique<Client>(port()));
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
          if (!reply.ends_with("#0\n") || std::count(reply.begin(), reply.end(), '\n') != 42) {
            if (!failures[size_t(c)]) first_failure[size_t(c)] = reply;
            failures[size_t(c)]++;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < kClients; c++) EXPECT_EQ(failures[size_t(c)], 0) << "client " << c << ": " << first_failure[size_t(c)];
  clients.clear();
  stop(SIGTERM);
}

// Under a small limit, connections that have walked both databases and wait for
// their clients leave descriptors for everyone else's work.
TEST_F(ServerTest, IdleConnectionsLeaveDescriptors) {
  write_file(dir_ + "/doc.nt", "<http://e/s> <http://e/p> <http://e/o> .\n");
  ChildSetup setup;
  setup.open_files = 256;
  start_serving(standard_args(), setup);
  Client admin(port());
  EXPECT_EQ(admin.request("login admin demo-secret"), "#0\n");
  for (const char* db : {"one", "two"}) {
    EXPECT_EQ(admin.request(std::string("create database ") + db), "#0\n");
    EXPECT_EQ(admin.request(std::string("insert into ") + db + " (<s> <type> <t>) (<s> <label> 'l') (<g> <in> <c>)"),
              "#0\n");
  }
  std::vector<std::unique_ptr<Client>> idle;
  for (int c = 0; c < 60; c++) {
    idle.push_back(std::make_unique<Client>(port()));
    Client& client = *idle.back();
    ASSERT_EQ(client.request("login admin demo-secret"), "#0\n") << c;  // a client not accepted waits long
    for (const char* db : {"one", "two"}) {
      ASSERT_EQ(client.request(std::string("select ?l ?g from ") + db +
                               " where (?s <type> <t>) (?s <label> ?l) (?g <in> ?c)"),
                "?l\t?g\t\n\"l\"\t<g>\t\n#0\n")
          << c;
    }
  }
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
    return wait_until([&] { return statuses() == text; });
  }
};

TEST_F(ServiceRunTest, StopWaitsUntilRunningIsReported) {
  std::string fifo = dir_ + "/users-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  start(service_args({"--USERS=" + fifo}));
  ASSERT_EQ(server_.wait_blocked_in_open(), "") << log();  // access_init waits on the FIFO
  kill(server_.pid(), SIGTERM);
  ASSERT_TRUE(wait_until([&] { return server_.no_signal_pending(); }));  // the stop is taken
  write_file(fifo, "admin:all:demo-secret\n");
  EXPECT_EQ(wait_exit(), 0) << server_.errors();
  expect_in_order({"User added: admin:", "Exiting on Service Stop ...\n", "VELMO Exited.\n"});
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
    Client client(port());
    EXPECT_EQ(client.request("login admin demo-secret"), "#0\n");
  }
  EXPECT_TRUE(wait_statuses("state 4\nstate 4\n")) << statuses();
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_EQ(statuses(), "state 4\nstate 4\nstate 3\nstate 1\n");
}

}  // namespace
