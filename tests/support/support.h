// What the tests share: files and scratch directories, settings from a made-up command
// line, a loopback client, and a velmo server run as a child process.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

// The whole file, "" when it cannot be read.
std::string read_file(const std::string& path);
// False when the file could not be written whole.
bool write_file(const std::string& path, const std::string& text);

// A fresh directory under /tmp, removed with all it holds when this goes. path() is ""
// when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// config_init on args as a program's command line (args[0] is its name); its result.
int config_from(std::vector<std::string> args);

// Polls ready every few milliseconds until it holds; false when patience ran out first.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds patience = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    struct timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// A port that was free a moment ago on the loopback interface.
int free_port();

// A socket connected to 127.0.0.1:port whose receives give up after patience seconds,
// or -1. receive_buffer > 0 shrinks its receive buffer first, so that a server's sends
// to it fill up at once.
int connect_loopback(int port, int patience, int receive_buffer = 0);

// Sends all of bytes, or stops at the first failed send (the peer hung up).
void send_all(int fd, const std::string& bytes);

// Bytes sent on fd that the process at its other end has not received yet, for a TCP
// connection over loopback; -1 when that end is not found.
long unread_at_peer(int fd);

// One client connection to 127.0.0.1. Once a reply fails (the server closed, or stayed
// silent for the patience) every later reply is "" at once, so that a hung server
// costs one patience and not one per request.
class Client {
 public:
  explicit Client(int port, int patience_seconds = 60, int receive_buffer = 0);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void send_raw(const std::string& bytes);
  void send_request(const std::string& text) { send_raw(text + "</>\n"); }

  // Lines up to and including the first that begins with '#' or '%'; what arrived
  // before the server closed or patience ran out, when that came first.
  std::string reply();
  std::string request(const std::string& text) {
    send_request(text);
    return reply();
  }

  // True when the server has closed the connection and nothing more arrives (a reset
  // when it closed with unread request bytes).
  bool closed_by_server();
  // True when a reply byte (or the server's close) arrives within the wait.
  bool answers_within(std::chrono::milliseconds wait);
  // Whether reply bytes wait to be read now.
  bool has_bytes_waiting() const;
  // Sends nothing more, as a client does that pipes its requests in and reads on.
  void half_close();
  void hang_up();
  // Ends the connection with a reset, as a client that dies does.
  void reset();

 private:
  bool fill();

  int fd_ = -1;
  bool broken_ = false;
  char buf_[65536];
  size_t pos_ = 0, fill_ = 0;
};

// Waits until a thread of process pid waits in the open of a FIFO for its other end:
// "" then, else why not once patience ran out (none did, or the kernel does not show
// where threads wait, so that it cannot be told).
std::string wait_blocked_in_fifo_open(pid_t pid, std::chrono::seconds patience = std::chrono::seconds(60));

// The velmo binary of this build.
std::string server_binary();

// How a server child starts, besides its arguments.
struct ChildSetup {
  bool stdin_closed = false;
  bool stdout_closed = false;
  int stdout_fd = -1;          // in place of the output file, when not -1
  int parent_end = -1;         // a descriptor of the test's own, closed in the child
  rlim_t open_files = 0;       // soft limit of descriptors, when not 0
  rlim_t open_files_hard = 0;  // hard limit, when not the soft one
  rlim_t file_size = 0;        // soft RLIMIT_FSIZE with SIGXFSZ ignored, when not 0
  std::string log_file;        // where the log lines go, when not to standard output
  // The store's environment may fail in the child (the store then restarts, or the
  // start cannot open it): its leak check passes over the memory that Berkeley DB
  // keeps of an environment that failed.
  bool store_fails = false;
};

// A server child in a directory of the test's: its standard output goes to out.<n> and
// its standard error to out.<n>.err there, n counting the starts, and it starts in
// that directory. Killed when this goes, if still running.
class ServerProcess {
 public:
  explicit ServerProcess(std::string dir);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  // The port for --PORT; serve() may move to another.
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Forks and runs program with args; false when the fork failed.
  bool start(const std::vector<std::string>& args, const ChildSetup& setup = {},
             const std::string& program = server_binary());
  // Starts the server and waits until it serves on port(): its own log shows the bind
  // of that port done and connections awaited. When another process listens on the
  // port meanwhile, it starts again on another port, each "--PORT=<port>" of args
  // changed.
  // "" once serving, else what went wrong.
  std::string serve(std::vector<std::string> args, const ChildSetup& setup = {});
  // serve() for a server whose log holds no information lines: it serves once the child
  // itself listens on port().
  std::string serve_quietly(std::vector<std::string> args, const ChildSetup& setup = {});

  // Waits until the log holds text; false when the process ended or patience ran out.
  bool wait_log(const std::string& text, std::chrono::seconds patience = std::chrono::seconds(60)) const;
  // wait_blocked_in_fifo_open() for the child.
  std::string wait_blocked_in_open() const;
  // Whether a thread of the child waits in a sleep of its own.
  bool sleeping() const;
  // Whether no signal waits for the child to take it.
  bool no_signal_pending() const;

  // Waits for the process to end by itself: its exit status, 1000 + the signal that
  // ended it, or -1 when patience ran out.
  int wait_exit(std::chrono::seconds patience = std::chrono::seconds(60));
  // Sends signal and waits for the end as wait_exit() does.
  int stop(int signal, std::chrono::seconds patience = std::chrono::seconds(60));
  // SIGKILL, and the end reaped.
  void kill_now();

  // The log of the latest start (its log file, or its standard output), its standard
  // error, and of that any sanitizer report.
  std::string log() const;
  std::string errors() const;
  std::string sanitizer_report() const;

 private:
  std::string serve_until(std::vector<std::string> args, const ChildSetup& setup, bool quiet);
  bool listening() const;
  bool taken_by_another() const;

  std::string dir_;
  std::string out_path_;
  std::string log_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  int starts_ = 0;
};
