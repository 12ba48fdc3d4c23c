// The shared test helpers: files, settings, the loopback client, and the server child
// with what /proc tells of it.
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "runtime/config.h"

// Runs a server as a child process of the test and talks to it over the loopback interface, with
// small file and settings helpers beside that. A start prepares arguments and environment before
// the fork; the child then only rewires descriptors and limits and executes the program. From then
// on the parent learns the child's state by polling its output files, waitpid and /proc, since the
// two share no other channel. The process id is the shared state: it is positive while a child is
// still to be reaped and -1 once that is done, and the methods that look at or signal the child
// test it first.
extern char** environ;

// A file that is missing or cannot be opened gives "", the same as an empty one. Reading to the
// end of the stream, not by file size, is what makes this work for /proc, whose files report size
// 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the test of fail() makes a failed flush of the last buffered bytes count too.
  out.close();
  return !out.fail();
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place. On failure path_ stays empty, which the
  // destructor takes as nothing to remove.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// The argv pointers lead into args, this function's own copy, so they hold only until it returns.
// The closing null is not counted in the argc passed on.
int config_from(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return config_init(int(args.size()), argv.data());
}

namespace {

sockaddr_in loopback_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// One line of /proc/net/tcp: the two ends, the state and the queues.
struct TcpEntry {
  unsigned long local_address, local_port, remote_address, remote_port, state, tx_queue, rx_queue;
  std::string inode;
};

std::vector<TcpEntry> tcp_entries() {
  std::vector<TcpEntry> entries;
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    TcpEntry e{};
    char inode[32] = "";
    unsigned long uid = 0, timer = 0, when = 0, retransmits = 0, timeout = 0;
    // The skipped %*d is not counted, so a full line gives 13 conversions; shorter or malformed
    // lines are dropped. The width 31 leaves room for the terminator in inode.
    if (sscanf(line.c_str(), " %*d: %lX:%lX %lX:%lX %lX %lX:%lX %lX:%lX %lX %lu %lu %31s", &e.local_address,
               &e.local_port, &e.remote_address, &e.remote_port, &e.state, &e.tx_queue, &e.rx_queue, &timer,
               &when, &retransmits, &uid, &timeout, inode) == 13) {
      e.inode = inode;
      entries.push_back(e);
    }
  }
  return entries;
}

constexpr unsigned long kListening = 0x0A;

// The socket inodes among the descriptors of process pid.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
    // Keeps what stands between the brackets: "socket:[12345]" has 14 characters, so substr(8, 5)
    // gives "12345", the form in which the TCP table lists inodes.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Whether a thread of process pid is in system call number call and, when wait is not
// null, waits in that kernel function. *unshown is set when such a thread's wchan
// names no function: the kernel hides it, or the thread was running at the look.
bool any_thread_in(pid_t pid, long call, const char* wait = nullptr, bool* unshown = nullptr) {
  // The space ends the number, so that looking for call 25 does not match a thread in call 257.
  std::string prefix = std::to_string(call) + " ";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    if (read_file(task.path().string() + "/syscall").rfind(prefix, 0) != 0) continue;
    if (!wait) return true;
    std::string where = read_file(task.path().string() + "/wchan");
    if (where == wait) return true;
    if (unshown && (where.empty() || where == "0")) *unshown = true;
  }
  return false;
}

// The test's environment for a server child, without settings of its own (VELMO_*),
// and with a leak check that knows the file of suppressions: Raptor keeps one datatype
// URI per distinct datatype that a document uses past the release of its world, and,
// in a child whose store may fail (ChildSetup::store_fails), Berkeley DB the memory of
// an environment that failed.
std::vector<std::string> server_environment(const std::string& suppressions, bool store_fails) {
  std::ofstream(suppressions) << "leak:raptor_new_uri_from_counted_string\n"
                              << (store_fails ? "leak:libdb-5.3.so\n" : "");
  std::vector<std::string> env = {"LSAN_OPTIONS=suppressions=" + suppressions};
  // An inherited LSAN_OPTIONS is dropped as well, so that the child sees only the one set above.
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "VELMO_", 6) != 0 && strncmp(*e, "LSAN_OPTIONS=", 13) != 0) env.push_back(*e);
  return env;
}

