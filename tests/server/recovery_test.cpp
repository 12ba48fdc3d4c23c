// Crash recovery and a full disk as clients see them: the velmo binary killed with
// SIGKILL in the middle of a long write and restarted on the same data directory holds
// every statement it answered with #0, and each statement whole, in all three index
// files or in none; under a file-size limit no failed write is answered with #0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <db.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

constexpr const char* kBinary = VELMO_BINARY_DIR "/src/server/velmo";
// Bound what a broken server can cost: a reply or a shut-down, and a start (with its
// recovery) or a whole document's write. Nothing is timed.
constexpr int kPatienceSeconds = 10;
constexpr int kLongPatienceSeconds = 60;
constexpr int kDocumentStatements = 50000;
constexpr int kArcs = 200;        // arcs of a generated document, used in turn
constexpr int kSampleStep = 20;   // divides kArcs, so a sample's statements use few arcs
constexpr int kStreamHead = 10;   // stream inserts answered before the long command starts

// One statement as the query language writes it, with its target as a reply cell.
struct Statement {
  std::string subject, arc, target, cell;
};

std::string resource(const std::string& text) { return "<" + text + ">"; }

// Statement i of the generated document whose URIs begin with http://<space>/: a subject
// of its own, one arc of kArcs, a resource or a literal target.
Statement document_statement(const std::string& space, int i) {
  std::string base = "http://" + space + "/";
  std::string n = std::to_string(i);
  Statement s{resource(base + "s" + n), resource(base + "p" + std::to_string(i % kArcs)), "", ""};
  if (i % 2) {
    s.target = s.cell = resource(base + "o" + n);
  } else {
    s.target = "'v" + n + "'";
    s.cell = "\"v" + n + "\"";
  }
  return s;
}

// False when the file could not be written whole.
bool write_document(const std::string& path, const std::string& space, int count) {
  std::ofstream out(path);
  for (int i = 0; i < count; i++) {
    Statement s = document_statement(space, i);
    out << s.subject << ' ' << s.arc << ' ' << s.cell << " .\n";  // N-Triples quotes as the cell does
  }
  out.close();
  return !out.fail();
}

// Statements from the whole length of a generated document, of both target kinds, on
// 2 * kArcs / kSampleStep arcs, so that few walks by arc cover them.
std::vector<Statement> document_sample(const std::string& space, int count) {
  std::vector<Statement> sample;
  for (int i = 0; i + 1 < count; i += kSampleStep) sample.push_back(document_statement(space, i + i / kSampleStep % 2));
  return sample;
}

// Insert k of a stream: subject and arc of its own, so the walk of its arc finds it alone.
Statement stream_statement(int k) {
  std::string n = std::to_string(k);
  return {"<http://i/s" + n + ">", "<http://i/p" + n + ">", "'i" + n + "'", "\"i" + n + "\""};
}

std::string insert_request(const Statement& s) {
  return "insert into db (" + s.subject + " " + s.arc + " " + s.target + ")";
}

std::string with_path(std::string text, const std::string& name, const std::string& path) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + path.size()))
    text.replace(at, name.size(), path);
  return text;
}

// The result lines of a select, header left out; false when it did not answer #0.
bool select_rows(Client& client, const std::string& query, std::set<std::string>* rows) {
  std::string reply = client.request(query);
  if (!reply.ends_with("#0\n")) return false;
  size_t status = reply.rfind('\n', reply.size() - 2) + 1;
  for (size_t at = reply.find('\n') + 1; at < status; at = reply.find('\n', at) + 1)
    rows->insert(reply.substr(at, reply.find('\n', at) - at));
  return true;
}

// What the server holds of statements, seen three ways: by subject and arc (the forward
// index), by target and arc (the reverse index), and by arc alone (the arc index, then
// the forward index). A statement is whole when all three find it or none does.
class Audit {
 public:
  explicit Audit(Client& client) : client_(client) {}

