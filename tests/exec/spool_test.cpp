// A client that reads nothing, or hangs up, or a server that stops: no guard waits on
// a client's socket, every kept reply arrives whole, and a long join still ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "exec_fixture.h"
#include "runtime/stop.h"

namespace {

using std::chrono::seconds;

// Only to keep a broken build from hanging; the bound is loose on purpose.
constexpr seconds kFewSeconds{10};

class SpoolTest : public ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    ASSERT_EQ(open_named_database("db", 1, nullptr), 0);
    file_opens = 0;
  }
  void TearDown() override {
    spool_file_open = tmpfile;
    spool_file_limit = SPOOL_FILE_LIMIT;
    delete_where_removal = real_removal;
    clear_stop_request();
    ExecTest::TearDown();
  }

  // Statements whose rows make a reply of several megabytes: more than the spool's
  // memory and the socket's buffers together.
  static void store_wide_rows(int n) {
    const std::string padding(200, 'w');
    for (int i = 0; i < n; ++i) {
      std::string s = "urn:s" + std::to_string(i) + padding;
      ASSERT_EQ(assert_triple("db", s.c_str(), "p", text_term("urn:o"), TERM_RESOURCE), 0);
    }
  }

  // Statements with distinct subjects, arcs and targets for a join of full walks.
  static void store_plain(int n) {
    for (int i = 0; i < n; ++i) {
      std::string s = "s" + std::to_string(i), a = "a" + std::to_string(i % 7);
      ASSERT_EQ(assert_triple("db", s.c_str(), a.c_str(), int_term(i), TERM_INTEGER), 0);
    }
  }

  // A reply too large for the socket's buffers, read by this thread while another
  // answers the request.
  static std::string read_whole_reply(test_connection& c, const char* request) {
    std::thread answer([&] { handle_request(request, c.get()); });
    std::string reply = c.read_reply();
    answer.join();
    return reply;
  }

  static inline int (*const real_removal)(const char*, const char*, const char*, term_value,
                                          int) = delete_where_removal;

  // Waits until the spool has reached for its file: the socket was full.
  static bool wait_file_open() { return wait_until([] { return file_opens > 0; }); }

  // The lines of a reply.
  static long lines(const std::string& reply) { return std::count(reply.begin(), reply.end(), '\n'); }

  static inline std::atomic<int> file_opens = 0;
  static inline FILE* (*failing_open)() = nullptr;
  static FILE* counted_tmpfile() {
    ++file_opens;
    return tmpfile();
  }
};

constexpr char kWideSelect[] = "select ?s from db where (?s <p> <urn:o>)";
constexpr char kNoMatch[] =
    "select ?a from db where (?a ?b ?c) (?d ?e ?f) (?g ?h ?i) (?j ?k ?l) and ?l eq 'nomatch'";

// A client that requested a large reply and reads nothing held the shared guard
// through its blocking writes: every insert, then every select, waited for it.
TEST_F(SpoolTest, SlowReaderHoldsUpNoOne) {
  store_wide_rows(12000);
  test_connection fast(PERM_ALL);
  const std::string expected = read_whole_reply(fast, kWideSelect);
  ASSERT_TRUE(expected.ends_with("\n#0\n"));
  ASSERT_GT(expected.size(), SPOOL_MEMORY_SIZE + (1u << 20));

  spool_file_open = counted_tmpfile;
  test_connection slow(PERM_ALL);
  std::thread reader([&] { handle_request(kWideSelect, slow.get()); });
  // the socket is full: the rest of the reply now waits for the client to read
  EXPECT_TRUE(wait_file_open()) << "the spool never reached for its file";
  auto others = std::async(std::launch::async, [&] {
    test_connection c(PERM_ALL);
    std::string replies = c.request("insert into db (<urn:n> <q> <urn:m>)");
    return replies + c.request("select ?o from db where (<urn:n> <q> ?o)");
  });
  EXPECT_EQ(others.wait_for(kFewSeconds), std::future_status::ready);
  EXPECT_EQ(others.get(), "#0\n?o\t\n<urn:m>\t\n#0\n");
  std::string reply = slow.read_reply();
  reader.join();
  EXPECT_EQ(file_opens, 1);
  EXPECT_EQ(reply.size(), expected.size());
  EXPECT_TRUE(reply == expected);
}

