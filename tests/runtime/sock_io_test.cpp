// Buffered socket reader and writer over a socket pair.
#include "runtime/sock_io.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

class SockIo : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    io_ = sock_io_new(fds_[0], 1024, 1024);
    ASSERT_NE(io_, nullptr);
  }
  void TearDown() override {
    sock_io_free(io_);
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void peer_send(const std::string& data) {
    ASSERT_EQ(send(fds_[1], data.data(), data.size(), 0), ssize_t(data.size()));
  }
  // Everything the peer can read without waiting.
  std::string peer_received() {
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
    return out;
  }
  // Bytes the peer sent that the reader has not received yet.
  int unread_by_reader() const {
    int waiting = -1;
    return ioctl(fds_[0], FIONREAD, &waiting) == 0 ? waiting : -1;
  }
  void close_peer() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  sock_io* io_ = nullptr;
};

}  // namespace

TEST_F(SockIo, WriteSendsOnlyWhenTheBufferMustMakeRoom) {
  std::string full(1024, 'a');
  EXPECT_EQ(sock_write(io_, full.data(), 1024), 1024);
  EXPECT_EQ(peer_received(), "");
  EXPECT_EQ(sock_write(io_, "b", 1), 1);
  EXPECT_EQ(peer_received(), full);
  EXPECT_EQ(io_->write_fill, 1);
  EXPECT_EQ(sock_flush(io_), 1);
  EXPECT_EQ(peer_received(), "b");
  EXPECT_EQ(sock_flush(io_), 0);
}

TEST_F(SockIo, LargeWriteLeavesTheRemainderWaiting) {
  std::string big;
  for (int i = 0; i < 2500; i++) big += char('a' + i % 26);
  EXPECT_EQ(sock_write(io_, big.data(), 2500), 2500);
  EXPECT_EQ(peer_received(), big.substr(0, 2048));
  EXPECT_EQ(io_->write_fill, 452);
  EXPECT_EQ(sock_flush(io_), 452);
  EXPECT_EQ(peer_received(), big.substr(2048));
}

TEST_F(SockIo, WriteToAClosedPeerFailsWithoutSignal) {
  close_peer();
  std::string big(3000, 'x');
  EXPECT_EQ(sock_write(io_, big.data(), 3000), -1);  // would raise SIGPIPE without MSG_NOSIGNAL
  EXPECT_EQ(io_->write_fill, 1024);                  // the unsent bytes stay waiting
  EXPECT_EQ(sock_flush(io_), -1);
}

TEST_F(SockIo, PeerClosedMidLine) {
  peer_send("abc");
  close_peer();
  char line[64];
  EXPECT_EQ(sock_read_line(io_, line, 64), 0);
  EXPECT_EQ(io_->read_fill, 0);
}

// One call of sock_read_line, with room for size bytes, and what the peer does first.
struct ReadStep {
  std::string send;          // sent before the call
  int32_t size;
  int result;
  std::optional<std::string> line;  // the text it gives, when checked
  int ended = -1;            // sock_line_ended afterwards, when not -1
  int32_t buffered = -1;     // sock_buffered afterwards, when not -1
  std::string late = "";     // sent during the call, once the reader has received all before
  bool close_first = false;  // the peer closes before the call
};

struct ReadCase {
  const char* name;
  std::vector<ReadStep> steps;
};

// Reading lines, and what framing asks of the reader besides: whether the last line
// reached its line feed, and whether bytes wait that a read would not have to wait for.
TEST_F(SockIo, ReadLineSteps) {
  const std::string q1500(1500, 'q');
  const ReadCase kCases[] = {
      {"lines",
       {
           {"abc\nabc\r\n\nrest", 1024, 3, "abc"},
           {"", 1024, 4, "abc\r"},
           {"", 1024, 0, ""},  // the line feed left behind
           {"", 1024, 0, ""},  // the lone line feed
           {"", 1, 0, {}},  // no room: nothing consumed
           {" more\n", 1024, 9, "rest more"},  // one line over two receives
       }},
      // The receive buffer ends with the carriage return; the line feed comes later.
      {"carriage return at the end of an earlier receive",
       {
           {"ab\r", 16, 3, "ab\r", -1, -1, "\nnext\n"},
           {"", 16, 0, {}},
           {"", 16, 4, "next"},
       }},
      {"long line comes in pieces",
       {
           {q1500 + "\n", 1024, 1024, q1500.substr(0, 1023)},
           {"", 1024, 477, q1500.substr(1023)},
       }},
      {"full buffer at the end of the buffered bytes",
       {
           {"abcd", 5, 4, "abcd"},  // no waiting for more bytes
           {"\n", 5, 0, {}},
       }},
      {"line end and buffered bytes",
       {
           {"abc\nab\r\n" + std::string(30, 'x') + "\nyy", 64, 3, {}, 1, 37},  // abc and its line feed
           {"", 64, 3, {}, 1, 34},  // ab and the carriage return; the line feed stays
           {"", 64, 0, {}, 1, 33},  // the line feed left behind
           {"", 8, 8, {}, 0, 26},   // room ran out: the line goes on
           {"", 64, 23, {}, 1, 2},  // its rest
           {"", 3, 2, {}, 0, 0},    // the room is used up exactly at the end of the bytes
           {"", 64, 0, {}, 0, -1, "", true},  // closed: no line feed
       }},
  };
  for (const ReadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const ReadStep& step : c.steps) {
      SCOPED_TRACE(&step - c.steps.data());
      if (!step.send.empty()) peer_send(step.send);
      if (step.close_first) close_peer();
      std::thread late;
      if (!step.late.empty()) {
        late = std::thread([&] {
          EXPECT_TRUE(wait_until([&] { return unread_by_reader() == 0; }));
          peer_send(step.late);
        });
      }
      std::vector<char> line(size_t(step.size));  // just the room, so that a write past it is caught
      EXPECT_EQ(sock_read_line(io_, line.data(), step.size), step.result);
      if (late.joinable()) late.join();
      if (step.line) {
        EXPECT_EQ(std::string(line.data()), *step.line);
      }
      if (step.ended >= 0) {
        EXPECT_EQ(sock_line_ended(io_), step.ended);
      }
      if (step.buffered >= 0) {
        EXPECT_EQ(sock_buffered(io_), step.buffered);
      }
    }
  }
}
