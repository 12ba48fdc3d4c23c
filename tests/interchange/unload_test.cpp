// Unload: replaying a source log removes exactly what the loads of its URL added.
#include "../store/store_fixture.h"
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


// One statement of a generated document, as text and as the store takes it.
struct doc_statement {
  std::string subject, arc, target;
  int kind;
  term_value value() const {
    return kind == TERM_INTEGER ? int_term(std::stoi(target)) : text_term(target.c_str());
  }
};

struct generated_doc {
  std::vector<doc_statement> list;
  std::string text;
  void add(const std::string& s, const std::string& a, const std::string& t, int kind) {
    list.push_back(doc_statement{s, a, t, kind});
    text += "<" + s + "> <" + a + "> ";
    if (kind == TERM_RESOURCE) text += "<" + t + ">";
    if (kind == TERM_LITERAL) text += "\"" + t + "\"";
    if (kind == TERM_INTEGER) text += "\"" + t + "\"^^<http://www.w3.org/2001/XMLSchema#integer>";
    text += " .\n";
  }
};

// A document of n statements named by tag: subjects of its own, a hub subject with a
// target per statement, subjects and targets that every document shares, literals and
// integers of one text (one reverse key), and now and then a statement repeated.
generated_doc make_doc(const std::string& tag, int n) {
  generated_doc d;
  for (int i = 0; i < n; i++) {
    int at = i % 997 == 996 ? i / 2 : i;
    std::string arc = "http://e/p" + std::to_string(at % 4);
    std::string own = "http://e/" + tag + std::to_string(at % 1200);
    std::string shared = "http://e/s" + std::to_string(at % 300);
    switch (at % 6) {
      case 0: d.add(own, arc, "http://e/o" + std::to_string(at % 37), TERM_RESOURCE); break;
      case 1: d.add(own, arc, std::to_string(at % 29), TERM_LITERAL); break;
      case 2: d.add(own, arc, std::to_string(at % 29), TERM_INTEGER); break;
      case 3: d.add("http://e/hub", arc, "http://e/" + tag + "h" + std::to_string(at), TERM_RESOURCE);
        break;
      case 4: d.add(shared, "http://e/p0", "http://e/" + tag + "t" + std::to_string(at % 41),
                    TERM_RESOURCE);
        break;
      default: d.add(shared, "http://e/p0", "http://e/o" + std::to_string(at % 37), TERM_RESOURCE);
    }
  }
  return d;
}

// Removals of an unload and of a delete from a document, whose items lie behind a
// later load's under every shared key, leave the three files as removing their
// statements one by one in document order does, and count the same.
TEST_F(UnloadTest, RemovalsInBatchesLeaveTheFilesAsOneByOne) {
  ASSERT_EQ(open_named_database("single", 1, nullptr), 0);
  generated_doc older = make_doc("a", 12000), inserted = make_doc("c", 6000),
                newer = make_doc("b", 15000);
  std::string older_url = write_doc("older.nt", older.text);
  std::string inserted_url = write_doc("inserted.nt", inserted.text);
  std::string newer_url = write_doc("newer.nt", newer.text);
  // Writes the statements into "single" one by one, under guards of a few thousand.
  auto one_by_one = [](const generated_doc& d, int op, const char* source_id) {
    uint32_t before = assertion_count();
    for (size_t from = 0; from < d.list.size(); from += 5000) {
      database_guard guard("single", database_guard::EXCLUSIVE);
      for (size_t i = from; i < std::min(d.list.size(), from + 5000); i++) {
        const doc_statement& st = d.list[i];
        update_and_count("single", st.subject.c_str(), st.arc.c_str(), st.value(), st.kind, op,
                         source_id);
      }
      EXPECT_EQ(guard.release(), 0);
    }
    return assertion_count() - before;
  };
  auto expect_same_files = [this] {
    for (const char* file : INDEX_FILE_NAMES)
      EXPECT_TRUE(dump_index_file(db_dir("db"), file) == dump_index_file(db_dir("single"), file))
          << file;
  };
  const char* older_number = nullptr;
  const char* newer_number = nullptr;
  ASSERT_EQ(import_source("db", older_url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &older_number), 0);
  one_by_one(older, UPDATE_ASSERT, older_number);
  ASSERT_EQ(import_source("db", inserted_url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, nullptr), 0);
  one_by_one(inserted, UPDATE_ASSERT, "0");
  ASSERT_EQ(import_source("db", newer_url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &newer_number), 0);
  one_by_one(newer, UPDATE_ASSERT, newer_number);
  expect_same_files();

  uint32_t removed = unload(older_url);
  EXPECT_GT(removed, 11000u);
  EXPECT_EQ(removed, one_by_one(older, UPDATE_UNASSERT, older_number));
  expect_same_files();

  uint32_t before = assertion_count();
  ASSERT_EQ(import_source("db", inserted_url.c_str(), FORMAT_NTRIPLES, MODE_UNASSERT, nullptr), 0);
  removed = assertion_count() - before;
  EXPECT_GT(removed, 5000u);
  EXPECT_EQ(removed, one_by_one(inserted, UPDATE_UNASSERT, "0"));
  expect_same_files();

  // The arc items of subjects that both loads gave targets were made by the older
  // load; the newer one's unload removes them.
  removed = unload(newer_url);
  EXPECT_EQ(removed, one_by_one(newer, UPDATE_UNASSERT, newer_number));
  expect_same_files();
  EXPECT_TRUE(statements("db").empty());
  for (const char* file : INDEX_FILE_NAMES)
    EXPECT_TRUE(dump_index_file(db_dir("db"), file).empty()) << file;
}

// A batch write that removes its statements and then fails: the store stopped writing.
int batches_tried = 0;
int remove_then_fail(const char* db, batch_statement* items, size_t n, int op,
                     const char* source_id) {
  batches_tried++;
  update_batch(db, items, n, op, source_id);
  return ERR_FAILED;
}

// An unload whose batch cannot be written answers -4, and the batch is taken back
// whole: its removals are undone and not counted, and no later batch is tried.
TEST_F(UnloadTest, FailedBatchRemovesNothing) {
  std::string url = write_doc("a.nt", kThree);
  load(url);
  batches_tried = 0;
  write_statements = remove_then_fail;
  uint32_t before = assertion_count();
  int rc = unload_source("db", url.c_str());
  write_statements = update_batch;
  EXPECT_EQ(rc, ERR_FAILED);
  EXPECT_EQ(batches_tried, 1);
  EXPECT_EQ(assertion_count(), before);
  EXPECT_EQ(statements().size(), 3u);
  EXPECT_EQ(unload(url), 3u);
}

}  // namespace
