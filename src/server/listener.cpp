// The TCP listener, the connection list with one thread per client, and the stop
// signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "access/access.h"
#include "runtime/config.h"
#include "runtime/sock_io.h"
#include "runtime/stop.h"
#include "runtime/strings.h"
#include "server/server.h"
#include "server/service_layer.h"
#include "store/store.h"

namespace {

constexpr int LISTEN_BACKLOG = 128;
constexpr int32_t SOCKET_BUFFER_SIZE = 1024;
constexpr uint16_t DEFAULT_PORT = 7001;
constexpr int BIND_RETRY_MILLISECONDS = 1;
// After an accept failure that a client or a passing shortage caused.
constexpr int ACCEPT_RETRY_MILLISECONDS = 10;
constexpr unsigned char CLOSE_REQUEST = 0;  // wake byte of close_listen_socket

// 1 from connections_init on, 0 from connections_shutdown on; read by every thread.
std::atomic<int> server_running{0};
pthread_attr_t connection_thread_attr;
bool thread_attr_made = false;

// Guards connection_list and the next links; connection_list_empty is signalled when
// the last record leaves.
std::mutex connection_list_mutex;
std::condition_variable connection_list_empty;
connection* connection_list = nullptr;
uint32_t next_connection_number = 0;  // accept thread only
std::atomic<int> connection_count{0};  // records in connection_list

// A connection thread still runs after it has left the list: its thread-local
// destructors give pooled records and reader handles back to the store. So each
// closing thread joins the one that closed before it and takes its place here, under
// connection_list_mutex; once the list is empty, joining this last one means that
// every connection thread has ended, and the store may be torn down. The accept loop
// never waits for a connection.
pthread_t last_closed_thread;
bool last_closed_unjoined = false;

void join_connection_thread(pthread_t thread) {
  int rc = pthread_join(thread, nullptr);
  if (rc != 0) log_output(LOG_ERROR, "Cannot join a connection thread (error %i).\n", rc);
}

// Every reader handle that a connection thread keeps for its next walks holds a
// descriptor. While there are at most this many connections, threads keep theirs
// between requests, as reopening them costs more than a small look-up; beyond it, a
// thread that waits for its client drops them, so that idle connections never use
// up the open-file limit. Set from that limit at start-up.
std::atomic<int> keep_handles_up_to{0};
constexpr rlim_t DESCRIPTORS_PER_KEEPING_CONNECTION = 32;
constexpr int KEEPING_CONNECTIONS_MAX = 1 << 20;

uint16_t server_port = 0;

// The listening socket. While run_server has it (accepting), only that thread closes
// it: other threads ask through the wake pipe and wait on listen_closed, so the
// accepting thread never works on a descriptor that was closed and reused under it.
std::mutex listen_mutex;
std::condition_variable listen_closed;
int listen_socket = -1;
bool accepting = false;
bool listen_stopped = false;  // a close was asked for: run_server must not start

// The stop-signal handler writes the signal number here, which is all it may safely
// do besides resetting the handlers; the accept thread logs and closes. Non-blocking
// both ends.
// Made once and kept open for the life of the process, so that a late signal never
// writes to a descriptor that was closed and handed out again.
int wake_pipe[2] = {-1, -1};
std::atomic<int> wake_write_fd{-1};

void handle_stop_signal(int signal) {
  if (signal != SIGINT && signal != SIGTERM) return;
  int saved_errno = errno;
  int fd = wake_write_fd.load();
  unsigned char byte = static_cast<unsigned char>(signal);
  if (fd >= 0 && write(fd, &byte, 1) < 0) {
    // A full pipe already holds a wake-up.
  }
  // SA_RESETHAND has reset this signal's handler; the other stop signal is the second
  // one just as well.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal == SIGINT ? SIGTERM : SIGINT, &default_action, nullptr);
  errno = saved_errno;
}

// Each handler goes back to the default once a stop signal has come, so that a second
// one ends a process whose shut-down waits on a stuck connection.
void install_stop_handlers() {
  struct sigaction action{};
  action.sa_handler = handle_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;  // receives on connection threads go on undisturbed
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
    log_output(LOG_ERROR, "Cannot install the stop signal handlers (error %i).\n", errno);
  }
}

// A process started with standard input or output closed would otherwise get the pipe
// there: log lines written to standard output would wake the listener, and descriptor
// 0 is where the first client belongs then. 0, or -1 with *fd unchanged.
int keep_off_standard_descriptors(int* fd) {
  if (*fd > STDERR_FILENO) return 0;
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return -1;
  close(*fd);
  *fd = moved;
  return 0;
}