  // acknowledged: each must be found, besides being whole.
  void check(const std::vector<Statement>& statements, bool acknowledged) {
    for (const Statement& s : statements) {
      std::set<std::string> forward, reverse;
      const std::set<std::string>* by_arc = arc_walk(s.arc);
      if (!by_arc || !select_rows(client_, "select ?o from db where (" + s.subject + " " + s.arc + " ?o)", &forward) ||
          !select_rows(client_, "select ?s from db where (?s " + s.arc + " " + s.target + ")", &reverse)) {
        note("no #0 answer to a look-up of " + s.subject);
        return;
      }
      bool f = forward.count(s.cell + "\t") > 0;
      bool r = reverse.count(s.subject + "\t") > 0;
      bool a = by_arc->count(s.subject + "\t" + s.cell + "\t") > 0;
      if (acknowledged && !f) note("acknowledged but missing: " + s.subject);
      if (f != r || f != a)
        note("half stored: " + s.subject + " forward " + std::to_string(f) + " reverse " + std::to_string(r) +
             " arc " + std::to_string(a));
    }
  }

  int problems() const { return problems_; }
  // The first few problems, one a line.
  const std::string& report() const { return report_; }

 private:
  const std::set<std::string>* arc_walk(const std::string& arc) {
    auto found = walks_.find(arc);
    if (found != walks_.end()) return &found->second;
    std::set<std::string> rows;
    if (!select_rows(client_, "select ?s ?o from db where (?s " + arc + " ?o)", &rows)) return nullptr;
    return &walks_.emplace(arc, std::move(rows)).first->second;
  }

  void note(const std::string& problem) {
    if (problems_++ < 10) report_ += problem + "\n";
  }

  Client& client_;
  std::map<std::string, std::set<std::string>> walks_;
  int problems_ = 0;
  std::string report_;
};

// Single-statement inserts on a connection of their own, one after the other, until
// stopped or until the server goes away.
class InsertStream {
 public:
  explicit InsertStream(int port) : client_(port, kPatienceSeconds) {}
  ~InsertStream() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      if (client_.request("login admin demo-secret") != "#0\n") return;
      for (int k = 0;; k++) {
        Statement s = stream_statement(k);
        std::string reply = client_.request(insert_request(s));
        std::lock_guard<std::mutex> hold(mutex_);
        (reply == "#0\n" ? acknowledged_ : unacknowledged_).push_back(s);
        if (reply.empty() || stopping_) return;
      }
    });
  }

  // Inserts answered #0 so far; any time.
  size_t acknowledged_count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return acknowledged_.size();
  }

  // Waits until n inserts are answered #0; false when the stream ended first.
  bool wait_acknowledged(size_t n) {
    wait_until(
        [&] {
          std::lock_guard<std::mutex> hold(mutex_);
          return acknowledged_.size() >= n || !unacknowledged_.empty();
        },
        std::chrono::seconds(kPatienceSeconds));
    std::lock_guard<std::mutex> hold(mutex_);
    return acknowledged_.size() >= n;
  }

  // Ends the stream once its current insert is answered (or the server is gone).
  void stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }

  // After stop(): those answered #0, and those sent but not answered #0.
  const std::vector<Statement>& acknowledged() const { return acknowledged_; }
  const std::vector<Statement>& unacknowledged() const { return unacknowledged_; }

 private:
  Client client_;
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Statement> acknowledged_, unacknowledged_;
};

// Messages of Berkeley DB's verify, which reports through the error callback.
std::string verify_messages;

// Berkeley DB's check of one index file: "" when the file is sound, else what it found.
std::string verify_index_file(const std::string& path) {
  DB* db = nullptr;
  int rc = db_create(&db, nullptr, 0);
  if (rc != 0) return std::string("db_create: ") + db_strerror(rc);
  verify_messages.clear();
  db->set_errcall(db, [](const DB_ENV*, const char*, const char* message) {
    if (verify_messages.size() < 2000) verify_messages += std::string(message) + "\n";
  });
  rc = db->verify(db, path.c_str(), nullptr, nullptr, 0);  // frees the handle
  return rc == 0 ? "" : std::string(db_strerror(rc)) + "\n" + verify_messages;
}

