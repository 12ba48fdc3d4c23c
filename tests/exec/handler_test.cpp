// The request handler and the executor: help, status lines, rights, create and drop,
// literal inserts and deletes, the counted operations, login and the log lines.
#include <climits>
#include <regex>

#include "access/access_internal.h"
#include "exec_fixture.h"

namespace {

// Sends request text through handle_request over a socketpair and compares the exact reply bytes,
// and where a reply is not proof enough, the data directory or the log. Tests on ExecTest start
// with an empty data directory, so a database exists only once a test has created it. Connections
// made in one test share those databases and differ in their rights. The steps given to
// expect_replies run in order, and later ones rely on what earlier ones stored or removed.
// LoginTest adds a user table and swaps the pause after a failed login for a counter.
constexpr uint32_t kAll = PERM_ALL;

// A null and an empty message both leave out the colon, and a message that brings its own colon
// yields two. The longest case is 13 characters of "#-2147483648:", 255 of message and the line
// feed, 269 in all, which STATUS_LINE_SIZE must be able to hold.
TEST(StatusLine, Table) {
  const std::string long_message(300, 'm');
  const struct {
    int rc;
    const char* message;
    std::string line;
  } cases[] = {
      {-4, ":Database already exists.", "#-4::Database already exists.\n"},
      {-4, "", "#-4\n"},
      {-7, nullptr, "#-7\n"},
      {0, "3", "#0:3\n"},
      {0, nullptr, "#0\n"},
      {12, "", "#0\n"},  // a positive result is success
      {12, "x", "#0:x\n"},
      {INT_MIN, nullptr, "#-2147483648\n"},
      {INT_MIN, long_message.c_str(), "#-2147483648:" + std::string(255, 'm') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    char line[STATUS_LINE_SIZE];
    // The string is built from the returned length and not from a terminator, so a wrong length
    // fails the comparison too.
    int length = format_status_line(line, c.rc, c.message);
    EXPECT_EQ(std::string(line, static_cast<size_t>(length)), c.line);
  }
}

TEST_F(ExecTest, HelpIsTwoLinesAndTheExactWordOnly) {
  test_connection c(PERM_CONNECT);
  std::string help = c.request("help");
  // A shorter reply would make size() - 4 wrap around and substr throw, so the test stops here
  // instead.
  ASSERT_GE(help.size(), 4u);
  EXPECT_EQ(help.substr(help.size() - 4), "\n#0\n");
  std::vector<std::string> lines;
  std::stringstream in(help);
  // getline yields no empty line after the final line feed, so the three lines are two of help
  // text and the status line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // A client takes a line starting with '#' for the status line, so help text must not begin with
  // one.
  EXPECT_NE(lines[0][0], '#');
  EXPECT_NE(lines[1][0], '#');
  EXPECT_EQ(new_log(), "");
  // A capital, a trailing word or a leading blank each make it an unknown command, answered with
  // the same -1 as a nonsense word.
  expect_replies(
      c, {{"Help", "#-1\n"}, {"help me", "#-1\n"}, {" help", "#-1\n"}, {"frobnicate db", "#-1\n"}});
}

// Drop answers success yet leaves the database in place, which is why the third create fails just
// as the second did.
TEST_F(ExecTest, CreateTwiceDropKeepsIt) {
  test_connection c(kAll);
  expect_replies(c, {
                        {"create database db", "#0\n"},
                        {"create database db", "#-4::Database already exists.\n"},
                        {"drop database db", "#0\n"},
                        {"create database db", "#-4::Database already exists.\n"},
                        {"create database ../up", "#-10\n"},
                        {"create database", "#-2\n"},
                    });
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/db"));
}

// Each operation's mask: lacking any one of its bits gives -7 with no header line and
// no effect; holding just the mask gets past the check.
TEST_F(ExecTest, RightsMaskOfEveryOperation) {
  test_connection admin(kAll);
  ASSERT_EQ(admin.request("create database db"), "#0\n");
  std::string doc = write_doc("one.nt", "<urn:a> <urn:b> <urn:c> .\n");
  std::string out = "file://" + dir_ + "/out.nt";
  // The rows run in this order against one database, and each request is really carried out once
  // by the connection that holds its mask.
  const struct {
    std::string request;
    uint32_t mask;
  } cases[] = {
      {"select ?x from db where (?x <urn:b> <urn:c>)", PERM_READ_DB},
      {"delete from db where (?x <urn:b> <urn:c>)", PERM_READ_DB | PERM_WRITE_DB},
      {"load ntriples <" + doc + "> into db", PERM_WRITE_DB | PERM_READ_URL},
      {"insert into db from ntriples <" + doc + ">", PERM_WRITE_DB | PERM_READ_URL},
      {"delete from db from ntriples <" + doc + ">", PERM_WRITE_DB | PERM_READ_URL},
      {"unload file <" + doc + "> from db", PERM_WRITE_DB | PERM_READ_URL},
      {"export db to ntriples <" + out + ">", PERM_READ_DB | PERM_WRITE_URL},
      {"create database other", PERM_ADMIN},
      {"insert into db (<urn:a> <urn:b> <urn:d>)", PERM_WRITE_DB},
      {"delete from db (<urn:a> <urn:b> <urn:d>)", PERM_WRITE_DB},
      {"enter namespace xmlns:ex urn:ex:", 0},
      {"leave namespace xmlns:ex", 0},
      {"login nobody nothing", 0},
      {"drop database db", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Walks all 32 bit positions; shifting the top bit out leaves 0 and ends the loop. A mask with
    // two bits gives two refused requests, and a mask of 0 gives none, so those rows check only
    // the last expectation.
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
      if (!(c.mask & bit)) continue;
      // Every other right stays set, so a refusal can come only from the missing bit.
      test_connection lacking(kAll & ~bit);
      // The exact comparison also shows that a refused select sent no header line before its
      // status.
      EXPECT_EQ(lacking.request(c.request), "#-7\n");
    }
    test_connection holding(c.mask | PERM_CONNECT);
    // Success is not required: the request may still fail for another reason, as long as it is not
    // refused for its rights.
    EXPECT_NE(holding.request(c.request), "#-7\n");
  }
}

TEST_F(ExecTest, RefusedOperationChangesNothing) {
  test_connection admin(kAll);
  test_connection reader(PERM_CONNECT | PERM_READ_DB);
  expect_replies(admin, {{"create database db", "#0\n"}});
  // The select by the same reader returns its header and no rows, which shows that the refused
  // insert stored nothing.
  expect_replies(reader, {
                             {"insert into db (<urn:a> <urn:b> <urn:c>)", "#-7\n"},
                             {"create database other", "#-7\n"},
                             {"select ?x from db where (?x <urn:b> <urn:c>)", "?x\t\n#0\n"},
                         });
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/other"));
}

// Literal triples are performed last-written first; the first failure decides the
// reply, and then none of them stays stored.
TEST_F(ExecTest, InsertReportsTheFirstFailureAndStoresNone) {
  test_connection c(kAll);
  const std::string too_long = "<urn:" + std::string(17000, 'x') + ">";
  expect_replies(
      c, {
             {"create database db", "#0\n"},
             {"insert into db (<urn:s> <urn:p> 'one') (<urn:s> <urn:p> 'two')", "#0\n"},
             // items of one key come newest first: 'one' was stored last
             {"select ?o from db where (<urn:s> <urn:p> ?o)", "?o\t\n\"one\"\t\n\"two\"\t\n#0\n"},
             {"insert into db (<urn:s> <urn:q> 'ok') (" + too_long + " <urn:q> 'x')", "#-4\n"},
             {"insert into db (" + too_long + " <urn:q> 'x') (<urn:s> <urn:r> 'ok')", "#-4\n"},
             // a failed insert stores none of its statements
             {"select ?p from db where (<urn:s> ?p 'ok')", "?p\t\n#0\n"},
             {"delete from db (<urn:s> <urn:p> 'one') (<urn:s> <urn:q> 'ok')", "#0\n"},
             {"select ?o from db where (<urn:s> <urn:p> ?o)", "?o\t\n\"two\"\t\n#0\n"},
             {"insert into db", "#0\n"},
             {"insert into nodb (<urn:s> <urn:p> 'one')", "#-5\n"},
         });
}

// A triple with a variable names no statement: the whole request is refused before
// anything is written, so no variable name is ever stored as a resource.
TEST_F(ExecTest, TriplesWithVariablesAreRefused) {
  test_connection c(kAll);
  // A variable is tried in each of the three positions. The mixed insert must not leave <urn:a>
  // behind and the mixed delete must not take <urn:s> away, so the select finds <urn:s> alone. The
  // last select would show a row if ?x had been stored as the resource <x>.
  expect_replies(c, {
                        {"create database db", "#0\n"},
                        {"insert into db (<urn:s> <urn:p> <urn:o>)", "#0\n"},
                        {"insert into db (<urn:a> <urn:p> <urn:o>) (?x <urn:p> <urn:o>)", "#-4\n"},
                        {"insert into db (<urn:a> ?p <urn:o>)", "#-4\n"},
                        {"insert into db (<urn:a> <urn:p> ?o)", "#-4\n"},
                        {"delete from db (<urn:s> <urn:p> <urn:o>) (<urn:s> <urn:p> ?o)", "#-4\n"},
                        {"select ?s from db where (?s <urn:p> <urn:o>)", "?s\t\n<urn:s>\t\n#0\n"},
                        {"select ?o from db where (<x> <urn:p> ?o)", "?o\t\n#0\n"},
                    });
}

TEST_F(ExecTest, CountedOperations) {
  // Under this mask the number of added statements is written to the log, where the test reads it.
  // configure also marks the current end of the log, so new_log returns only what follows.
  configure({"VERBOSITY_MASK=600"});
  test_connection c(kAll);
  std::string doc = write_doc("two.nt", "<urn:a> <urn:b> <urn:c> .\n<urn:a> <urn:b> \"d\" .\n");
  std::string out = "file://" + dir_ + "/out.nt";
  expect_replies(c, {{"create database db", "#0\n"}, {"create database db2", "#0\n"}});

  // A successful load replies with the number of its source log and not with a count. The number
  // is therefore taken as found, and the second load must repeat it while its logged count falls
  // from 2 to 0, both statements being stored already.
  std::string load = "load ntriples <" + doc + "> into db";
  std::string first = c.request(load);
  EXPECT_TRUE(std::regex_match(first, std::regex("#0:[0-9]+\n"))) << first;
  EXPECT_NE(new_log().find("\n2 Assertions added\n"), std::string::npos);
  EXPECT_EQ(c.request(load), first);  // the same source log for the same URL
  EXPECT_NE(new_log().find("\n0 Assertions added\n"), std::string::npos);

  // The count appears twice, once bare and once as the start of the text. The unload empties db of
  // the two statements; db2 then gains two, gains none from the same document again, and loses
  // two.
  expect_replies(c,
                 {
                     {"export db to ntriples <" + out + ">", "#0:2:2 Assertions exported\n"},
                     {"unload file <" + doc + "> from db", "#0:2:2 Assertions removed\n"},
                     {"insert into db2 from ntriples <" + doc + ">", "#0:2:2 Assertions added\n"},
                     {"insert into db2 from ntriples <" + doc + ">", "#0:0:0 Assertions added\n"},
                     {"delete from db2 from ntriples <" + doc + ">", "#0:2:2 Assertions removed\n"},
                     // failures keep their count message
                     {"load ntriples <" + doc + "> into nodb", "#-5:0:0 Assertions added\n"},
                     {"export db to rss <" + out + ">", "#-9:0:0 Assertions exported\n"},
                     {"export db to ntriples <file:///nonexistent/dir/out.nt>",
                      "#-4:0:0 Assertions exported\n"},
                 });
  // The refused rss export named this same file, so its still having content shows that the
  // refusal did not empty it.
  EXPECT_EQ(read_file(dir_ + "/out.nt").size() > 0, true);
}

// Without a URL nothing below is called: the reply is a syntax error with the count.
TEST_F(ExecTest, CountedOperationsWithoutUrl) {
  test_connection c(kAll);
  // The closing select finds the one stored statement, so neither the delete nor the unload
  // without a URL removed anything.
  expect_replies(c, {
                        {"create database db", "#0\n"},
                        {"insert into db (<urn:a> <urn:b> <urn:c>)", "#0\n"},
                        {"load ntriples into db", "#-2:0:0 Assertions added\n"},
                        {"insert into db from ntriples", "#-2:0:0 Assertions added\n"},
                        {"delete from db from ntriples", "#-2:0:0 Assertions removed\n"},
                        {"unload file from db", "#-2:0:0 Assertions removed\n"},
                        {"export db to ntriples", "#-2:0:0 Assertions exported\n"},
                        {"select ?o from db where (<urn:a> <urn:b> ?o)", "?o\t\n<urn:c>\t\n#0\n"},
                    });
}

// Parse failures reach the client with the parser's code and message, and nothing runs.
TEST_F(ExecTest, ParseFailuresAndMissingDatabase) {
  test_connection c(kAll);
  // The codes tell the failures apart: -8 for selecting a variable the pattern lacks, -3 for a
  // where with no pattern, -9 for an unknown format. A missing database is noticed only when the
  // request runs, so a tabular select has already sent its header, while variable-list output has
  // none to send.
  expect_replies(c, {
                        {"selectx ?x from db where (?x <a> <b>)", "#-2:0;7:Missing select!\n"},
                        {"select ?y from db where (?x <a> <b>)", "#-8\n"},
                        {"delete from db where", "#-3\n"},
                        {"load ntriples <file:///x> into", "#-2\n"},
                        {"load xml <file:///x> into db", "#-9\n"},
                        // the header goes out before the join finds no database
                        {"select ?x from nodb where (?x <a> <b>)", "?x\t\n#-5\n"},
                        {"select ?x from nodb where (?x <a> <b>) output variable-list", "#-5\n"},
                        {"delete from nodb (<a> <b> <c>)", "#-5\n"},
                        {"export nodb to ntriples <file:///tmp/x.nt>",
                         "#-5:0:0 Assertions exported\n"},
                    });
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/nodb"));
}

class LoginTest : public ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    after_failed_login = [] { ++pauses; };
    pauses = 0;
    before_login = [](std::chrono::milliseconds wait) { waits.push_back(wait.count()); };
    waits.clear();
    login_clock = [] { return now; };
    std::string users = dir_ + "/users";
    std::string ranges = dir_ + "/ranges";
    std::ofstream(users) << "alice:read_db:secret\nadmin:all:SplitPw9\n";
    std::ofstream(ranges) << "127.0.0.1:connect read_db write_db\n";
    configure({"USERS=" + users, "IP_RANGES=" + ranges, "VERBOSITY_MASK=1C00"});
    ASSERT_EQ(access_init(), 0);
    new_log();  // the loader's own lines name the user
  }
  void TearDown() override {
    access_deinit();
    after_failed_login = real_pause;
    before_login = real_wait;
    login_clock = std::chrono::steady_clock::now;
    ExecTest::TearDown();
  }
  static inline int pauses = 0;
  static inline std::vector<int64_t> waits;  // in milliseconds, of the logins that waited
  static inline std::chrono::steady_clock::time_point now{};
  void (*const real_pause)() = after_failed_login;
  void (*const real_wait)(std::chrono::milliseconds) = before_login;
};

