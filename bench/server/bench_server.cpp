// The server as its clients see it, over loopback TCP: the load of a generated
// document beside `rapper -c`, four queries, several clients at once, single-statement
// inserts, the load of a second document into the database that holds the first, the
// longest wait of an insert sent during a load, export and unload, peak memory and the
// size of the index files and of the data directory. Every reply is checked against
// what the generator wrote; a wrong count fails the run.
//
// bench_server [--statements=N] [--seed=S] [--runs=R] [--seconds=S] [--reply-timeout=S]
//              [--long-timeout=S] [--unload-limit=S] [--unload=WHICH] [--delete-from]
//              [--binary=PATH] [--keep]
//   --statements  size of the document (default 1000000, or VELMO_BENCH_STATEMENTS)
//   --runs        runs of each query, at least 20 (default 20)
//   --seconds     length of each phase of looping clients (default 3)
//   --reply-timeout  longest wait for the reply to a query or an insert (default 60)
//   --long-timeout   longest wait for load and export (default 1800)
//   --unload-limit   longest wait for the unload (default: the long timeout); when it
//                    passes, the row says so and the run fails
//   --unload      which loads to unload at the end: older (the first, whose items lie
//                 behind the second's under every shared key), newer (the second), or
//                 both (default: the older, then the newer, which is then alone)
//   --delete-from then inserts both documents without a log (`insert ... from`) and
//                 deletes them (`delete ... from`), the older first
//   --keep        leave the work directory (data, logs, export) in place
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gen/ntriples_gen.h"

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr const char* kDatabase = "bench";

double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

struct options {
  long statements = 1000000;
  uint64_t seed = GEN_DEFAULT_SEED;
  int runs = 20;
  double seconds = 3;
  double reply_timeout = 60;
  double long_timeout = 1800;
  double unload_limit = -1;
  std::string unload = "both";
  bool delete_from = false;
  std::string binary = VELMO_SERVER_BINARY;
  bool keep = false;
};

// Reads --name=value options; false with a message for anything else.
bool parse_options(int argc, char** argv, options* o) {
  if (const char* size = getenv("VELMO_BENCH_STATEMENTS")) o->statements = atol(size);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    std::string name = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (name == "--statements") {
      o->statements = atol(value.c_str());
    } else if (name == "--seed") {
      o->seed = strtoull(value.c_str(), nullptr, 10);
    } else if (name == "--runs") {
      o->runs = atoi(value.c_str());
    } else if (name == "--seconds") {
      o->seconds = atof(value.c_str());
    } else if (name == "--reply-timeout") {
      o->reply_timeout = atof(value.c_str());
    } else if (name == "--long-timeout") {
      o->long_timeout = atof(value.c_str());
    } else if (name == "--unload-limit") {
      o->unload_limit = atof(value.c_str());
    } else if (name == "--unload") {
      o->unload = value;
    } else if (name == "--binary") {
      o->binary = value;
    } else if (a == "--delete-from") {
      o->delete_from = true;
    } else if (a == "--keep") {
      o->keep = true;
    } else {
      fprintf(stderr, "bench_server: unknown option %s\n", argv[i]);
      return false;
    }
  }
  if (o->unload_limit < 0) o->unload_limit = o->long_timeout;
  if (o->unload != "older" && o->unload != "newer" && o->unload != "both") {
    fprintf(stderr, "bench_server: --unload is older, newer or both\n");
    return false;
  }
  if (o->statements <= 0 || o->runs < 20 || o->seconds <= 0 || o->reply_timeout <= 0) {
    fprintf(stderr,
            "bench_server: --statements must be positive, --runs at least 20, "
            "--seconds and --reply-timeout positive\n");
    return false;
  }
  return true;
}

// A reply: the status line and the number of lines before it.
struct reply {
  bool ok = false;     // a status line arrived in time
  std::string status;  // without its line feed
  long lines = 0;
  std::string failure;  // why no status line arrived
};