// Makes the pipe, or empties one left from an earlier run of the server.
int make_wake_pipe() {
  if (wake_pipe[0] >= 0) {
    unsigned char stale[16];
    while (read(wake_pipe[0], stale, sizeof stale) > 0) {
    }
    return 0;
  }
  if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    wake_pipe[0] = wake_pipe[1] = -1;
    return 1;
  }
  for (int& end : wake_pipe) {
    if (keep_off_standard_descriptors(&end) != 0) {
      close(wake_pipe[0]);
      close(wake_pipe[1]);
      wake_pipe[0] = wake_pipe[1] = -1;
      return 1;
    }
  }
  wake_write_fd = wake_pipe[1];
  return 0;
}

// Reads every wake byte waiting; logs the stop signals among them. true when any
// byte was there.
bool take_wake_bytes() {
  bool woken = false;
  unsigned char bytes[16];
  ssize_t n;
  while ((n = read(wake_pipe[0], bytes, sizeof bytes)) > 0) {
    woken = true;
    for (ssize_t i = 0; i < n; i++) {
      if (bytes[i] == SIGINT) log_output(LOG_INFO, "Exiting on SIGINT ...\n");
      if (bytes[i] == SIGTERM) log_output(LOG_INFO, "Exiting on SIGTERM ...\n");
    }
  }
  return woken;
}

// Waits up to milliseconds (-1: without limit) for the listening socket to become
// readable or a wake byte; true when woken (a stop).
bool wait_listen_or_wake(int sock, int milliseconds) {
  pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {sock, POLLIN, 0}};
  int n = poll(fds, sock >= 0 ? 2 : 1, milliseconds);
  if (n <= 0) return false;
  return fds[0].revents != 0 && take_wake_bytes();
}

// Closes the listening socket from the thread that accepts on it.
void release_listen_socket() {
  std::lock_guard<std::mutex> lock(listen_mutex);
  if (listen_socket >= 0) close(listen_socket);
  listen_socket = -1;
  accepting = false;
  listen_closed.notify_all();
}

// Failures of accept that a vanished client, a network error pending on the new
// socket or a passing shortage cause: the listener goes on with the next client.
bool accept_error_is_transient(int error) {
  switch (error) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EMFILE: case ENFILE:
    case ENOBUFS: case ENOMEM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
      return true;
    default:
      return false;
  }
}

int64_t steady_milliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Small replies leave at once rather than waiting for the client's acknowledgement
// of the previous segment.
void set_no_delay(int sock) {
  int on = 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    log_output(LOG_WARNING, "Cannot set TCP_NODELAY on a client socket (error %i).\n", errno);
  }
}