// A failed login is logged with the user and the address, never the password, and
// pauses the connection; a good one does neither.
TEST_F(LoginTest, LoginChangesRightsAndNeverLogsThePassword) {
  test_connection c(PERM_CONNECT);
  expect_replies(c, {
                        {"login alice wrong", "#-4::Invalid user/password pair.\n"},
                        {"select ?x from db where (?x <urn:b> <urn:c>)", "#-7\n"},
                    });
  EXPECT_EQ(pauses, 1);
  expect_replies(c, {{"login alice secret", "#0\n"}});
  EXPECT_EQ(pauses, 1);
  // A login replaces the rights instead of adding to them: the connect right held before is gone.
  EXPECT_EQ(c.rights().rights, uint32_t{PERM_READ_DB});
  // A failed login after a good one leaves the granted rights as they were.
  expect_replies(c, {{"login alice wrong", "#-4::Invalid user/password pair.\n"}});
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(c.rights().rights, uint32_t{PERM_READ_DB});
  std::string log = new_log();
  EXPECT_NE(log.find("Query> login\n"), std::string::npos);
  EXPECT_NE(log.find("Optype = 10\nDB=(null)\n"), std::string::npos);
  // a socketpair has no network address
  const std::string failed = "Failed login for user alice from (unknown)\n";
  size_t first = log.find(failed);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from one past the first match finds the line of the second failed login.
  EXPECT_NE(log.find(failed, first + 1), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("wrong"), std::string::npos);
}