// Texts by which the store logs a write it could not make. A checkpoint that cannot
// write its pages (the checkpoint thread's, while the files cannot grow) fails no write:
// the log holds every write it would have written.
bool shows_failed_write(const std::string& log_text) {
  std::istringstream lines(log_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Problems taking a checkpoint") != std::string::npos) continue;
    if (line.find("Problems ") != std::string::npos || line.find("Cannot ") != std::string::npos) return true;
  }
  return false;
}

// A velmo process on a data directory that outlives it, so that a second process can
// start on what a killed one left.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    fresh_data_directory();
    write_file(dir_ + "/users", "admin:all:demo-secret\n");
    write_file(dir_ + "/ranges", "127.0.0.1:all\n");
  }

  // An empty data directory. Its DB_CONFIG gives Berkeley DB a cache much smaller than
  // the server's own, so that the long commands here write pages out before they end,
  // as they do on a database larger than the cache.
  void fresh_data_directory() {
    std::filesystem::remove_all(dir_ + "/data");
    std::filesystem::create_directory(dir_ + "/data");
    write_file(dir_ + "/data/DB_CONFIG", "set_cachesize 0 1048576 1\n");
  }

  int port() const { return server_.port(); }

  // Starts the server and waits until it serves; file_size_limit, when not 0, is the
  // child's soft RLIMIT_FSIZE, with SIGXFSZ ignored so that a write past it fails with
  // EFBIG (and the store restarts in the child).
  void start(rlim_t file_size_limit = 0) {
    ChildSetup setup;
    setup.file_size = file_size_limit;
    setup.store_fails = file_size_limit != 0;  // a refused log write restarts it
    std::string problem = server_.serve({"--DIR=" + dir_ + "/data", "--PORT=" + std::to_string(port()),
                                         "--USERS=" + dir_ + "/users", "--IP_RANGES=" + dir_ + "/ranges"},
                                        setup);
    ASSERT_EQ(problem, "");
  }

  void kill_server() { server_.kill_now(); }

  // A clean stop by SIGTERM; the exit status, or -1 when the process had to be killed.
  int stop() {
    int code = server_.stop(SIGTERM, std::chrono::seconds(kPatienceSeconds));
    kill_server();
    EXPECT_EQ(server_.sanitizer_report(), "");
    return code;
  }

  std::string log() const { return server_.log(); }

  std::unique_ptr<Client> admin(int patience = kPatienceSeconds) {
    auto client = std::make_unique<Client>(port(), patience);
    EXPECT_EQ(client->request("login admin demo-secret"), "#0\n");
    return client;
  }

  // The restarted server takes a write again and finds it.
  void expect_writes_succeed(Client& client) {
    Statement fresh = stream_statement(-1);
    EXPECT_EQ(client.request(insert_request(fresh)), "#0\n");
    Audit audit(client);
    audit.check({fresh}, true);
    EXPECT_EQ(audit.problems(), 0) << audit.report();
  }

  // Stops the server cleanly and has Berkeley DB check the database's three index files.
  void stop_and_verify() {
    EXPECT_EQ(stop(), 0) << server_.errors();
    for (const char* file : {"findex.db", "rindex.db", "arcindex.db"}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(verify_index_file(dir_ + "/data/db/" + file), "");
    }
  }

  TempDir temp_{"velmo-recovery"};
  std::string dir_ = temp_.path();
  ServerProcess server_{dir_};
};

