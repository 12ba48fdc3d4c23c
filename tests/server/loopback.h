// What the end-to-end tests share: a free loopback port, a client socket on it, the
// environment and the exec of a server child, and reading its log files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port that was free a moment ago on the loopback interface.
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

// A socket connected to 127.0.0.1:port whose receives give up after patience seconds,
// or -1. receive_buffer > 0 shrinks its receive buffer first, so that a server's sends
// to it fill up at once.
inline int connect_loopback(int port, int patience, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval wait{patience, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends all of bytes, or stops at the first failed send (the server hung up).
inline void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// The test's environment for a server child, without settings of its own (VELMO_*),
// and with a leak check that knows the file of suppressions: Raptor keeps one datatype
// URI per distinct datatype that a document uses past the release of its world.
inline std::vector<std::string> server_environment(const std::string& suppressions) {
  std::ofstream(suppressions) << "leak:raptor_new_uri_from_counted_string\n";
  std::vector<std::string> env = {"LSAN_OPTIONS=suppressions=" + suppressions};
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "VELMO_", 6) != 0 && strncmp(*e, "LSAN_OPTIONS=", 13) != 0) env.push_back(*e);
  return env;
}

// In a forked child: runs program with args (args[0] included) and env; never returns.
[[noreturn]] inline void exec_program(const std::string& program, std::vector<std::string> args,
                                      std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}
