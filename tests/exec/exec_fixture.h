// A fresh data directory with every lower subsystem started, and one connection over
// a socketpair whose peer side the test reads: request text in, exact reply bytes out.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "access/access.h"
#include "exec/exec.h"
#include "exec/exec_internal.h"
#include "interchange/interchange.h"
#include "query/query.h"
#include "runtime/config.h"
#include "runtime/sock_io.h"
#include "store/store.h"
#include "support.h"

// A connection record as the server makes it, over one end of a socketpair.
class test_connection {
 public:
  explicit test_connection(uint32_t rights) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) ADD_FAILURE() << "socketpair";
    rights_.ip = 0x7F000001;
    rights_.rights = rights;
    conn_.sock = fds_[0];
    conn_.io = sock_io_new(fds_[0], 1024, 1024);
    conn_.access = &rights_;
  }
  ~test_connection() {
    namespace_entry* entry = conn_.namespaces;
    while (entry) {
      namespace_entry* next = entry->next;
      namespace_free(entry);
      entry = next;
    }
    sock_io_free(conn_.io);
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  test_connection(const test_connection&) = delete;
  test_connection& operator=(const test_connection&) = delete;

  // Answers one request and returns every byte the peer received for it.
  std::string request(const std::string& text) {
    EXPECT_EQ(handle_request(text.c_str(), &conn_), 0);
    return drain();
  }

  // What the peer could read now, left for it to read.
  std::string peek() const {
    char buffer[4096];
    ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }

  std::string drain() {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  // The client sends nothing more but still reads.
  void half_close() { shutdown(fds_[1], SHUT_WR); }

  // The client goes away: further writes to the connection fail.
  void hang_up() {
    close(fds_[1]);
    fds_[1] = -1;
  }

  // Reads, waiting, until the peer has received a status line at the end of a reply
  // (or the connection ended, or nothing came for a minute).
  std::string read_reply() {
    std::string out;
    timeval patience{60, 0};
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char buffer[65536];
    while (!reply_complete(out)) {
      ssize_t n = recv(fds_[1], buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  static bool reply_complete(const std::string& reply) {
    if (reply.empty() || reply.back() != '\n') return false;
    size_t start = reply.rfind('\n', reply.size() - 2);
    start = start == std::string::npos ? 0 : start + 1;
    return reply[start] == '#';
  }

  connection* get() { return &conn_; }
  client_rights& rights() { return rights_; }

 private:
  int fds_[2] = {-1, -1};
  client_rights rights_{};
  connection conn_{};
};

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directory(dir_ + "/data");
    configure({});
    ASSERT_EQ(triple_store_init(), 0);
    ASSERT_EQ(import_init(), 0);
    ASSERT_EQ(command_parsers_init(), 0);
    ASSERT_EQ(global_namespaces_init(), 0);
  }

  void TearDown() override {
    global_namespaces_deinit();
    import_deinit();
    triple_store_deinit();
    config_deinit();
    ASSERT_EQ(chdir("/"), 0);  // out of the data directory, which goes with temp_
  }

  // Restarts the settings with the data directory, the log file and these extra
  // "NAME=value" settings; the verbosity mask is 0x200 unless one of them sets it.
  void configure(std::initializer_list<std::string> extra) {
    config_deinit();
    std::vector<std::string> args = {"exec_test", "--DIR=" + dir_ + "/data",
                                     "--LOG_FILE=" + log_path(), "--VERBOSITY_MASK=200"};
    for (const std::string& e : extra) args.push_back("--" + e);
    config_from(args);
    log_seen_ = read_file(log_path()).size();
  }

  std::string log_path() const { return dir_ + "/log.txt"; }

  // What the log received since the last call (or since configure).
  std::string new_log() {
    std::string all = read_file(log_path());
    std::string fresh = all.substr(std::min(log_seen_, all.size()));
    log_seen_ = all.size();
    return fresh;
  }

  // Writes a document under the temporary directory; returns its file: URL.
  std::string write_doc(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return "file://" + path;
  }

  // Sends each request in turn and expects the exact reply.
  struct exchange {
    std::string request;
    std::string reply;
  };
  static void expect_replies(test_connection& c, std::initializer_list<exchange> steps) {
    for (const exchange& step : steps) {
      SCOPED_TRACE(step.request);
      EXPECT_EQ(c.request(step.request), step.reply);
    }
  }

  TempDir temp_{"velmo-exec"};
  std::string dir_ = temp_.path();
  size_t log_seen_ = 0;
};
