// Buffered socket reader and writer over a socket pair.
#include "runtime/sock_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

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

TEST_F(SockIo, ReadLines) {
  peer_send("abc\nabc\r\n\nrest");
  char line[1024];
  EXPECT_EQ(sock_read_line(io_, line, 1024), 3);
  EXPECT_STREQ(line, "abc");
  EXPECT_EQ(sock_read_line(io_, line, 1024), 4);
  EXPECT_STREQ(line, "abc\r");
  EXPECT_EQ(sock_read_line(io_, line, 1024), 0);  // the line feed left behind
  EXPECT_STREQ(line, "");
  EXPECT_EQ(sock_read_line(io_, line, 1024), 0);  // the lone line feed
  EXPECT_EQ(sock_read_line(io_, line, 1), 0);     // no room: nothing consumed
  peer_send(" more\n");
  EXPECT_EQ(sock_read_line(io_, line, 1024), 9);  // one line over two receives
  EXPECT_STREQ(line, "rest more");
}

TEST_F(SockIo, CarriageReturnAtTheEndOfAnEarlierReceive) {
  peer_send("ab\r");
  char line[16];
  // The receive buffer ends with the carriage return; the line feed comes later.
  std::thread late([this] { usleep(20000); peer_send("\nnext\n"); });
  EXPECT_EQ(sock_read_line(io_, line, 16), 3);
  EXPECT_STREQ(line, "ab\r");
  late.join();
  EXPECT_EQ(sock_read_line(io_, line, 16), 0);
  EXPECT_EQ(sock_read_line(io_, line, 16), 4);
  EXPECT_STREQ(line, "next");
}

TEST_F(SockIo, LongLineComesInPieces) {
  std::string text(1500, 'q');
  peer_send(text + "\n");
  char line[1024];
  EXPECT_EQ(sock_read_line(io_, line, 1024), 1024);
  EXPECT_EQ(std::string(line), text.substr(0, 1023));
  EXPECT_EQ(sock_read_line(io_, line, 1024), 477);
  EXPECT_EQ(std::string(line), text.substr(1023));
}

TEST_F(SockIo, FullBufferAtTheEndOfTheBufferedBytes) {
  peer_send("abcd");
  char line[5];
  EXPECT_EQ(sock_read_line(io_, line, 5), 4);  // no waiting for more bytes
  EXPECT_STREQ(line, "abcd");
  peer_send("\n");
  EXPECT_EQ(sock_read_line(io_, line, 5), 0);
}

TEST_F(SockIo, PeerClosedMidLine) {
  peer_send("abc");
  close_peer();
  char line[64];
  EXPECT_EQ(sock_read_line(io_, line, 64), 0);
  EXPECT_EQ(io_->read_fill, 0);
}

// What framing asks of the reader: whether the last line reached its line feed, and
// whether bytes wait that a read would not have to wait for.
TEST_F(SockIo, LineEndAndBufferedBytes) {
  peer_send("abc\nab\r\n" + std::string(30, 'x') + "\nyy");
  char line[64];
  char small[8];
  struct Step {
    char* buffer;
    int32_t size;
    int result;
    int ended;
    int32_t buffered;  // afterwards
  };
  const Step kSteps[] = {
      {line, 64, 3, 1, 37},    // abc and its line feed
      {line, 64, 3, 1, 34},    // ab and the carriage return; the line feed stays
      {line, 64, 0, 1, 33},    // the line feed left behind
      {small, 8, 8, 0, 26},    // room ran out: the line goes on
      {line, 64, 23, 1, 2},    // its rest
      {small, 3, 2, 0, 0},     // the room is used up exactly at the end of the bytes
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(&s - kSteps);
    EXPECT_EQ(sock_read_line(io_, s.buffer, s.size), s.result);
    EXPECT_EQ(sock_line_ended(io_), s.ended);
    EXPECT_EQ(sock_buffered(io_), s.buffered);
  }
  close_peer();
  EXPECT_EQ(sock_read_line(io_, line, 64), 0);  // closed: no line feed
  EXPECT_EQ(sock_line_ended(io_), 0);
}