// Bytes process pid has handed to write calls so far (its log, its index files, the
// files of the environment); -1 when that cannot be read.
long long bytes_written(pid_t pid) {
  std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("wchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// What the long command must have written, past the inserts of the stream, for a kill
// to count as landing in its write: a small share of what its document costs.
constexpr long long kCommandProgressBytes = 256 << 10;

// A long write killed part-way. The setup stores a document and is answered first;
// the kill comes a seeded delay after the command was sent, measured in setup
// durations so that it scales with the build. A command that answered before the kill
// was not cut: the case starts again with half the delay. A kill before the command
// had written much (the server's writes then are the stream's) did not cut it either:
// the case starts again with a longer delay.
struct KillCase {
  const char* name;
  const char* setup_space;  // URI space of the setup's document, @setup in the requests
  const char* setup;
  const char* command;      // @doc: the document of space "e"
  double earliest, latest;  // the kill's delay after the command, in setup durations
  unsigned seed;
};

const KillCase kKillCases[] = {
    // The setup's statements were acknowledged and the load must leave them be.
    {"load beside single inserts", "b", "insert into db from ntriples <file://@setup>",
     "load ntriples <file://@doc> into db", 0.2, 0.5, 1},
    {"insert from a document beside single inserts", "b",
     "insert into db from ntriples <file://@setup>", "insert into db from ntriples <file://@doc>",
     0.2, 0.5, 4},
    {"delete-where of most statements", "e", "insert into db from ntriples <file://@setup>",
     "delete from db where (?s ?p ?o) and ?s =~ <^http://e/s>", 0.3, 1.5, 2},
    {"unload of a loaded document", "e", "load ntriples <file://@setup> into db",
     "unload file <file://@doc> from db", 0.2, 0.7, 3},
    {"delete from a document", "e", "insert into db from ntriples <file://@setup>",
     "delete from db from ntriples <file://@doc>", 0.2, 0.7, 5},
};

constexpr int kKillAttempts = 6;

TEST_F(RecoveryTest, KillDuringLongWriteLosesNothingAcknowledged) {
  for (const KillCase& c : kKillCases) {
    SCOPED_TRACE(c.name);
    std::string setup_path = dir_ + "/" + c.setup_space + ".nt", doc_path = dir_ + "/e.nt";
    ASSERT_TRUE(write_document(setup_path, c.setup_space, kDocumentStatements));
    if (setup_path != doc_path) {
      ASSERT_TRUE(write_document(doc_path, "e", kDocumentStatements));
    }
    std::mt19937 random(c.seed);
    double share = std::uniform_real_distribution<double>(c.earliest, c.latest)(random);
    std::unique_ptr<InsertStream> stream;
    for (int attempt = 0;; attempt++) {
      ASSERT_LT(attempt, kKillAttempts) << "no kill landed while the command wrote";
      fresh_data_directory();
      start();
      if (HasFatalFailure()) return;
      std::unique_ptr<Client> client = admin(kLongPatienceSeconds);
      ASSERT_EQ(client->request("create database db"), "#0\n");
      auto began = std::chrono::steady_clock::now();
      std::string reply = client->request(with_path(c.setup, "@setup", setup_path));
      auto setup_time = std::chrono::steady_clock::now() - began;
      ASSERT_EQ(reply.rfind("#0", 0), 0u) << reply;

      stream = std::make_unique<InsertStream>(port());
      long long before_stream = bytes_written(server_.pid());
      stream->start();
      ASSERT_TRUE(stream->wait_acknowledged(kStreamHead)) << log();
      long long before_command = bytes_written(server_.pid());
      size_t acknowledged_before = stream->acknowledged_count();
      ASSERT_GE(before_stream, 0) << "the server's written bytes cannot be read";
      // What one insert of the stream writes, at most: the head's writes per insert.
      long long per_insert = (before_command - before_stream) / (long long)acknowledged_before + 1;
      client->send_request(with_path(c.command, "@doc", doc_path));
      auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(setup_time * share);
      bool answered = client->answers_within(delay);
      long long command_bytes = bytes_written(server_.pid()) - before_command -
                                (long long)(stream->acknowledged_count() - acknowledged_before + 1) * per_insert;
      kill_server();
      stream->stop();
      std::string attempt_name = std::string(c.name) + ", attempt " + std::to_string(attempt);
      RecordProperty(attempt_name + " KiB written by the command", int(command_bytes >> 10));
      if (answered) {
        RecordProperty(attempt_name + " answered before the kill", int(delay.count()));
        share /= 2;
      } else if (command_bytes < kCommandProgressBytes) {
        RecordProperty(attempt_name + " killed before the command wrote", int(delay.count()));
        share *= 1.5;
      } else {
        break;
      }
    }
    RecordProperty(std::string(c.name) + " acknowledged inserts", int(stream->acknowledged().size()));

    start();
    if (HasFatalFailure()) return;
    std::unique_ptr<Client> client = admin();
    Audit audit(*client);
    audit.check(stream->acknowledged(), true);
    audit.check(stream->unacknowledged(), false);
    if (setup_path != doc_path) audit.check(document_sample(c.setup_space, kDocumentStatements), true);
    audit.check(document_sample("e", kDocumentStatements), false);
    EXPECT_EQ(audit.problems(), 0) << audit.report();
    expect_writes_succeed(*client);
    client.reset();
    stop_and_verify();
  }
}

// Where a bulk build is killed: once the server's log shows the line (the first run
// kept on disk while the rest of the document has not come yet, the merge of the runs,
// the built files synced, the swap begun, the swap done). Only when the line shows is
// the kill sent, so it lands at that step or a little after.
struct BuildKill {
  const char* step;
  const char* line;
  bool from_fifo;  // the document comes from a FIFO whose second half the kill forestalls
};

const BuildKill kBuildKills[] = {
    {"while parsing", ": run 1 of ", true},
    {"while merging runs", ": merging ", false},
    {"after the sync", ": index files written and synced", false},
    {"at the swap", ": swapping the index files in", false},
    {"after the swap", ": published, ", false},
};

// Writes the first half of a document into a FIFO once the server opens it, holding the
// second half back until release(); the FIFO is then closed, the rest unsent.
class FifoFeeder {
 public:
  FifoFeeder(const std::string& path, std::string first_half) : path_(path), text_(std::move(first_half)) {
    thread_ = std::thread([this] {
      int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
      if (fd < 0) return;
      size_t at = 0;
      while (at < text_.size()) {
        ssize_t n = write(fd, text_.data() + at, text_.size() - at);
        if (n <= 0) break;
        at += size_t(n);
      }
      std::unique_lock<std::mutex> lock(mutex_);
      released_.wait(lock, [this] { return done_; });
      close(fd);
    });
  }
  ~FifoFeeder() { release(); }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    released_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string path_, text_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool done_ = false;
};

// A load into an empty database builds its files outside the log while another client
// inserts into the same database. Killed at each step of the build, the restarted
// server holds every acknowledged insert, and either none of the load or all of it,
// with as many source-log lines; its files verify, and no file of the build is left.
TEST_F(RecoveryTest, KillDuringABulkBuildLeavesTheLoadAbsentOrWhole) {
  signal(SIGPIPE, SIG_IGN);  // a FIFO whose reader was killed
  std::string doc_path = dir_ + "/e.nt";
  ASSERT_TRUE(write_document(doc_path, "e", kDocumentStatements));
  std::string document = read_file(doc_path);
  std::vector<Statement> sample = document_sample("e", kDocumentStatements);
  for (const BuildKill& k : kBuildKills) {
    SCOPED_TRACE(k.step);
    fresh_data_directory();
    start();
    if (HasFatalFailure()) return;
    std::unique_ptr<Client> client = admin(kLongPatienceSeconds);
    ASSERT_EQ(client->request("create database db"), "#0\n");
    std::string source = doc_path;
    std::unique_ptr<FifoFeeder> feeder;
    if (k.from_fifo) {
      source = dir_ + "/e.fifo";
      std::filesystem::remove(source);
      ASSERT_EQ(mkfifo(source.c_str(), 0600), 0) << strerror(errno);
      feeder = std::make_unique<FifoFeeder>(source, document.substr(0, document.find('\n', document.size() / 2) + 1));
    }
    client->send_request("load ntriples <file://" + source + "> into db");
    ASSERT_TRUE(server_.wait_log("into db: its index files are built outside the log\n")) << log();
    InsertStream stream(port());
    stream.start();
    ASSERT_TRUE(stream.wait_acknowledged(kStreamHead)) << log();
    bool seen = server_.wait_log(std::string("Bulk build of db") + k.line, std::chrono::seconds(kLongPatienceSeconds));
    kill_server();
    stream.stop();
    if (feeder) feeder->release();
    ASSERT_TRUE(seen) << log();
    RecordProperty(std::string(k.step) + " acknowledged inserts", int(stream.acknowledged().size()));

    start();
    if (HasFatalFailure()) return;
    std::unique_ptr<Client> reader = admin();
    Audit audit(*reader);
    audit.check(stream.acknowledged(), true);
    audit.check(stream.unacknowledged(), false);
    audit.check(sample, false);
    EXPECT_EQ(audit.problems(), 0) << audit.report();
    size_t found = 0;
    for (const Statement& s : sample) {
      std::set<std::string> rows;
      ASSERT_TRUE(select_rows(*reader, "select ?o from db where (" + s.subject + " " + s.arc + " ?o)", &rows));
      found += rows.count(s.cell + "\t");
    }
    bool whole = found == sample.size();
    EXPECT_TRUE(found == 0 || whole) << found << " of " << sample.size() << log().substr(0, 3000);
    std::string lines = read_file(dir_ + "/data/db/1.dbfl");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), whole ? kDocumentStatements + 1 : 1);
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/data/db"))
      EXPECT_FALSE(entry.path().string().ends_with(".bulk")) << entry.path() << log().substr(0, 4000);
    RecordProperty(std::string(k.step) + (whole ? ": whole" : ": absent"), int(found));
    expect_writes_succeed(*reader);
    reader.reset();
    client.reset();
    stop_and_verify();
  }
}