// Up to the hard limit: every connection thread may hold a few index descriptors.
void raise_descriptor_limit() {
  rlimit limit{};
  keep_handles_up_to = 0;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log_output(LOG_WARNING, "Cannot read the open-file limit (error %i).\n", errno);
    return;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else {
      log_output(LOG_WARNING, "Cannot raise the open-file limit (error %i).\n", errno);
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    keep_handles_up_to = KEEPING_CONNECTIONS_MAX;
    log_output(LOG_INFO, "Open-file limit: unlimited\n");
  } else {
    keep_handles_up_to = int(std::min<rlim_t>(limit.rlim_cur / DESCRIPTORS_PER_KEEPING_CONNECTION,
                                              KEEPING_CONNECTIONS_MAX));
    log_output(LOG_INFO, "Open-file limit: %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
  }
}

void connection_close(connection* conn, bool own_thread);

void* connection_thread(void* argument) {
  connection* conn = static_cast<connection*>(argument);
  log_output(LOG_INFO, "Connection %u opened.\n", conn->number);
  char buffer[REQUEST_BUFFER_SIZE];
  for (;;) {
    if (sock_buffered(conn->io) == 0 && connection_count > keep_handles_up_to) release_thread_handles();
    int rc = read_request(conn, buffer, REQUEST_BUFFER_SIZE);
    if (rc == READ_REQUEST) {
      handle_request(buffer, conn);
    } else if (rc == READ_TOO_LONG) {
      sock_write(conn->io, QUERY_TOO_LONG_REPLY, int32_t(sizeof QUERY_TOO_LONG_REPLY - 1));
      sock_flush(conn->io);
    } else {
      // The shut-down ends a connection by shutting its socket down, which the reader
      // sees as an end of input.
      if (rc == READ_END && server_running) {
        log_output(LOG_INFO, "Connection %u closed gracefully.\n", conn->number);
      } else {
        log_output(LOG_INFO, "Connection %u aborted.\n", conn->number);
      }
      break;
    }
  }
  connection_close(conn, true);
  return nullptr;
}

void discard_connection(connection* conn) {
  client_rights_free(conn->access);
  sock_io_free(conn->io);
  if (conn->sock >= 0) close(conn->sock);
  free_memory(conn);
}

connection* connection_open(int sock, uint32_t ip) {
  if (!server_running || sock < 0 || ip == 0) {
    if (sock >= 0) close(sock);
    return nullptr;
  }
  connection* conn = static_cast<connection*>(zalloc(sizeof(connection)));
  if (!conn) {
    close(sock);
    return nullptr;
  }
  conn->sock = sock;
  conn->access = client_rights_new(ip);
  if (!conn->access || !client_rights_allows(conn->access, PERM_CONNECT)) {
    discard_connection(conn);
    return nullptr;
  }
  conn->io = sock_io_new(sock, SOCKET_BUFFER_SIZE, SOCKET_BUFFER_SIZE);
  if (!conn->io) {
    discard_connection(conn);
    return nullptr;
  }
  conn->number = next_connection_number;
  {
    // Checked under the mutex so that no record joins the list after the shut-down
    // has walked it.
    std::lock_guard<std::mutex> lock(connection_list_mutex);
    if (!server_running) {
      discard_connection(conn);
      return nullptr;
    }
    conn->next = connection_list;
    connection_list = conn;
    connection_count++;
  }
  pthread_t thread;
  if (pthread_create(&thread, &connection_thread_attr, connection_thread, conn) != 0) {
    connection_close(conn, false);
    return nullptr;
  }
  next_connection_number++;
  return conn;
}

// own_thread: called by conn's thread as its last step, which then becomes the
// connection thread left to join.
void connection_close(connection* conn, bool own_thread) {
  if (!conn) return;
  // The shut-down's walk reads only sock and next, so the owned parts go first.
  sock_io_free(conn->io);
  client_rights_free(conn->access);
  for (namespace_entry* entry = conn->namespaces; entry;) {
    namespace_entry* next = entry->next;
    namespace_free(entry);
    entry = next;
  }
  pthread_t previous{};
  bool join_previous = false;
  {
    std::lock_guard<std::mutex> lock(connection_list_mutex);
    for (connection** link = &connection_list; *link; link = &(*link)->next) {
      if (*link == conn) {
        *link = conn->next;
        connection_count--;
        break;
      }
    }
    if (own_thread) {
      previous = last_closed_thread;
      join_previous = last_closed_unjoined;
      last_closed_thread = pthread_self();
      last_closed_unjoined = true;
    }
    if (conn->sock >= 0) close(conn->sock);
    free_memory(conn);
    if (!connection_list) connection_list_empty.notify_all();
  }
  if (join_previous) join_connection_thread(previous);
}

int connections_init() {
  int failed = 0;
  server_running = 1;
  if (!thread_attr_made) {
    if (pthread_attr_init(&connection_thread_attr) != 0) return 2;
    thread_attr_made = true;
  }
  if (pthread_attr_setdetachstate(&connection_thread_attr, PTHREAD_CREATE_JOINABLE) != 0) failed++;
  return failed;
}

int connections_shutdown() {
  std::unique_lock<std::mutex> lock(connection_list_mutex);
  server_running = 0;
  request_stop();
  // Shutting a socket down ends a receive or send under way on its thread; the
  // descriptor itself stays open until that thread closes it, so it cannot be reused
  // while the thread still holds it.
  for (connection* conn = connection_list; conn; conn = conn->next) {
    if (conn->sock >= 0) shutdown(conn->sock, SHUT_RDWR);
  }
  connection_list_empty.wait(lock, [] { return connection_list == nullptr; });
  bool join_last = last_closed_unjoined;
  pthread_t last = last_closed_thread;
  last_closed_unjoined = false;
  lock.unlock();
  if (join_last) join_connection_thread(last);
  if (thread_attr_made) {
    pthread_attr_destroy(&connection_thread_attr);
    thread_attr_made = false;
  }
  return 0;
}

}  // namespace