FILE* no_file() { return nullptr; }
FILE* full_disk() { return fopen("/dev/full", "w+"); }

// What the spool cannot keep ends the reply with a failure, never with #0: no file, a
// full disk, or a reply past the file's bound.
TEST_F(SpoolTest, SpoolThatCannotKeepTheReplyFails) {
  store_wide_rows(12000);
  const struct {
    FILE* (*open)();
    size_t limit;
    const char* log;
  } cases[] = {
      {no_file, SPOOL_FILE_LIMIT, "Cannot open a temporary file for a reply"},
      {full_disk, SPOOL_FILE_LIMIT, "Cannot write a reply to its temporary file"},
      {tmpfile, 65536, "Over 65536 bytes of a reply waited in its temporary file"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.log);
    failing_open = k.open;
    spool_file_limit = k.limit;
    spool_file_open = [] {
      file_opens++;
      return failing_open();
    };
    file_opens = 0;
    test_connection slow(PERM_ALL);
    // the client reads only once the spool has had to reach for its file
    std::thread answer([&] { handle_request(kWideSelect, slow.get()); });
    EXPECT_TRUE(wait_file_open()) << "the spool never reached for its file";
    std::string reply = slow.read_reply();
    answer.join();
    ASSERT_TRUE(reply.starts_with("?s\t\n<urn:s"));
    EXPECT_TRUE(reply.ends_with("\t\n#-4\n")) << reply.substr(reply.size() - 100);
    // whole rows only, each on its line, so that the status line begins one
    std::stringstream lines(reply.substr(4, reply.size() - 4 - 4));
    for (std::string row; std::getline(lines, row);)
      ASSERT_TRUE(row.starts_with("<urn:s") && row.ends_with("w>\t")) << row;
    EXPECT_NE(new_log().find(k.log), std::string::npos);
  }
}

// A join that finds nothing once ran on for hours after its client hung up, holding
// the guard; it looks at the socket and ends.
TEST_F(SpoolTest, HungUpJoinEnds) {
  store_plain(300);
  configure({"VERBOSITY_MASK=800"});
  test_connection gone(PERM_ALL);
  gone.hang_up();
  std::thread join([&] { handle_request(kNoMatch, gone.get()); });
  auto insert = std::async(std::launch::async, [] {
    test_connection c(PERM_ALL);
    return c.request("insert into db (<n> <q> <m>)");
  });
  // without the mend the join runs for hours: the test then aborts here
  ASSERT_EQ(insert.wait_for(kFewSeconds), std::future_status::ready);
  join.join();
  EXPECT_EQ(insert.get(), "#0\n");
  EXPECT_NE(new_log().find("Client closed the connection!\n"), std::string::npos);
}

// A client that has sent its last request and only reads is no hang-up.
TEST_F(SpoolTest, HalfClosedClientGetsItsWholeReply) {
  store_plain(300);
  const struct {
    const char* request;
    long lines;  // a row for each statement, the status line, and any header
  } cases[] = {
      {"select ?a ?c from db where (?a ?b ?c) output variable-list", 300 + 1},
      {"select ?a ?c from db where (?a ?b ?c)", 300 + 2},
  };
  for (const auto& [request, lines_expected] : cases) {
    SCOPED_TRACE(request);
    test_connection reading(PERM_ALL);
    const std::string expected = reading.request(request);
    ASSERT_TRUE(expected.ends_with("\t\n#0\n"));
    EXPECT_EQ(lines(expected), lines_expected);
    test_connection half(PERM_ALL);
    half.half_close();
    EXPECT_EQ(half.request(request), expected);
  }
}