// No mask logs a password: not one typed alone, not one the framing joined to the
// name, not one that follows a known name. A failed login names only a known user.
TEST_F(LoginTest, NoMaskLogsAPassword) {
  const struct {
    const char* request;
    const char* failure;  // the log line of the failed login, or nullptr
  } logins[] = {
      {"login SecretAsUser1", "Failed login for an unknown user from (unknown)\n"},
      {"login adminSplitPw9", "Failed login for an unknown user from (unknown)\n"},
      {"login \"Secret Quoted2\"", "Failed login for an unknown user from (unknown)\n"},
      {"login SecretWord3 SecretWord4", "Failed login for an unknown user from (unknown)\n"},
      {"login admin SplitPw9x", "Failed login for user admin from (unknown)\n"},
      {"login admin", "Failed login for user admin from (unknown)\n"},
      {"login SecretA SecretB SecretC", nullptr},
      {"logni admin SplitPw9", nullptr},
      {"login admin SplitPw9", nullptr},
  };
  for (const char* mask : {"700", "800", "C00", "1000", "1800", "1C00", "FFFFFF00"}) {
    configure({std::string("VERBOSITY_MASK=") + mask});
    bool warnings = strtoul(mask, nullptr, 16) & LOG_WARNING;
    for (const auto& login : logins) {
      SCOPED_TRACE(std::string(mask) + ": " + login.request);
      test_connection c(PERM_CONNECT);
      c.request(login.request);
      std::string log = new_log();
      EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
      EXPECT_EQ(log.find("SplitPw9"), std::string::npos) << log;
      if (login.failure && warnings) {
        EXPECT_NE(log.find(login.failure), std::string::npos) << log;
      }
    }
  }
}