// What the forked child runs, made before the fork: a child of a process with threads
// must not allocate.
struct ChildPlan {
  std::string program, out_path, err_path, dir;
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;

  // Fills the pointer lists that execve takes. Call it once, after the last change to args and
  // env: a later insertion could move the strings and leave these pointers dangling.
  void point() {
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// In the forked child: sets it up and runs the plan; never returns.
[[noreturn]] void exec_child(const ChildPlan& plan, const ChildSetup& setup) {
  // Status 126 tells of a failed setup step and 127 of a failed execve. Both files are opened
  // before descriptor 0 or 1 may be closed, since open takes the lowest free number and could
  // otherwise land on one of those.
  int out = setup.stdout_fd >= 0 ? setup.stdout_fd : open(plan.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(plan.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  if (setup.stdin_closed) close(0);
  if (setup.stdout_closed) close(1);
  if (setup.parent_end >= 0) close(setup.parent_end);
  // Nothing else of the test's: a client socket the child kept would stay open after
  // the test closed it.
  close_range(3, ~0u, 0);
  if (setup.open_files) {
    rlimit limit{setup.open_files, setup.open_files_hard ? setup.open_files_hard : setup.open_files};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  if (setup.file_size) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    limit.rlim_cur = std::min(setup.file_size, limit.rlim_max);  // the hard limit stays, to lift it again
    // An ignored signal stays ignored across execve, so a write past the limit fails with EFBIG in
    // the server instead of killing it by SIGXFSZ.
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (chdir(plan.dir.c_str()) != 0) _exit(126);
  execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  _exit(127);
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells the choice. The socket is closed
// before the return, so the port is not reserved and another process may take it first;
// serve_until copes with that. Returns 0 on failure.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a = loopback_address(0);
  socklen_t length = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

int connect_loopback(int port, int patience, int receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connect, because the window scale offered in the handshake depends on the buffer
  // size.
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // The patience in seconds bounds each later recv, which then fails with EAGAIN; 0 means to wait
  // without limit.
  timeval wait{patience, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in a = loopback_address(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Finds the peer's socket in the table, so the ends are swapped: its local end is our remote one.
// The table prints addresses as the raw network-order word but ports in host order, hence ntohs on
// the ports alone. Returns -1 when the socket is not listed.
long unread_at_peer(int fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t length = sizeof mine;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
  length = sizeof theirs;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return -1;
  for (const TcpEntry& e : tcp_entries())
    if (e.local_address == theirs.sin_addr.s_addr && e.local_port == ntohs(theirs.sin_port) &&
        e.remote_address == mine.sin_addr.s_addr && e.remote_port == ntohs(mine.sin_port))
      return long(e.rx_queue);
  return -1;
}

Client::Client(int port, int patience_seconds, int receive_buffer)
    : fd_(connect_loopback(port, patience_seconds, receive_buffer)) {
  broken_ = fd_ < 0;
}

Client::~Client() { hang_up(); }

void Client::send_raw(const std::string& bytes) {
  if (fd_ >= 0) send_all(fd_, bytes);
}

// Overwrites the buffer, so it may be called only when pos_ has reached fill_. End of stream, an
// error and a timeout alike set broken_, after which no further recv is tried here.
bool Client::fill() {
  ssize_t n = broken_ ? -1 : recv(fd_, buf_, sizeof buf_, 0);
  if (n <= 0) {
    broken_ = true;
    return false;
  }
  pos_ = 0;
  fill_ = size_t(n);
  return true;
}

// Collects whole lines up to and including the first that begins with '#' or '%': from "a\n#
// x\nb\n" it returns "a\n# x\n" and leaves "b\n" buffered for the next call. If the connection
// ends or times out first, the text so far is returned without such a last line.
std::string Client::reply() {
  std::string out;
  for (;;) {
    size_t start = out.size();
    for (char c = 0; c != '\n';) {
      if (pos_ == fill_ && !fill()) return out;
      c = buf_[pos_++];
      out += c;
    }
    if (out[start] == '#' || out[start] == '%') return out;
  }
}

// Bytes still buffered mean the stream is not at its end. Otherwise recv waits up to the client's
// patience; a timeout gives EAGAIN and so counts as still open, while a reset counts as closed.
bool Client::closed_by_server() {
  if (pos_ < fill_) return false;
  char c;
  ssize_t n = recv(fd_, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Also true when the connection has ended, since poll reports end of stream as readable; only
// silence on an open connection gives false.
bool Client::answers_within(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  return pos_ < fill_ || broken_ || poll(&p, 1, int(wait.count())) > 0;
}

bool Client::has_bytes_waiting() const {
  pollfd p{fd_, POLLIN, 0};
  return pos_ < fill_ || poll(&p, 1, 0) > 0;
}

void Client::half_close() { shutdown(fd_, SHUT_WR); }

void Client::hang_up() {
  if (fd_ >= 0) close(fd_);
  // Forgetting the descriptor keeps the destructor from closing the same number a second time,
  // when it may belong to another file.
  fd_ = -1;
  broken_ = true;
}

void Client::reset() {
  // Lingering on with a time of 0 makes close send a reset instead of the usual orderly end.
  linger abrupt{1, 0};
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  hang_up();
}

std::string server_binary() { return VELMO_SERVER_BINARY; }

ServerProcess::ServerProcess(std::string dir) : dir_(std::move(dir)), port_(free_port()) {}

ServerProcess::~ServerProcess() { kill_now(); }

bool ServerProcess::start(const std::vector<std::string>& args, const ChildSetup& setup,
                          const std::string& program) {
  // Each start gets its own number, so a restart leaves the output of the earlier run in place:
  // out.0, then out.1.
  out_path_ = dir_ + "/out." + std::to_string(starts_++);
  log_path_ = setup.log_file.empty() ? out_path_ : setup.log_file;
  ChildPlan plan{program, out_path_, out_path_ + ".err", dir_, {program}, server_environment(dir_ + "/lsan.supp", setup.store_fails), {}, {}};
  plan.args.insert(plan.args.end(), args.begin(), args.end());
  // Must follow the insertion above, which may move the argument strings.
  plan.point();
  pid_ = fork();
  if (pid_ == 0) exec_child(plan, setup);
  return pid_ > 0;
}

std::string ServerProcess::serve(std::vector<std::string> args, const ChildSetup& setup) {
  return serve_until(std::move(args), setup, false);
}

std::string ServerProcess::serve_quietly(std::vector<std::string> args, const ChildSetup& setup) {
  return serve_until(std::move(args), setup, true);
}

// Returns "" once the server accepts connections, else a text telling why not. A port held by
// another process leads to a new port and a new start, up to kPorts times. The quiet form reads no
// log and relies on the listening socket in /proc, for servers that do not log these lines.
std::string ServerProcess::serve_until(std::vector<std::string> args, const ChildSetup& setup, bool quiet) {
  constexpr int kPorts = 20;
  for (int attempt = 0; attempt < kPorts; attempt++) {
    if (!start(args, setup)) return "fork failed";
    enum { WAITING, SERVING, TAKEN, ENDED } state = WAITING;
    // The newline keeps port 1234 from matching a line for 12345.
    std::string bound = "Binding = " + std::to_string(port_) + "\n";
    bool seen = wait_until([&] {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped here, so its id must be forgotten: the system may give it to another
        // process, which kill_now would then hit.
        pid_ = -1;
        state = ENDED;
        return true;
      }
      std::string text = quiet ? "" : log();
      size_t binding = text.find(bound);
      if (quiet ? listening()
                : binding != std::string::npos &&
                      text.find("Awaiting connections ...\n", binding) != std::string::npos)
        state = SERVING;
      else if (taken_by_another())
        state = TAKEN;
      return state != WAITING;
    });
    if (!seen) return "not serving in time:\n" + log() + errors();
    if (state == SERVING) return "";
    if (state == ENDED) return "ended before serving:\n" + log() + errors();
    kill_now();
    std::string old_port = "--PORT=" + std::to_string(port_);
    port_ = free_port();
    // Only an argument that names the old port in exactly this form is changed, so callers need to
    // pass the port as "--PORT=" and the number.
    for (std::string& a : args)
      if (a == old_port) a = "--PORT=" + std::to_string(port_);
  }
  return "every port tried was taken";
}

bool ServerProcess::taken_by_another() const {
  if (pid_ <= 0) return false;
  // The table first: a listener it shows that is the child's is among its descriptors
  // by the time they are looked at.
  std::vector<TcpEntry> entries = tcp_entries();
  std::set<std::string> mine = socket_inodes(pid_);
  for (const TcpEntry& e : entries)
    if (e.local_port == unsigned(port_) && e.state == kListening && !mine.count(e.inode)) return true;
  return false;
}

// A listener opened between the two looks is missed this time and found at the next poll.
bool ServerProcess::listening() const {
  if (pid_ <= 0) return false;
  std::set<std::string> mine = socket_inodes(pid_);
  for (const TcpEntry& e : tcp_entries())
    if (e.local_port == unsigned(port_) && e.state == kListening && mine.count(e.inode)) return true;
  return false;
}

bool ServerProcess::wait_log(const std::string& text, std::chrono::seconds patience) const {
  return wait_until([&] { return log().find(text) != std::string::npos; }, patience);
}

// Returns "" on success. The flag stays set if any poll met a hidden wait, so a kernel that does
// not show wchan gives a different message from a server that never reached the open.
std::string wait_blocked_in_fifo_open(pid_t pid, std::chrono::seconds patience) {
  bool unshown = false;
  if (wait_until([&] { return any_thread_in(pid, SYS_openat, "wait_for_partner", &unshown); }, patience))
    return "";
  if (unshown)
    return "a thread of " + std::to_string(pid) +
           " sat in openat, but the kernel did not show where it waited (its wchan read 0 or nothing)";
  return "no thread of " + std::to_string(pid) + " waited in the open of a FIFO";
}

std::string ServerProcess::wait_blocked_in_open() const {
  if (pid_ <= 0) return "no server runs";
  return wait_blocked_in_fifo_open(pid_);
}

bool ServerProcess::sleeping() const { return pid_ > 0 && any_thread_in(pid_, SYS_clock_nanosleep); }

bool ServerProcess::no_signal_pending() const {
  if (pid_ <= 0) return true;
  std::string base = "/proc/" + std::to_string(pid_);
  std::vector<std::string> files = {base + "/status"};
  std::error_code ignored;
  // SigPnd is kept per thread and ShdPnd for the whole process, so the status of each thread is
  // read too.
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ignored))
    files.push_back(task.path().string() + "/status");
  for (const std::string& file : files) {
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);)
      if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
          strtoull(line.c_str() + 7, nullptr, 16) != 0)
        return false;
  }
  return true;
}

// Gives the exit status, or 1000 plus the signal that ended the child, so SIGKILL (9) gives 1009
// and cannot be confused with a status, which is at most 255. Returns -1 when no child runs or it
// outlasts the patience; in the latter case pid_ is kept, and a later call can still reap it.
int ServerProcess::wait_exit(std::chrono::seconds patience) {
  if (pid_ <= 0) return -1;
  int code = -1;
  wait_until(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return true;
      },
      patience);
  return code;
}

int ServerProcess::stop(int signal, std::chrono::seconds patience) {
  if (pid_ > 0) kill(pid_, signal);
  return wait_exit(patience);
}

void ServerProcess::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // This wait has no time limit, as SIGKILL can be neither caught nor ignored.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ServerProcess::log() const { return read_file(log_path_); }

std::string ServerProcess::errors() const { return read_file(out_path_ + ".err"); }

std::string ServerProcess::sanitizer_report() const {
  std::string text = errors();
  // UndefinedBehaviorSanitizer marks its findings with "runtime error:", which need not come with
  // the word Sanitizer, so both are looked for.
  bool report = text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos;
  return report ? text : "";
}