// One client connection to 127.0.0.1, requests one at a time.
class client {
 public:
  explicit client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    // Each request goes out in one write; this keeps the client's own side from
    // delaying anything.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  ~client() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Sends text with the end marker and waits at most timeout seconds for the status line.
  reply request(const std::string& text, double timeout) {
    reply r;
    std::string bytes = text + " </>\n";
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        r.failure = std::string("cannot send: ") + strerror(errno);
        return r;
      }
      done += size_t(n);
    }
    auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                        std::chrono::duration<double>(timeout));
    bool line_start = true, in_status = false;
    for (;;) {
      if (pos_ == fill_) {
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now())
                    .count());
        pollfd p{fd_, POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, left) : 0;
        if (ready == 0) {
          r.failure = "no reply within " + std::to_string(long(timeout)) + " s";
          return r;
        }
        ssize_t n = ready > 0 ? recv(fd_, buf_, sizeof buf_, 0) : -1;
        if (n <= 0) {
          r.failure = n == 0 ? "the server closed the connection"
                             : std::string("receive failed: ") + strerror(errno);
          return r;
        }
        pos_ = 0;
        fill_ = size_t(n);
      }
      // Scan the buffered bytes: count lines, keep the one that starts with '#' or '%'.
      while (pos_ < fill_) {
        char c = buf_[pos_++];
        if (line_start && (c == '#' || c == '%')) in_status = true;
        line_start = c == '\n';
        if (in_status) {
          if (c == '\n') {
            r.ok = true;
            return r;
          }
          r.status += c;
        } else if (c == '\n') {
          r.lines++;
        }
      }
    }
  }

 private:
  int fd_ = -1;
  char buf_[65536];
  size_t pos_ = 0, fill_ = 0;
};

// A port that was free a moment ago on the loopback interface.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = -1;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return bool(out) && chmod(path.c_str(), 0600) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The velmo process under test, its standard output in a log file.
class server {
 public:
  ~server() { stop(); }