// Guesses on new connections once took no time at all: failed logins are counted per
// address, and past a few each login from that address waits, longer each time up to
// a bound. Other addresses do not wait, and a quiet minute clears the count.
TEST_F(LoginTest, FailedLoginsSlowTheirAddress) {
  auto attempt = [](uint32_t ip, const char* request) {
    test_connection c(PERM_CONNECT);
    c.rights().ip = ip;
    return c.request(request);
  };
  const uint32_t guesser = 0x0A000005, other = 0x0A000006;
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(attempt(guesser, "login alice guess"), "#-4::Invalid user/password pair.\n");
  EXPECT_EQ(waits, (std::vector<int64_t>{250, 500, 1000, 2000, 4000, 4000}));
  waits.clear();
  EXPECT_EQ(attempt(other, "login alice secret"), "#0\n");
  EXPECT_EQ(attempt(other, "login alice guess"), "#-4::Invalid user/password pair.\n");
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(attempt(guesser, "login alice secret"), "#0\n");  // a good guess waits as well
  EXPECT_EQ(waits, (std::vector<int64_t>{4000}));
  waits.clear();
  now += LOGIN_FAILURE_WINDOW + std::chrono::seconds(1);
  EXPECT_EQ(attempt(guesser, "login alice guess"), "#-4::Invalid user/password pair.\n");
  EXPECT_EQ(attempt(guesser, "login alice secret"), "#0\n");
  EXPECT_TRUE(waits.empty());
}