int warn_accept_failure(accept_warnings* warnings, int error, int64_t now_ms) {
  accept_warnings::reason* slot = nullptr;
  for (accept_warnings::reason& r : warnings->reasons) {
    if (r.error == error) slot = &r;
  }
  for (accept_warnings::reason& r : warnings->reasons) {
    if (!slot && r.error == 0) slot = &r;
  }
  if (!slot) slot = &warnings->reasons[0];  // more reasons than slots: reuse one
  if (slot->error == error && now_ms - slot->last_ms < ACCEPT_WARNING_INTERVAL_MS) return 0;
  slot->error = error;
  slot->last_ms = now_ms;
  char reason[128];
  log_output(LOG_WARNING, "server: accept failed, retrying: %s\n", strerror_r(error, reason, sizeof reason));
  return 1;
}

uint16_t get_server_port() {
  const char* text = get_setting("PORT");
  if (!text) {
    log_output(LOG_ERROR,
               "\nPlease set the server port by setting the environment variable VELMO_PORT\n"
               ".e.g., export VELMO_PORT=7001\n");
    return 0;
  }
  uint16_t port = static_cast<uint16_t>(strtoul(text, nullptr, 10));
  if (port == 0) return DEFAULT_PORT;
  log_output(LOG_INFO, "Binding = %i\n", port);
  return port;
}

int server_init() {
  int failed = 0;
  if (socket_layer_startup() != 0) failed++;
  if (connections_init() != 0) failed++;
  if (make_wake_pipe() != 0) failed++;
  {
    std::lock_guard<std::mutex> lock(listen_mutex);
    listen_stopped = false;
  }
  server_port = get_server_port();
  if (server_port == 0) failed++;
  raise_descriptor_limit();
  return failed;
}

int server_deinit() {
  int failed = 0;
  if (close_listen_socket() != 0) failed++;
  if (connections_shutdown() != 0) failed++;
  if (socket_layer_cleanup() != 0) failed++;
  return failed;
}

int close_listen_socket() {
  std::unique_lock<std::mutex> lock(listen_mutex);
  listen_stopped = true;
  if (accepting) {
    unsigned char byte = CLOSE_REQUEST;
    int fd = wake_write_fd.load();
    if (fd >= 0 && write(fd, &byte, 1) < 0) {
      // A full pipe already holds a wake-up.
    }
    listen_closed.wait(lock, [] { return !accepting; });
  }
  if (listen_socket >= 0) close(listen_socket);
  listen_socket = -1;
  return 0;
}

int run_server() {
  log_output(LOG_INFO, "Server starting ...\n");
  // Non-blocking: a client that vanishes between the poll and the accept must not
  // leave the accept waiting.
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    log_output(LOG_ERROR, "server: can't open stream socket");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(listen_mutex);
    if (listen_stopped || wake_pipe[0] < 0) {
      close(sock);
      log_output(LOG_INFO, "Server stopped.\n");
      return 0;
    }
    listen_socket = sock;
    accepting = true;
  }
  int reuse = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(server_port);

  // Stop signals count from here on, so that one ends the bind retries too.
  install_stop_handlers();
  log_output(LOG_INFO, "Binding local socket ...");
  bool warned = false;
  while (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (!warned) {
      log_output(LOG_WARNING, "\nbind failed (error %i), retrying every millisecond\n", errno);
      warned = true;
    }
    if (wait_listen_or_wake(-1, BIND_RETRY_MILLISECONDS)) {
      release_listen_socket();
      log_output(LOG_INFO, "Server stopped.\n");
      return 0;
    }
  }
  log_output(LOG_INFO, "done\n");
  listen(sock, LISTEN_BACKLOG);
  log_output(LOG_INFO, "Awaiting connections ...\n");

  accept_warnings warnings{};
  for (;;) {
    if (wait_listen_or_wake(sock, -1)) break;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    int client = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (client < 0) {
      int error = errno;
      if (!accept_error_is_transient(error)) break;
      if (error == EINTR || error == EAGAIN) continue;
      warn_accept_failure(&warnings, error, steady_milliseconds());
      if (wait_listen_or_wake(-1, ACCEPT_RETRY_MILLISECONDS)) break;
      continue;
    }
    if (peer_length != sizeof peer || peer.sin_family != AF_INET) {
      close(client);
      continue;
    }
    set_no_delay(client);
    if (!connection_open(client, ntohl(peer.sin_addr.s_addr))) {
      log_output(LOG_ERROR, "Failed to create connection.\n");
    }
  }
  release_listen_socket();
  log_output(LOG_ERROR, "server: accept error\n");
  log_output(LOG_INFO, "Server stopped.\n");
  return 0;
}