// A delete-where ended part-way by a clean stop, or by its client's reset, once kept
// the thousands of removals it had made by then. Nothing of it stays: not after the
// restart, and not for the next client of the server that saw the reset.
TEST_F(RecoveryTest, DeleteWhereEndedByStopOrResetRemovesNothing) {
  std::string doc_path = dir_ + "/e.nt";
  ASSERT_TRUE(write_document(doc_path, "e", kDocumentStatements));
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "client reset" : "SIGTERM");
    std::unique_ptr<Client> client;
    double share = 0.3;
    for (int attempt = 0;; attempt++, share /= 2) {
      ASSERT_LT(attempt, kKillAttempts) << "the delete-where answered before every stop";
      fresh_data_directory();
      start();
      if (HasFatalFailure()) return;
      client = admin(kLongPatienceSeconds);
      ASSERT_EQ(client->request("create database db"), "#0\n");
      auto began = std::chrono::steady_clock::now();
      std::string reply = client->request("insert into db from ntriples <file://" + doc_path + ">");
      auto setup_time = std::chrono::steady_clock::now() - began;
      ASSERT_EQ(reply.rfind("#0", 0), 0u) << reply;

      client->send_request("delete from db where (?s ?p ?o)");
      auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(setup_time * share);
      if (!client->answers_within(delay)) break;
      RecordProperty(std::string(reset ? "reset" : "SIGTERM") +
                         " answered before the stop, attempt " + std::to_string(attempt),
                     int(delay.count()));
      kill_server();
    }
    if (reset) {
      client->reset();
    } else {
      EXPECT_EQ(stop(), 0) << server_.errors();
      start();
      if (HasFatalFailure()) return;
    }
    // The first look-up waits for the delete-where to end.
    std::unique_ptr<Client> reader = admin(kLongPatienceSeconds);
    Audit audit(*reader);
    audit.check(document_sample("e", kDocumentStatements), true);
    EXPECT_EQ(audit.problems(), 0) << audit.report();
    reader.reset();
    client.reset();
    stop_and_verify();
  }
}