// The pause comes once the client has the answer to its failed login, and before the
// request is done with, so that the connection reads its next request only after it.
TEST_F(LoginTest, RequestAfterFailedLoginWaits) {
  static test_connection* paused;
  static std::string answered_before_pause;
  test_connection c(PERM_CONNECT);
  paused = &c;
  answered_before_pause.clear();
  after_failed_login = [] {
    ++pauses;
    answered_before_pause = paused->peek();
  };
  expect_replies(c, {{"login alice wrong", "#-4::Invalid user/password pair.\n"}});
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(answered_before_pause, "#-4::Invalid user/password pair.\n");
  expect_replies(c, {{"help me", "#-1\n"}});
  EXPECT_EQ(pauses, 1);
}

// A mistyped command keyword is echoed as its first word alone, so that the rest of
// a mistyped login never reaches the log.
TEST_F(LoginTest, EchoOfAnUnknownCommandIsItsFirstWord) {
  // Leading blanks are skipped and a tab ends the word, but a comma belongs to it. The two login
  // rows show that a known keyword is cut in the same way, and that capitals are echoed in lower
  // case.
  const struct {
    const char* request;
    const char* echo;
  } cases[] = {
      {"logni eve hunter2", "Query> logni\n"},
      {",login eve hunter2", "Query> ,login\n"},
      {"  lgin\teve hunter2", "Query> lgin\n"},
      {"login eve hunter2 extra", "Query> login\n"},
      {"LOGIN eve hunter2", "Query> login\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    test_connection c(PERM_CONNECT);
    c.request(k.request);
    // Reading only the new part of the log keeps the rows apart; two of them expect the same echo,
    // and the first could otherwise satisfy the second.
    std::string log = new_log();
    EXPECT_NE(log.find(k.echo), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  }
}

// The echo needs 0x400 and one of 0x800, 0x1000; the dump only one of the latter.
TEST_F(ExecTest, EchoAndDumpFollowTheMask) {
  // No database is created here, yet the dump is still expected, because it depends on the parsed
  // request and not on its result.
  const std::string request = "select ?x ?n from db where (?x <urn:p> 5) (?x <urn:q> ?n)";
  const std::string echo = "Query> " + request + "\n";
  const std::string dump =
      "Optype = 1\nDB=db\nLiterals:\n1) source=x, arc=urn:p, target=5\n"
      "2) source=x, arc=urn:q, target=n\nVariables:\n1) name=?x\n2) name=?n\n";
  const struct {
    const char* mask;
    bool echo;
    bool dump;
  } cases[] = {{"700", false, false},
               {"1800", false, true},
               {"1C00", true, true},
               {"C00", true, true},
               {"400", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    configure({std::string("VERBOSITY_MASK=") + c.mask});
    test_connection conn(kAll);
    conn.request(request);
    std::string log = new_log();
    EXPECT_EQ(log.find(echo) != std::string::npos, c.echo) << log;
    EXPECT_EQ(log.find(dump) != std::string::npos, c.dump) << log;
  }
}

}  // namespace
