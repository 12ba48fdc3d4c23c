// Unload: replaying a source log removes exactly what the loads of its URL added.
#include "fixture.h"
#include "interchange/batch.h"

namespace {

const char* kThree =
    "<http://e/s> <http://e/p> <http://e/o> .\n"
    "<http://e/s> <http://e/q> \"-5\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"
    "_:b <http://e/q> \"x\" .\n";

class UnloadTest : public InterchangeTest {
 protected:
  void load(const std::string& url) {
    const char* number = nullptr;
    ASSERT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  }
  uint32_t unload(const std::string& url) {
    uint32_t before = assertion_count();
    EXPECT_EQ(unload_source("db", url.c_str()), 0);
    return assertion_count() - before;
  }
  static std::string upper(std::string text) {
    for (char& c : text) c = ascii_upper(c);
    return text;
  }
};

TEST_F(UnloadTest, RemovesWhatTheLoadAdded) {
  std::string url = write_doc("a.nt", kThree);
  load(url);
  std::string log = read_file(db_dir() + "/1.dbfl");
  ASSERT_EQ(statements().size(), 3u);
  EXPECT_EQ(unload(upper(url)), 3u);  // the URL matches ignoring case
  EXPECT_TRUE(statements().empty());
  EXPECT_EQ(read_file(db_dir() + "/1.dbfl"), log);  // the log stays as it was
  EXPECT_EQ(unload(url), 0u);
}

TEST_F(UnloadTest, LoadUnloadLoadListsTwiceAndRemovesOnce) {
  std::string url = write_doc("a.nt", kThree);
  load(url);
  EXPECT_EQ(unload(url), 3u);
  load(url);
  std::string log = read_file(db_dir() + "/1.dbfl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7);
  EXPECT_EQ(unload(url), 3u);
  EXPECT_TRUE(statements().empty());
}

TEST_F(UnloadTest, OtherCopiesOfAStatementStay) {
  std::string url = write_doc("a.nt", kThree);
  std::string other = write_doc("b.nt", "<http://e/s> <http://e/p> <http://e/o> .\n");
  ASSERT_EQ(assert_triple("db", "http://e/s", "http://e/q", int_term(-5), TERM_INTEGER), 0);
  load(url);
  load(other);
  EXPECT_EQ(statements().size(), 5u);
  EXPECT_EQ(unload(url), 3u);
  EXPECT_EQ(sorted(statements()),
            sorted({"http://e/s http://e/p <http://e/o>", "http://e/s http://e/q -5"}));
}

TEST_F(UnloadTest, NothingToReplay) {
  std::string url = write_doc("a.nt", kThree);
  load(url);
  uint32_t before = assertion_count();
  EXPECT_EQ(unload_source("nodb", url.c_str()), 0);
  EXPECT_EQ(unload_source("db", "file:///never/loaded.nt"), 0);
  EXPECT_EQ(assertion_count() - before, 0u);
  EXPECT_EQ(statements().size(), 3u);
  EXPECT_FALSE(exists(db_dir("nodb")));
}

// Lines are read whole: a statement whose log line is longer than any fixed window
// is removed like any other.
TEST_F(UnloadTest, LongLinesAreReadWhole) {
  const std::string prefix = "http://e/p\thttp://e/s\t'";  // the log line around the literal
  std::string document;
  for (size_t line_length : {4094u, 4095u, 4096u, 4097u, 12000u}) {
    size_t literal = line_length - prefix.size() - 2;  // closing quote and line feed
    document += "<http://e/s> <http://e/p> \"" + std::string(literal, 'x') + "\" .\n";
  }
  std::string url = write_doc("long.nt", document);
  load(url);
  std::string log = read_file(db_dir() + "/1.dbfl");
  ASSERT_EQ(log.size(), url.size() + 1 + 4094 + 4095 + 4096 + 4097 + 12000);
  EXPECT_EQ(unload(url), 5u);
  EXPECT_TRUE(statements().empty());
}

// A last line without its line feed still names its statement whole.
TEST_F(UnloadTest, LastLineWithoutLineFeed) {
  std::string url = write_doc("a.nt", kThree);
  load(url);
  std::string path = db_dir() + "/1.dbfl";
  std::string log = read_file(path);
  std::filesystem::resize_file(path, log.size() - 1);
  EXPECT_EQ(unload(url), 3u);
  EXPECT_TRUE(statements().empty());
}

// Lines that are not whole statements are passed over, never read as other statements.
TEST_F(UnloadTest, MalformedLinesAreSkipped) {
  std::string url = write_doc("a.nt",
                              "<http://e/s> <http://e/p> \"a\" .\n"
                              "<http://e/s> <http://e/p> \"\" .\n"
                              "<http://e/s> <http://e/p> <http://a> .\n"
                              "<http://e/s> <http://e/p> \"0\"^^<http://www.w3.org/2001/"
                              "XMLSchema#integer> .\n"
                              "<http://e/s> <http://e/p> \"2147483647\"^^<http://www.w3.org/"
                              "2001/XMLSchema#integer> .\n");
  load(url);
  std::string path = db_dir() + "/1.dbfl";
  std::string log = read_file(path);
  // Keep the header only, then write broken forms of the same statements.
  std::string header = log.substr(0, log.find('\n') + 1);
  std::ofstream(path, std::ios::binary) << header
                                        << "no tabs\n"
                                        << "http://e/p\tno second tab\n"
                                        << "http://e/p\thttp://e/s\t\n"
                                        << "http://e/p\thttp://e/s\t'\n"
                                        << "http://e/p\thttp://e/s\t'a\n"
                                        << "http://e/p\thttp://e/s\t<\n"
                                        << "http://e/p\thttp://e/s\t<http://a\n"
                                        << "http://e/p\thttp://e/s\t-\n"
                                        << "http://e/p\thttp://e/s\t21474836470\n"
                                        << "http://e/p\thttp://e/s\t2147483647x\n"
                                        << "\n"
                                        << "http://e/p\thttp://e/s\t''\n";
  log_to_file("700");
  EXPECT_EQ(unload(url), 1u);  // only the last, whole line
  // Eight lines begin a statement (two tabs); the three others continue the line
  // before them, except the first.
  EXPECT_NE(read_log().find("9 statements of the source log of " + url +
                            " could not be read and were not removed\n"),
            std::string::npos)
      << read_log();
  EXPECT_EQ(sorted(statements()),
            sorted({"http://e/s http://e/p 'a'", "http://e/s http://e/p <http://a>",
                    "http://e/s http://e/p 0", "http://e/s http://e/p 2147483647"}));
}

// A literal holding k line feeds spreads over k + 1 log lines; no part is a statement,
// and the log, at the default mask, counts the statements that stay, not the lines.
TEST_F(UnloadTest, LiteralWithLineFeedStays) {
  std::string url = write_doc("a.nt",
                              "<http://e/s> <http://e/p> \"one\\ntwo\" .\n"
                              "<http://e/s> <http://e/p> \"one\" .\n"
                              "<http://e/s> <http://e/q> \"a\\nb\\nc\" .\n");
  load(url);
  log_to_file("700");
  EXPECT_EQ(unload(url), 1u);
  EXPECT_NE(read_log().find("2 statements of the source log of " + url +
                            " could not be read and were not removed\n"),
            std::string::npos)
      << read_log();
  EXPECT_EQ(sorted(statements()),
            sorted({"http://e/s http://e/p 'one\ntwo'", "http://e/s http://e/q 'a\nb\nc'"}));
}

// The replay runs newest line first; what it removes and counts is what a replay in
// log order removes: a statement the log lists twice (load, unload, load) goes once,
// and the copies stored under source id 0 or by another load stay. More statements
// than one batch, sharing one arc and one target, so the lists are long; statements
// with a line feed, which stay, leave their subjects in the arc's list between the
// ones removed.
TEST_F(UnloadTest, ReplayRemovesWhatTheLogListsOnce) {
  std::string document, twice;
  for (int i = 0; i < 10000; i++) {
    std::string subject = "<http://e/s" + std::to_string(i) + ">";
    document += subject + " <http://e/p> <http://e/o> .\n";
    if (i % 1000 == 0) twice += subject + " <http://e/p> <http://e/o> .\n";
    if (i % 1000 == 1) document += subject + " <http://e/p> \"line\\nfeed\" .\n";
  }
  std::string url = write_doc("many.nt", document);
  std::string other = write_doc("other.nt", twice);
  for (int i = 0; i < 10000; i += 500)
    ASSERT_EQ(assert_triple("db", ("http://e/s" + std::to_string(i)).c_str(), "http://e/p",
                            text_term("http://e/o"), TERM_RESOURCE), 0);
  load(url);
  EXPECT_EQ(unload(url), 10000u);
  load(url);
  load(other);
  std::string log = read_file(db_dir() + "/1.dbfl");
  // The line-feed statements, two lines each, stayed stored, so only the first load logs them.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + (10000 + 2 * 10) + 10000);
  EXPECT_EQ(unload(url), 10000u);
  // 20 copies under source id 0, 10 under the other load, 10 with a line feed.
  std::vector<std::string> left = statements();
  EXPECT_EQ(left.size(), 40u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "http://e/s1000 http://e/p <http://e/o>"), 2);
  // The arc's list holds exactly the subjects that still have the arc.
  std::vector<std::string> listed, expected;
  result_set* rs = nullptr;
  ASSERT_EQ(get_arc_sources("db", "http://e/p", &rs), 0);
  while (result_next(rs) == 0) listed.push_back(std::string(result_text(rs)));
  result_close(rs);
  for (int i = 0; i < 10000; i++)
    if (i % 500 == 0 || i % 1000 == 1) expected.push_back("http://e/s" + std::to_string(i));
  EXPECT_EQ(sorted(listed), sorted(expected));
  EXPECT_EQ(unload(other), 10u);
  EXPECT_EQ(statements().size(), 30u);
}


// Removals that fail from the second on: the store stopped writing.
int removals_tried = 0;
int fail_from_second(const char* db, const char* s, const char* a, term_value t, int kind, int op,
                     const char* source_id, removal_run* run) {
  if (++removals_tried >= 2) return ERR_FAILED;
  return update_and_count(db, s, a, t, kind, op, source_id, run);
}

// An unload whose batch cannot be written answers -4, and the batch is taken back
// whole: its first removal is undone and not counted, and no later line is tried.
TEST_F(UnloadTest, FailedBatchRemovesNothing) {
  std::string url = write_doc("a.nt", kThree);
  load(url);
  removals_tried = 0;
  write_statement = fail_from_second;
  uint32_t before = assertion_count();
  int rc = unload_source("db", url.c_str());
  write_statement = update_and_count;
  EXPECT_EQ(rc, ERR_FAILED);
  EXPECT_EQ(removals_tried, 2);
  EXPECT_EQ(assertion_count(), before);
  EXPECT_EQ(statements().size(), 3u);
  EXPECT_EQ(unload(url), 3u);
}

}  // namespace