// Small enough that the index files of a few thousand statements reach it; it limits
// every file the server writes, its log and Berkeley DB's log files as well.
constexpr rlim_t kFileSizeLimit = 4 << 20;
constexpr int kChunkStatements = 5000;
constexpr int kMostChunks = 40;  // far more than the limit holds
constexpr int kProbes = 20;      // single inserts once the limit is reached

// A server under a file-size limit, filled until it refuses a write, and what it
// answered: statements of writes answered #0, and of the others.
class FullDiskTest : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    start(kFileSizeLimit);
    if (HasFatalFailure()) return;
    client_ = admin(kLongPatienceSeconds);
    ASSERT_EQ(client_->request("create database db"), "#0\n");
  }

  // One write on the only client, so that what the log gains meanwhile is its own; a
  // write that the log shows failing must not be answered #0. True for #0.
  bool write(const std::string& request) {
    size_t logged = log().size();
    std::string reply = client_->request(request);
    std::string shown = log().substr(logged);
    bool ok = reply.rfind("#0", 0) == 0;
    EXPECT_FALSE(ok && shows_failed_write(shown)) << request << "\nanswered " << reply << "after\n" << shown.substr(0, 2000);
    EXPECT_TRUE(ok || reply.rfind("#-", 0) == 0) << request << "\nanswered " << reply;
    return ok;
  }

  // Loads documents of kChunkStatements until a load is refused, then tries kProbes
  // single inserts.
  void fill() {
    int loads = 0;  // answered #0 before the first that was not
    for (;; loads++) {
      ASSERT_LT(loads, kMostChunks) << "no load failed under a limit of " << kFileSizeLimit << " bytes";
      std::string space = "c" + std::to_string(loads), path = dir_ + "/" + space + ".nt";
      ASSERT_TRUE(write_document(path, space, kChunkStatements));
      bool ok = write("load ntriples <file://" + path + "> into db");
      std::vector<Statement>& outcome = ok ? acknowledged_ : unacknowledged_;
      for (const Statement& s : document_sample(space, kChunkStatements)) outcome.push_back(s);
      if (!ok) break;
    }
    RecordProperty("loads acknowledged under the limit", loads);
    int refused = 0;
    for (int k = 0; k < kProbes; k++) {
      Statement s = stream_statement(k);
      bool ok = write(insert_request(s));
      refused += !ok;
      (ok ? acknowledged_ : unacknowledged_).push_back(s);
    }
    RecordProperty("single inserts refused after the limit", refused);
  }

  void expect_acknowledged_whole(const char* when) {
    SCOPED_TRACE(when);
    Audit audit(*client_);
    audit.check(acknowledged_, true);
    audit.check(unacknowledged_, false);
    EXPECT_EQ(audit.problems(), 0) << audit.report();
  }

  std::unique_ptr<Client> client_;
  std::vector<Statement> acknowledged_, unacknowledged_;
};