// The same join on a client that stays: the server's stop ends it, with a failure.
TEST_F(SpoolTest, StopEndsAJoin) {
  store_plain(300);
  configure({"VERBOSITY_MASK=C00"});  // the echo of a parsed request
  test_connection c(PERM_ALL);
  auto done = std::async(std::launch::async, [&] { return c.request(kNoMatch); });
  // parsed: the join runs now
  EXPECT_TRUE(wait_until([&] { return read_file(log_path()).find(std::string("Query> ") + kNoMatch) != std::string::npos; }));
  request_stop();
  ASSERT_EQ(done.wait_for(kFewSeconds), std::future_status::ready);
  EXPECT_EQ(done.get(), "?a\t\n#-4\n");
}

// What a delete-where does once it has removed 100 statements: the client hangs up,
// or the server is asked to stop.
int (*const default_removal)(const char*, const char*, const char*, term_value, int) =
    delete_where_removal;
test_connection* leaving;
int removals;
int leave_at_the_100th(const char* db, const char* subject, const char* arc, term_value target,
                       int kind) {
  if (++removals == 100) {
    if (leaving)
      leaving->hang_up();
    else
      request_stop();
  }
  return default_removal(db, subject, arc, target, kind);
}

// A delete-where abandoned part-way, by its client's hang-up or by the server's stop,
// once kept the thousands of removals it had made by then; it now keeps none.
TEST_F(SpoolTest, AbandonedDeleteWhereRemovesNothing) {
  store_plain(3 * int(JOIN_CHECK_INTERVAL));
  test_connection reader(PERM_ALL);
  const std::string before = reader.request("select ?s ?o from db where (?s ?p ?o)");
  const struct {
    const char* name;
    const char* request;
    bool hang_up;
  } cases[] = {
      {"hang-up", "delete from db where (?s ?p ?o)", true},
      {"hang-up with rows", "delete from db where (?s ?p ?o) output tab-delimited", true},
      {"stop", "delete from db where (?s ?p ?o)", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test_connection c(PERM_ALL);
    leaving = k.hang_up ? &c : nullptr;
    removals = 0;
    delete_where_removal = leave_at_the_100th;
    std::string reply = c.request(k.request);
    delete_where_removal = real_removal;
    clear_stop_request();
    EXPECT_GE(removals, 100);
    EXPECT_LT(removals, 3 * int(JOIN_CHECK_INTERVAL));
    if (!k.hang_up) {
      EXPECT_EQ(reply, "#-4\n");
    }
    EXPECT_EQ(reader.request("select ?s ?o from db where (?s ?p ?o)"), before);
  }
}

// A delete-where that ends before its next look at the socket, whose client's hang-up
// only a failed send of its rows told, once kept its removals.
TEST_F(SpoolTest, DeleteWhereWhoseRowsFindTheClientGoneRemovesNothing) {
  store_wide_rows(int(JOIN_CHECK_INTERVAL) / 2);
  test_connection reader(PERM_ALL);
  const std::string before = read_whole_reply(reader, kWideSelect);
  test_connection c(PERM_ALL);
  leaving = &c;
  removals = 0;
  delete_where_removal = leave_at_the_100th;
  c.request("delete from db where (?s <p> <urn:o>) output tab-delimited");
  delete_where_removal = real_removal;
  EXPECT_GE(removals, 100);
  const std::string after = read_whole_reply(reader, kWideSelect);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after == before);
}

// A delete-where whose rows the spool could not keep once answered #-4 and kept its
// removals.
TEST_F(SpoolTest, DeleteWhereWhoseRowsCannotBeKeptRemovesNothing) {
  store_wide_rows(12000);
  test_connection reader(PERM_ALL);
  const std::string before = read_whole_reply(reader, kWideSelect);
  spool_file_limit = 65536;
  spool_file_open = counted_tmpfile;
  test_connection slow(PERM_ALL);
  std::thread answer([&] {
    handle_request("delete from db where (?s <p> <urn:o>) output tab-delimited", slow.get());
  });
  EXPECT_TRUE(wait_file_open()) << "the spool never reached for its file";
  std::string reply = slow.read_reply();
  answer.join();
  ASSERT_TRUE(reply.starts_with("?s\t\n<urn:s"));
  EXPECT_TRUE(reply.ends_with("\t\n#-4\n")) << reply.substr(reply.size() - 100);
  const std::string after = read_whole_reply(reader, kWideSelect);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after == before);
}

}  // namespace
