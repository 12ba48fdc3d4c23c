// Request framing over a socket pair: what each read gives for the bytes a client sent.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/server.h"
#include "support.h"

namespace {

struct Read {
  int result;
  std::string text;  // compared only for READ_REQUEST
};

struct Case {
  const char* name;
  std::string sent;  // everything the client writes before it closes
  std::vector<Read> reads;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }
const std::string NUL(1, '\0');

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"marker after a blank", "select ?x from db </>\n", {{READ_REQUEST, "select ?x from db"}, {READ_END, ""}}},
      {"lines joined with nothing between", "select ?x  \n  from db\n</>\n",
       {{READ_REQUEST, "select ?xfrom db"}, {READ_END, ""}}},
      {"marker inside a line is text", "a </> b\nc </>\n", {{READ_REQUEST, "a </> bc"}, {READ_END, ""}}},
      {"two requests in one packet", "one</>\ntwo</>\n",
       {{READ_REQUEST, "one"}, {READ_REQUEST, "two"}, {READ_END, ""}}},
      {"empty line ends the connection", "x</>\n\ny</>\n", {{READ_REQUEST, "x"}, {READ_END, ""}}},
      {"empty line inside a request ends it unanswered", "select\n\nfrom</>\n", {{READ_END, ""}}},
      {"blank-only line is not empty", "a\n \t \nb</>\n", {{READ_REQUEST, "ab"}, {READ_END, ""}}},
      {"crlf: one request, then the end", "help</>\r\nhelp</>\r\n", {{READ_REQUEST, "help"}, {READ_END, ""}}},
      {"crlf: a request over two lines is not answered", "select\r\n</>\r\n", {{READ_END, ""}}},
      {"unended last line is lost", "x</>\ny</>", {{READ_REQUEST, "x"}, {READ_END, ""}}},
      {"over-long first line, then the next request", repeat('a', 5000) + "\nhelp</>\n",
       {{READ_TOO_LONG, ""}, {READ_REQUEST, "help"}, {READ_END, ""}}},
      {"over-long line drops the lines before it", "select\n" + repeat('b', 5000) + "</>\nnext</>\n",
       {{READ_TOO_LONG, ""}, {READ_REQUEST, "next"}, {READ_END, ""}}},
      {"line of 4095 characters fits", repeat('c', 4092) + "</>\n",
       {{READ_REQUEST, repeat('c', 4092)}, {READ_END, ""}}},
      {"line of 4096 characters does not", repeat('c', 4093) + "</>\nok</>\n",
       {{READ_TOO_LONG, ""}, {READ_REQUEST, "ok"}, {READ_END, ""}}},
      // Kept lines that fill the buffer exactly leave no room: the request is answered as
      // too long rather than ending the connection, whether or not the line feed of the
      // filling line was in the reader's buffer (the 95 characters end its first 4096
      // bytes exactly; the 94 do not).
      {"kept lines fill the buffer", repeat('d', 4000) + "\n" + repeat('e', 95) + "\nf</>\nok</>\n",
       {{READ_TOO_LONG, ""}, {READ_REQUEST, "f"}, {READ_REQUEST, "ok"}, {READ_END, ""}}},
      {"kept lines fill the buffer, line feed buffered",
       repeat('d', 4001) + "\n" + repeat('e', 94) + "\nf</>\nok</>\n",
       {{READ_TOO_LONG, ""}, {READ_REQUEST, "f"}, {READ_REQUEST, "ok"}, {READ_END, ""}}},
      // A marker line that fills the rest of the buffer and ends the reader's first 4096
      // bytes exactly: its line feed comes in the next receive and belongs to it; text
      // after the marker makes the line too long.
      {"marker line fills the buffer, line feed not yet received",
       repeat('g', 1000) + "\n" + repeat('h', 3092) + "</>\nok</>\n",
       {{READ_REQUEST, repeat('g', 1000) + repeat('h', 3092)}, {READ_REQUEST, "ok"}, {READ_END, ""}}},
      {"line that fills the buffer goes on after a marker",
       repeat('g', 1000) + "\n" + repeat('h', 3092) + "</>i</>\nok</>\n",
       {{READ_TOO_LONG, ""}, {READ_REQUEST, "ok"}, {READ_END, ""}}},
      // A NUL byte neither hides the marker nor the line's end; the text stops at it.
      {"NUL before the marker", "login a s3cr" + NUL + "et extra </>\nhelp</>\n",
       {{READ_REQUEST, "login a s3cr"}, {READ_REQUEST, "help"}, {READ_END, ""}}},
      {"NUL line with the marker", NUL + "</>\nhelp</>\n", {{READ_REQUEST, ""}, {READ_REQUEST, "help"}, {READ_END, ""}}},
      {"NUL among blanks is no blank", " a " + NUL + " \n</>\n", {{READ_REQUEST, "a "}, {READ_END, ""}}},
  };
  return kCases;
}