  bool start(const std::string& binary, const std::string& config, const std::string& log) {
    log_ = log;
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      if (strncmp(*e, "VELMO_", 6) != 0) env.push_back(*e);
    }
    std::vector<std::string> args = {binary, "--CONFIG_FILE=" + config};
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0) _exit(126);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv, envp;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    return true;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // VmHWM of the process in KiB, or -1.
  long peak_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    }
    return -1;
  }

  // SIGTERM, and SIGKILL when it has not ended after a minute.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto start = steady::now();
    int status;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (seconds_since(start) > 60) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string log() const { return read_file(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

server* running_server = nullptr;
std::string work_dir;

// A failed check: the server is stopped and the run ends with this message and a
// non-zero status; the work directory stays for a look at the server's log.
[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "bench_server: %s\n", message.c_str());
  if (running_server) running_server->kill_now();
  if (!work_dir.empty())
    fprintf(stderr, "bench_server: work directory kept: %s\n", work_dir.c_str());
  exit(1);
}

// What is wrong with a reply that should carry `lines` lines before its status line
// (-1: any number; a select's are its header and its rows), or nothing.
std::string wrong_lines(const std::string& request, const reply& r, long lines) {
  if (lines < 0 || r.lines == lines) return "";
  if (lines == 0)
    return "\"" + request + "\" gave " + std::to_string(r.lines) + " lines before its status";
  return "\"" + request + "\" gave " + std::to_string(r.lines - 1) + " rows, the generator wrote " +
         std::to_string(lines - 1);
}

// Sends a request that must be answered with `status` (or a status beginning with it
// when prefix is set) after `lines` lines.
reply expect(client& c, const std::string& request, double timeout, const std::string& status,
             bool prefix, long lines) {
  reply r = c.request(request, timeout);
  if (!r.ok) fail(r.failure + " to \"" + request + "\"");
  bool status_ok = prefix ? r.status.rfind(status, 0) == 0 : r.status == status;
  if (!status_ok)
    fail("\"" + request + "\" answered \"" + r.status + "\", expected \"" + status + "\"");
  std::string wrong = wrong_lines(request, r, lines);
  if (!wrong.empty()) fail(wrong);
  return r;
}

// A connection of the bench user, logged in.
std::unique_ptr<client> login(int port, double timeout) {
  auto c = std::make_unique<client>(port);
  if (!c->connected()) fail("cannot connect to 127.0.0.1:" + std::to_string(port));
  expect(*c, std::string("login ") + kUser + " " + kPassword, timeout, "#0", false, 0);
  return c;
}

struct latency {
  double median_ms, p99_ms;
};

// Median and p99 of runs of a request answered "#0" after `lines` lines.
latency time_request(client& c, const std::string& request, long lines, int runs, double timeout) {
  std::vector<double> ms;
  expect(c, request, timeout, "#0", false, lines);  // warm
  for (int i = 0; i < runs; i++) {
    auto start = steady::now();
    expect(c, request, timeout, "#0", false, lines);
    ms.push_back(seconds_since(start) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  size_t n = ms.size();
  double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  size_t rank = size_t(std::ceil(0.99 * double(n)));  // nearest rank
  return {median, ms[rank - 1]};
}

// `clients` connections, each sending make(client, k) in a loop for the given time;
// every reply must be "#0" after `lines` lines. Requests per second over all clients.
template <typename Make>
double loop_clients(int port, int clients, const options& o, long lines, Make make, long* total) {
  std::vector<std::unique_ptr<client>> connections;
  for (int i = 0; i < clients; i++) connections.push_back(login(port, o.reply_timeout));
  std::atomic<long> done{0};
  std::mutex failure_mutex;
  std::string failure;
  std::vector<std::thread> threads;
  auto start = steady::now();
  auto until = start + std::chrono::duration_cast<steady::duration>(
                           std::chrono::duration<double>(o.seconds));
  for (int i = 0; i < clients; i++) {
    threads.emplace_back([&, i] {
      client& c = *connections[size_t(i)];
      for (long k = 0; steady::now() < until; k++) {
        std::string request = make(i, k);
        reply r = c.request(request, o.reply_timeout);
        std::string wrong;
        if (!r.ok) {
          wrong = r.failure + " to \"" + request + "\"";
        } else if (r.status != "#0") {
          wrong = "\"" + request + "\" answered \"" + r.status + "\"";
        } else {
          wrong = wrong_lines(request, r, lines);
        }
        if (!wrong.empty()) {
          std::lock_guard<std::mutex> lock(failure_mutex);
          if (failure.empty()) failure = wrong;
          return;
        }
        done++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double elapsed = seconds_since(start);
  if (!failure.empty()) fail(failure);
  *total = done;
  return double(done) / elapsed;
}

// One client that sends a single-statement insert every kProbeEvery while a long
// command runs, and keeps the longest time one of them waited for its answer.
class insert_prober {
 public:
  static constexpr std::chrono::milliseconds kProbeEvery{20};

  insert_prober(int port, const options& o, const std::string& name)
      : client_(login(port, o.reply_timeout)), timeout_(o.long_timeout), name_(name) {
    thread_ = std::thread([this] { run(); });
  }
  insert_prober(const insert_prober&) = delete;
  insert_prober& operator=(const insert_prober&) = delete;
  ~insert_prober() { stop(); }

  // Ends the probing; the run fails when an insert was not answered "#0".
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    if (!failure_.empty()) fail(failure_);
  }
  long inserts() const { return inserts_; }
  double longest_ms() const { return longest_ms_; }

 private:
  void run() {
    while (!stopping_) {
      std::string request = std::string("insert into ") + kDatabase +
                            " (<http://example.org/bench/during/" + name_ + "-" +
                            std::to_string(inserts_) + "> <http://example.org/bench/order> " +
                            std::to_string(inserts_) + ")";
      auto start = steady::now();
      reply r = client_->request(request, timeout_);
      if (!r.ok || r.status != "#0") {
        failure_ = "\"" + request + "\" answered \"" + (r.ok ? r.status : r.failure) + "\"";
        return;
      }
      longest_ms_ = std::max(longest_ms_, seconds_since(start) * 1000);
      inserts_++;
      std::this_thread::sleep_for(kProbeEvery);
    }
  }

  std::unique_ptr<client> client_;
  double timeout_;
  std::string name_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  long inserts_ = 0;
  double longest_ms_ = 0;
  std::string failure_;
};

// Bytes of the three index files of the database in dir.
long long index_bytes(const std::string& dir) {
  long long total = 0;
  for (const char* file : {"findex.db", "rindex.db", "arcindex.db"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(dir + "/" + file, ec);
    if (!ec) total += (long long)size;
  }
  return total;
}

// Bytes of the files under dir.
long long directory_bytes(const std::string& dir) {
  long long total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) total += (long long)entry.file_size(ec);
  }
  return total;
}

// The largest N of the log lines "N Assertions <verb>" past offset from, or -1.
long largest_logged_count(const std::string& log, size_t from, const std::string& verb) {
  std::string tail = " Assertions " + verb + "\n";
  long largest = -1;
  for (size_t at = log.find(tail, from); at != std::string::npos; at = log.find(tail, at + 1)) {
    size_t start = log.rfind('\n', at);
    if (start != std::string::npos && start >= from)
      largest = std::max(largest, atol(log.c_str() + start + 1));
  }
  return largest;
}

// "#0:d:d Assertions <verb>" → d, or -1.
long status_count(const std::string& status) {
  if (status.rfind("#0:", 0) != 0) return -1;
  return atol(status.c_str() + 3);
}

std::string grouped(double value) {
  char digits[32];
  snprintf(digits, sizeof digits, "%.0f", value);
  std::string s = digits, out;
  int n = int(s.size());
  for (int i = 0; i < n; i++) {
    out += s[size_t(i)];
    if (s[0] != '-' && (n - 1 - i) % 3 == 0 && i != n - 1) out += ',';
  }
  return out;
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char text[512];
  va_list args;
  va_start(args, f);
  vsnprintf(text, sizeof text, f, args);
  va_end(args);
  return text;
}

struct row {
  std::string what, figure, check;
};

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, &o)) return 2;
  char pattern[] = "/tmp/velmo-bench-server-XXXXXX";
  if (!mkdtemp(pattern)) fail(std::string("cannot make a work directory: ") + strerror(errno));
  const std::string work = pattern;
  work_dir = work;
  const std::string data_file = work + "/statements.nt", data_dir = work + "/data";
  const std::string second_file = work + "/second.nt";
  std::vector<row> rows;

  ntriples_shape shape;
  if (generate_ntriples(data_file.c_str(), o.statements, o.seed, &shape) != 0)
    fail("cannot write " + data_file + ": " + strerror(errno));
  if (shape.probe_subject.empty())
    fail("the document is too small to hold a subject of 10 to 20 statements");
  ntriples_shape second;
  if (generate_ntriples(second_file.c_str(), o.statements, GEN_SECOND_SEED, &second,
                        GEN_SECOND_ENTITY_BASE) != 0)
    fail("cannot write " + second_file + ": " + strerror(errno));

  long parsed = 0;
  double rapper = rapper_parse_seconds(data_file.c_str(), &parsed);
  if (rapper < 0) fail("rapper -c failed on " + data_file + " (is raptor2-utils installed?)");
  if (parsed != shape.statements)
    fail("rapper counted " + std::to_string(parsed) + " statements, the generator wrote " +
         std::to_string(shape.statements));

  int port = free_port();
  if (port <= 0) fail("no free port on 127.0.0.1");
  std::filesystem::create_directories(data_dir);
  if (!write_file(work + "/users", std::string(kUser) + ":all:" + kPassword + "\n") ||
      !write_file(work + "/ip_ranges", "127.0.0.1:all\n") ||
      !write_file(work + "/velmo.conf", "DIR=" + data_dir + "\nPORT=" + std::to_string(port) +
                                            "\nUSERS=" + work + "/users\nIP_RANGES=" + work +
                                            "/ip_ranges\n"))
    fail("cannot write the configuration in " + work);
  if (access(o.binary.c_str(), X_OK) != 0) fail("no server program at " + o.binary);

  server s;
  running_server = &s;
  if (!s.start(o.binary, work + "/velmo.conf", work + "/server.log"))
    fail("cannot start " + o.binary);
  std::unique_ptr<client> admin;
  for (auto start = steady::now(); !admin;) {
    auto c = std::make_unique<client>(port);
    if (c->connected()) {
      admin = std::move(c);
    } else if (!s.running() || seconds_since(start) > o.reply_timeout) {
      fail("the server did not accept connections on port " + std::to_string(port) +
           "; its log:\n" + s.log() + read_file(work + "/server.log.err"));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  expect(*admin, std::string("login ") + kUser + " " + kPassword, o.reply_timeout, "#0", false, 0);
  expect(*admin, std::string("create database ") + kDatabase, o.reply_timeout, "#0", false, 0);

  const std::string url = "file://" + data_file;
  // A load, with a client inserting single statements beside it; its seconds.
  long probe_inserts = 0;
  double longest_insert_ms = 0;
  auto timed_load = [&](const std::string& load_url, const char* name, long statements) {
    size_t logged = s.log().size();
    auto start = steady::now();
    std::thread loading([&] {
      expect(*admin, "load ntriples <" + load_url + "> into " + kDatabase, o.long_timeout, "#0:",
             true, 0);
    });
    // The inserts begin once the load has taken its path: a first load into the empty
    // database builds its files outside the log, as a first load after `create
    // database` does, and the inserts go on beside it.
    while (s.log().find("Loading ", logged) == std::string::npos && seconds_since(start) < o.long_timeout)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    insert_prober prober(port, o, name);
    loading.join();
    double seconds = seconds_since(start);
    prober.stop();
    probe_inserts += prober.inserts();
    longest_insert_ms = std::max(longest_insert_ms, prober.longest_ms());
    // The count is the process's: it takes in the inserts that ended during the load,
    // whose own lines count less.
    long counted = largest_logged_count(s.log(), logged, "added");
    if (counted < statements || counted > statements + prober.inserts())
      fail("the load logged " + std::to_string(counted) + " statements added, the generator wrote " +
           std::to_string(statements) + " statements and " + std::to_string(prober.inserts()) +
           " were inserted beside it");
    return seconds;
  };
  double load = timed_load(url, "first", shape.statements);
  long peak_after_load = s.peak_kib();
  long long index_after_load = index_bytes(data_dir + "/" + kDatabase);
  rows.push_back(
      {"load " + grouped(double(shape.statements)) + " statements",
       format("%.2f s, %s statements/s", load, grouped(double(shape.statements) / load).c_str()),
       "its count"});
  rows.push_back({"`rapper -c` on the same file",
                  format("%.2f s, %s statements/s; load rate / rapper rate %.3f", rapper,
                         grouped(double(parsed) / rapper).c_str(), rapper / load),
                  "its count"});

  struct probe {
    std::string what, request;
    long rows;
  };
  const std::string db = kDatabase;
  const probe probes[] = {
      {"one subject's statements",
       "select ?a ?b from " + db + " where (<" + shape.probe_subject + "> ?a ?b)",
       shape.probe_subject_statements},
      {"subjects of one arc and target",
       "select ?s from " + db + " where (?s <" + GEN_RDF_TYPE + "> <" + GEN_PROBE_CLASS + ">)",
       shape.probe_class_subjects},
      {"two-pattern join",
       "select ?s ?c from " + db + " where (?s <" + GEN_RDF_TYPE + "> <" + GEN_JOIN_CLASS +
           ">) (?s <" + GEN_JOIN_ARC + "> ?c)",
       shape.join_rows},
      {"regex over every label",
       "select ?s ?l from " + db + " where (?s <" + GEN_RDFS_LABEL + "> ?l) and ?l =~ \"" +
           GEN_LABEL_PATTERN + "\"",
       shape.label_matches},
  };
  latency help = time_request(*admin, "help", 2, o.runs, o.reply_timeout);
  rows.push_back({"`help` (for scale)",
                  format("median %.3f ms, p99 %.3f ms", help.median_ms, help.p99_ms), ""});
  for (size_t i = 0; i < std::size(probes); i++) {
    const probe& p = probes[i];
    latency l = time_request(*admin, p.request, p.rows + 1, o.runs, o.reply_timeout);
    std::string figure = format("median %.3f ms, p99 %.3f ms", l.median_ms, l.p99_ms);
    // The goals set for replies without stalls: the first query within twice `help`,
    // the two small ones with a p99 under 5 ms.
    if (i == 0) {
      figure +=
          format("; %.1fx help (goals: <= 2x help, p99 < 5 ms)", l.median_ms / help.median_ms);
    }
    if (i == 1) figure += " (goal: p99 < 5 ms)";
    rows.push_back({p.what + " (" + grouped(double(p.rows)) + " rows)", figure, "rows"});
  }

  double one_client = 0;
  for (int clients : {1, 8, 16}) {
    long total = 0;
    double qps = loop_clients(
        port, clients, o, probes[0].rows + 1, [&](int, long) { return probes[0].request; }, &total);
    if (clients == 1) one_client = qps;
    rows.push_back({format("%d client%s looping the first query", clients, clients > 1 ? "s" : ""),
                    format("%s queries/s, %.2fx one client (%ld queries)", grouped(qps).c_str(),
                           qps / one_client, total),
                    "rows"});
  }

  long inserted = 0;
  for (int clients : {1, 8}) {
    long total = 0;
    double rate = loop_clients(
        port, clients, o, 0,
        [&](int i, long k) {
          return "insert into " + db + " (<http://example.org/bench/insert/c" +
                 std::to_string(clients) + "-t" + std::to_string(i) + "-" + std::to_string(k) +
                 "> <http://example.org/bench/order> " + std::to_string(k) + ")";
        },
        &total);
    inserted += total;
    rows.push_back(
        {format("%d client%s inserting single statements", clients, clients > 1 ? "s" : ""),
         format("%s inserts/s (%ld inserts)", grouped(rate).c_str(), total), "status"});
  }

  double second_load =
      timed_load("file://" + second_file, "second", second.statements);
  rows.push_back({"second load of " + grouped(double(second.statements)) +
                      " statements, into the database holding the first",
                  format("%.2f s, %s statements/s; load rate / rapper rate %.3f", second_load,
                         grouped(double(second.statements) / second_load).c_str(),
                         rapper / second_load),
                  "its count"});
  rows.push_back({"longest wait of a single insert during the two loads",
                  format("%.1f ms (%ld inserts, one every %lld ms)", longest_insert_ms,
                         probe_inserts, (long long)insert_prober::kProbeEvery.count()),
                  "status"});
  long peak_after_second_load = s.peak_kib();

  const std::string export_url = "file://" + work + "/export.nt";
  long expected_export = shape.statements + second.statements + inserted + probe_inserts;
  auto export_start = steady::now();
  reply exported = expect(*admin, "export " + db + " to ntriples <" + export_url + ">",
                          o.long_timeout, "#0:", true, 0);
  double export_seconds = seconds_since(export_start);
  if (status_count(exported.status) != expected_export)
    fail("the export answered \"" + exported.status + "\", expected " +
         std::to_string(expected_export) + " statements");
  rows.push_back(
      {"export of the whole database (" + grouped(double(expected_export)) + " statements)",
       format("%.2f s, %.2fx the load's time", export_seconds, export_seconds / load),
       "its count"});
  long long data_bytes = directory_bytes(data_dir);

  // The unloads: of the older load, whose items lie behind the newer one's under
  // every key the two share, and of the newer one, whose items come first. The replay
  // cannot read back the log line of a literal that holds a line feed.
  struct unload_step {
    const char* name;
    const std::string& file;
    const ntriples_shape& gone;
    double load_seconds;
  };
  std::vector<unload_step> unloads;
  if (o.unload != "newer") unloads.push_back({"older", data_file, shape, load});
  if (o.unload != "older") unloads.push_back({"newer", second_file, second, second_load});
  long class_rows = shape.probe_class_subjects + second.probe_class_subjects;
  bool unload_finished = true;
  long unload_probes = 0;
  double longest_unload_insert_ms = 0;
  for (const unload_step& u : unloads) {
    std::string what = std::string("unload of the ") + u.name + " load";
    if (unloads.size() == 2 && u.name == unloads.back().name) what += ", now alone";
    long expected_removed = u.gone.statements - u.gone.line_feeds;
    insert_prober prober(port, o, std::string("unload-") + u.name);
    auto unload_start = steady::now();
    reply unloaded =
        admin->request("unload file <file://" + u.file + "> from " + db, o.unload_limit);
    double unload_seconds = seconds_since(unload_start);
    prober.stop();
    unload_probes += prober.inserts();
    longest_unload_insert_ms = std::max(longest_unload_insert_ms, prober.longest_ms());
    if (!unloaded.ok) {
      unload_finished = false;
      rows.push_back({what, format("did not finish within %.0f s (%.2fx its load's time)",
                                   o.unload_limit, o.unload_limit / u.load_seconds),
                      unloaded.failure});
      break;
    }
    // The count is the process's: it takes in the inserts that ended during the unload.
    long counted = status_count(unloaded.status);
    if (counted < expected_removed || counted > expected_removed + prober.inserts())
      fail("the unload answered \"" + unloaded.status + "\", expected " +
           std::to_string(expected_removed) + " statements removed and " +
           std::to_string(prober.inserts()) + " inserted beside it");
    // The other document's subjects of the class stay; statements that hold a line
    // feed are none of them.
    class_rows -= u.gone.probe_class_subjects;
    expect(*admin, probes[1].request, o.reply_timeout, "#0", false, class_rows + 1);
    rows.push_back({what + " (" + grouped(double(expected_removed)) + " statements)",
                    format("%.2f s, %.2fx its load's time (goal: <= 2x)", unload_seconds,
                           unload_seconds / u.load_seconds),
                    "its count; the other document's rows after"});
  }
  rows.push_back({"longest wait of a single insert during the unloads",
                  format("%.1f ms (%ld inserts, one every %lld ms)", longest_unload_insert_ms,
                         unload_probes, (long long)insert_prober::kProbeEvery.count()),
                  "status"});
  if (unload_finished && o.delete_from) {
    // The statements of a document written and removed without a log, the older
    // document's items behind the newer one's under every shared key.
    auto timed = [&](const std::string& request, long statements, double* seconds) {
      auto start = steady::now();
      reply r = expect(*admin, request, o.long_timeout, "#0:", true, 0);
      *seconds = seconds_since(start);
      if (status_count(r.status) != statements)
        fail("\"" + request + "\" answered \"" + r.status + "\", expected " +
             std::to_string(statements));
    };
    double inserts[2], deletes[2];
    const std::string* files[2] = {&data_file, &second_file};
    const ntriples_shape* shapes[2] = {&shape, &second};
    for (int k = 0; k < 2; k++)
      timed("insert into " + db + " from ntriples <file://" + *files[k] + ">",
            shapes[k]->statements, &inserts[k]);
    for (int k = 0; k < 2; k++) {
      timed("delete from " + db + " from ntriples <file://" + *files[k] + ">",
            shapes[k]->statements, &deletes[k]);
      std::string what = k == 0 ? "older" : "newer";
      if (k == 1) what += o.unload == "both" ? ", now alone," : ", over a load that stays,";
      rows.push_back({"delete from the " + what + " document (" +
                          grouped(double(shapes[k]->statements)) + " statements)",
                      format("%.2f s, %.2fx its insert's %.2f s", deletes[k],
                             deletes[k] / inserts[k], inserts[k]),
                      "its count"});
    }
  }
  // Reader handles map the index files: the peak of the whole run counts the file
  // pages each one touched, which the kernel shares with its page cache.
  long peak = s.peak_kib();
  rows.push_back({"server peak RSS (VmHWM) after the load",
                  format("%.1f MiB", double(peak_after_load) / 1024), ""});
  rows.push_back({"server peak RSS (VmHWM) after the second load",
                  format("%.1f MiB", double(peak_after_second_load) / 1024), ""});
  rows.push_back({"index files after the load",
                  format("%.1f MiB", double(index_after_load) / 1048576), ""});
  rows.push_back({"server peak RSS (VmHWM) of the whole run", format("%.1f MiB", double(peak) / 1024),
                  "mapped file pages included"});
  rows.push_back(
      {"data directory after the export", format("%.1f MiB", double(data_bytes) / 1048576), ""});
  if (unload_finished) {
    s.stop();
  } else {
    s.kill_now();
  }

  printf(
      "\nVelmo server over loopback TCP: %s generated statements (seed %llu), %d runs per query, "
      "%.0f s per client phase\n\n",
      grouped(double(shape.statements)).c_str(), (unsigned long long)o.seed, o.runs, o.seconds);
  printf("| measure | figure | checked |\n|---|---|---|\n");
  for (const row& r : rows)
    printf("| %s | %s | %s |\n", r.what.c_str(), r.figure.c_str(), r.check.c_str());
  fflush(stdout);
  running_server = nullptr;
  if (o.keep) {
    printf("\nwork directory kept: %s\n", work.c_str());
  } else {
    std::filesystem::remove_all(work);
    work_dir.clear();
  }
  if (!unload_finished)
    fail("the unload did not finish within " + format("%.0f", o.unload_limit) + " s");
  return 0;
}