TEST_F(FullDiskTest, KillWhileFullLosesNothingAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(fill());
  expect_acknowledged_whole("reads under the limit");
  kill_server();
  start();
  if (HasFatalFailure()) return;
  client_ = admin();
  expect_acknowledged_whole("after a restart without the limit");
  expect_writes_succeed(*client_);
  client_.reset();
  stop_and_verify();
}

// The limit lifted from outside stands for space freed on the file system.
TEST_F(FullDiskTest, WritesSucceedOnceSpaceIsFreed) {
  ASSERT_NO_FATAL_FAILURE(fill());
  rlimit lifted{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &lifted), 0);
  lifted.rlim_cur = lifted.rlim_max;
  ASSERT_EQ(prlimit(server_.pid(), RLIMIT_FSIZE, &lifted, nullptr), 0) << strerror(errno);
  // A write the log refused restarts the store, which then holds what the log holds;
  // a read waits for that restart, writes meanwhile are refused.
  EXPECT_EQ(client_->request("select ?o from db where (<urn:none> <urn:none> ?o)"), "?o\t\n#0\n");
  for (int k = kProbes; k < 2 * kProbes; k++) {
    Statement s = stream_statement(k);
    EXPECT_TRUE(write(insert_request(s))) << "with the limit lifted";
    acknowledged_.push_back(s);
  }
  expect_acknowledged_whole("without a restart");
  client_.reset();
  stop_and_verify();
}

}  // namespace