class SocketPair {
 public:
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    conn_.sock = fds_[0];
    conn_.io = sock_io_new(fds_[0], 1024, 1024);
  }
  ~SocketPair() {
    sock_io_free(conn_.io);
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fds_[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += size_t(n);
    }
  }
  // Whether the reader has received every byte sent so far.
  bool drained() const {
    int waiting = -1;
    return ioctl(fds_[0], FIONREAD, &waiting) == 0 && waiting == 0;
  }
  void close_peer() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  void send_and_close(const std::string& bytes) {
    send(bytes);
    close_peer();
  }
  connection* conn() { return &conn_; }

 private:
  int fds_[2] = {-1, -1};
  connection conn_{};
};

// Each read_request in turn gives the result, and for a request the text, of reads.
void expect_reads(connection* conn, const std::vector<Read>& reads) {
  char buffer[REQUEST_BUFFER_SIZE];
  for (size_t i = 0; i < reads.size(); i++) {
    SCOPED_TRACE(i);
    int rc = read_request(conn, buffer, REQUEST_BUFFER_SIZE);
    ASSERT_EQ(rc, reads[i].result);
    if (rc == READ_REQUEST) {
      EXPECT_EQ(std::string(buffer), reads[i].text);
    }
  }
}

TEST(ReadRequest, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    pair.send_and_close(c.sent);
    expect_reads(pair.conn(), c.reads);
  }
}

// Each chunk sent once the reader has received the one before, so that its receives
// end where the chunks do: however an over-long line is cut, it gets one READ_TOO_LONG
// and nothing of it runs.
TEST(ReadRequest, ChunkedLines) {
  struct Chunked {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Read> reads;
  };
  const std::string smuggled = "insert into db (<http://ex/smuggled> <http://ex/p> 'yes') </>\n";
  const std::string full_cr = repeat('q', 4091) + "</>\r";
  const std::vector<Read> full_cr_reads = {{READ_REQUEST, repeat('q', 4091)}, {READ_REQUEST, "help"}, {READ_END, ""}};
  const Chunked kCases[] = {
      {"over-long line in receive-sized chunks",
       {repeat('x', 1024), repeat('x', 1024), repeat('x', 1024), repeat('x', 1024), repeat('x', 1022),
        smuggled, "ok</>\n"},
       {{READ_TOO_LONG, ""}, {READ_REQUEST, "ok"}, {READ_END, ""}}},
      {"drained rest ends at a receive's end", {repeat('y', 5000), repeat('y', 1023), "</>\nok</>\n"},
       {{READ_TOO_LONG, ""}, {READ_REQUEST, "ok"}, {READ_END, ""}}},
      {"marker line fills the buffer, its line feed comes later", {repeat('c', 4092) + "</>", "\nok</>\n"},
       {{READ_REQUEST, repeat('c', 4092)}, {READ_REQUEST, "ok"}, {READ_END, ""}}},
      {"line that fills the buffer goes on in the next receive", {repeat('c', 4092) + "</>", smuggled},
       {{READ_TOO_LONG, ""}, {READ_END, ""}}},
      {"kept lines fill the buffer, the next line comes later", {repeat('d', 4000) + "\n", repeat('e', 95), smuggled},
       {{READ_TOO_LONG, ""}, {READ_END, ""}}},
      // A carriage return at the fill point takes its line feed along, however the bytes
      // arrive: the request after it is read, the connection does not end.
      {"carriage return at the fill point, all at once", {full_cr + "\nhelp </>\n"}, full_cr_reads},
      {"carriage return at the fill point, line feed later", {full_cr, "\nhelp </>\n"}, full_cr_reads},
      {"carriage return at the fill point comes later", {full_cr.substr(0, 4094), "\r\nhelp </>\n"},
       full_cr_reads},
  };
  for (const Chunked& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    std::thread sender([&] {
      for (const std::string& chunk : c.chunks) {
        pair.send(chunk);
        EXPECT_TRUE(wait_until([&] { return pair.drained(); })) << "the reader stopped receiving";
      }
      pair.close_peer();
    });
    expect_reads(pair.conn(), c.reads);
    sender.join();
  }
}

TEST(ReadRequest, ReceiveErrorIsNegative) {
  SocketPair pair;
  pair.conn()->io->sock = -1;
  char buffer[REQUEST_BUFFER_SIZE];
  EXPECT_LT(read_request(pair.conn(), buffer, REQUEST_BUFFER_SIZE), 0);
}

}  // namespace
