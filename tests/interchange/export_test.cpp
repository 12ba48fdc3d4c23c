// Export: the exact bytes of each layout, blank-node labels, failures, round trip.
#include <regex>

#include "fixture.h"
#include "runtime/spool.h"

namespace {

// Runs the exporter on small databases and compares the written file byte for byte with the
// expected text. The base class gives a test a fresh data directory and an open database "db". A
// test stores statements, exports them to the path in out_, usually through export_to(), and reads
// the file back. The order of lines and the labels of blank nodes come from the walk over the
// store, not from the order of the calls that stored the statements, so the expected texts follow
// that walk.
class ExportTest : public InterchangeTest {
 protected:
  void SetUp() override {
    // This comes first because it makes the temporary directory and sets dir_, on which out_ is
    // built.
    InterchangeTest::SetUp();
    // Only the path is set here. No file exists there until a test or an export makes one, and the
    // failure tests count on that.
    out_ = dir_ + "/out";
  }

  // A small database with blank nodes, an integer and a literal that needs escapes.
  static void fill(const char* db) {
    // A failed ASSERT leaves only fill(), not the test that called it. The test is marked as
    // failed but goes on.
    ASSERT_EQ(assert_triple(db, "http://e/s", "http://e/p", text_term("http://e/o"), TERM_RESOURCE), 0);
    ASSERT_EQ(assert_triple(db, "http://e/s", "http://e/p", int_term(-5), TERM_INTEGER), 0);
    // Quote, backslash, tab and newline tell the layouts apart: N-Triples and Turtle escape all
    // four, while CSV doubles the quotes and writes the other three as they are.
    ASSERT_EQ(assert_triple(db, "http://e/s", "http://e/q", text_term("say \"hi\" \\ \t\n."),
                            TERM_LITERAL), 0);
    // A blank node is stored as a resource whose text begins with "_:". This one points to the
    // subject of the next statement, so one node is met both as a target and as a subject.
    ASSERT_EQ(assert_triple(db, "_:u-x", "http://e/p", text_term("_:u-y"), TERM_RESOURCE), 0);
    ASSERT_EQ(assert_triple(db, "_:u-y", "http://e/p", text_term("plain"), TERM_LITERAL), 0);
  }

  int export_to(const char* db, int format, int raw, uint32_t* exported = nullptr) {
    uint32_t before = assertion_count();
    int rc = export_database(db, ("file://" + out_).c_str(), format, raw);
    if (exported) *exported = assertion_count() - before;
    return rc;
  }

  std::string out_;
};

struct LayoutCase {
  int format;
  int raw;
  const char* bytes;
};

const LayoutCase kLayouts[] = {
    {FORMAT_NTRIPLES, 0,
     "_:a <http://e/p> _:b .\n"
     "_:b <http://e/p> \"plain\" .\n"
     "<http://e/s> <http://e/p> \"-5\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"
     "<http://e/s> <http://e/p> <http://e/o> .\n"
     "<http://e/s> <http://e/q> \"say \\\"hi\\\" \\\\ \\t\\n.\" .\n"},
    {FORMAT_NTRIPLES, 1,
     "<BNu-x> <http://e/p> <BNu-y> .\n"
     "<BNu-y> <http://e/p> \"plain\" .\n"
     "<http://e/s> <http://e/p> \"-5\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"
     "<http://e/s> <http://e/p> <http://e/o> .\n"
     "<http://e/s> <http://e/q> \"say \\\"hi\\\" \\\\ \\t\\n.\" .\n"},
    {FORMAT_TURTLE, 0,
     "_:a <http://e/p> _:b .\n"
     "_:b <http://e/p> \"plain\" .\n"
     "<http://e/s> <http://e/p> -5, <http://e/o> ;\n"
     "\t<http://e/q> \"say \\\"hi\\\" \\\\ \\t\\n.\" .\n"},
    {FORMAT_TURTLE, 1,
     "<BNu-x> <http://e/p> <BNu-y> .\n"
     "<BNu-y> <http://e/p> \"plain\" .\n"
     "<http://e/s> <http://e/p> -5, <http://e/o> ;\n"
     "\t<http://e/q> \"say \\\"hi\\\" \\\\ \\t\\n.\" .\n"},
    {FORMAT_CSV, 0,
     "BLANKNODE,a,,URI,\"http://e/p\",,BLANKNODE,b,\n"
     "BLANKNODE,b,,URI,\"http://e/p\",,LITERAL,\"plain\",\n"
     "URI,\"http://e/s\",,URI,\"http://e/p\",,INTEGER,-5,\n"
     "URI,\"http://e/s\",,URI,\"http://e/p\",,URI,\"http://e/o\",\n"
     "URI,\"http://e/s\",,URI,\"http://e/q\",,LITERAL,\"say \"\"hi\"\" \\ \t\n.\",\n"},
    {FORMAT_CSV, 1,
     "BLANKNODE,\"_:u-x\",,URI,\"http://e/p\",,BLANKNODE,\"_:u-y\",\n"
     "BLANKNODE,\"_:u-y\",,URI,\"http://e/p\",,LITERAL,\"plain\",\n"
     "URI,\"http://e/s\",,URI,\"http://e/p\",,INTEGER,-5,\n"
     "URI,\"http://e/s\",,URI,\"http://e/p\",,URI,\"http://e/o\",\n"
     "URI,\"http://e/s\",,URI,\"http://e/q\",,LITERAL,\"say \"\"hi\"\" \\ \t\n.\",\n"},
};

TEST_F(ExportTest, LayoutBytes) {
  // One database serves all the cases, and they write to the same file in turn. The exact
  // comparison therefore also shows that a shorter export leaves no tail of a longer one, and that
  // labels start again at a.
  fill("db");
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " raw " << c.raw);
    uint32_t exported = 0;
    EXPECT_EQ(export_to("db", c.format, c.raw, &exported), 0);
    EXPECT_EQ(exported, 5u);
    EXPECT_EQ(read_file(out_), c.bytes);
  }
}

TEST_F(ExportTest, EmptyDatabaseGivesEmptyFile) {
  for (int format : {FORMAT_NTRIPLES, FORMAT_TURTLE, FORMAT_CSV}) {
    SCOPED_TRACE(format);
    // Old content makes the check strict: an export without statements must still empty the file,
    // not just leave it alone.
    std::ofstream(out_) << "old";
    // Starting at 1 means that a 0 below can only have come from export_to().
    uint32_t exported = 1;
    EXPECT_EQ(export_to("db", format, 0, &exported), 0);
    EXPECT_EQ(exported, 0u);
    EXPECT_EQ(read_file(out_), "");
  }
}

TEST_F(ExportTest, BlankLabelsPastTwentySix) {
  for (int i = 0; i < 28; i++) {
    char subject[8];
    // Two digits keep the names equal in length, so their byte order is their numeric order and
    // _:n00 is met first. Five characters and the final null fit the eight bytes.
    snprintf(subject, sizeof subject, "_:n%02d", i);
    ASSERT_EQ(assert_triple("db", subject, "http://e/p", int_term(i), TERM_INTEGER), 0);
  }
  // A node met again, later in the walk, keeps its label.
  ASSERT_EQ(assert_triple("db", "http://z", "http://e/p", text_term("_:n00"), TERM_RESOURCE), 0);
  ASSERT_EQ(export_to("db", FORMAT_TURTLE, 0), 0);
  std::string text = read_file(out_);
  std::vector<std::string> labels;
  // Takes the text up to the first space of each line. This gives subjects because no subject here
  // has more than one statement, so Turtle writes no continuation lines. The loop relies on a
  // newline at the end of the last line: the position then equals the size and the loop stops.
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    labels.push_back(text.substr(at, text.find(' ', at) - at));
  }
  ASSERT_EQ(labels.size(), 29u);
  EXPECT_EQ(labels[0], "_:a");
  EXPECT_EQ(labels[1], "_:b");
  EXPECT_EQ(labels[25], "_:z");
  // After 26 single letters the labels grow to two, and the first letter changes fastest: index 26
  // is aa and index 27 is ba, not ab.
  EXPECT_EQ(labels[26], "_:aa");
  EXPECT_EQ(labels[27], "_:ba");
  EXPECT_NE(text.find("<http://z> <http://e/p> _:a .\n"), std::string::npos);
}

// The raw form drops the stored "_:", and only as much of it as there is.
TEST_F(ExportTest, RawBlankNodeShorterThanItsPrefix) {
  ASSERT_EQ(assert_triple("db", "_", "http://e/p", text_term("1"), TERM_LITERAL), 0);
  ASSERT_EQ(assert_triple("db", "_:", "http://e/p", text_term("2"), TERM_LITERAL), 0);
  ASSERT_EQ(export_to("db", FORMAT_NTRIPLES, 1), 0);
  // Both subjects shrink to a bare BN, so the literals tell the lines apart. The walk gives "_:"
  // before "_", although "_" was stored first and is the shorter string.
  EXPECT_EQ(read_file(out_), "<BN> <http://e/p> \"2\" .\n<BN> <http://e/p> \"1\" .\n");
}

TEST_F(ExportTest, TurtleRepeatsAStatementStoredTwice) {
  ASSERT_EQ(assert_triple("db", "http://e/s", "http://e/p", text_term("http://e/o"), TERM_RESOURCE), 0);
  ASSERT_EQ(export_to("db", FORMAT_TURTLE, 0), 0);
  EXPECT_EQ(read_file(out_), "<http://e/s> <http://e/p> <http://e/o> .\n");
  // The source id "7" makes this a second copy beside the one stored without a source. INDEX_DONE
  // confirms that it was really added and not taken for a duplicate.
  ASSERT_EQ(update_triple_indexes("db", "http://e/s", "http://e/p", text_term("http://e/o"),
                                  TERM_RESOURCE, UPDATE_ASSERT, "7"),
            INDEX_DONE);
  uint32_t exported = 0;
  ASSERT_EQ(export_to("db", FORMAT_TURTLE, 0, &exported), 0);
  EXPECT_EQ(exported, 2u);
  // Both copies are walked and counted, and as they share subject and arc, Turtle lists the same
  // target twice.
  EXPECT_EQ(read_file(out_), "<http://e/s> <http://e/p> <http://e/o>, <http://e/o> .\n");
}

TEST_F(ExportTest, TargetsAndFormatsThatFail) {
  fill("db");
  struct Case {
    const char* what;
    std::string url;
    int format;
    int rc;
  };
  const Case cases[] = {
      {"rdf/xml", "file://" + out_, FORMAT_RDF_XML, ERR_UNRECOGNIZED_FORMAT},
      {"rss", "file://" + out_, FORMAT_RSS, ERR_UNRECOGNIZED_FORMAT},
      {"unused code", "file://" + out_, 2, ERR_UNRECOGNIZED_FORMAT},
      {"not a file URL", "http://e/out.nt", FORMAT_NTRIPLES, ERR_FAILED},
      {"bare path", out_, FORMAT_NTRIPLES, ERR_FAILED},
      {"missing directory", "file://" + dir_ + "/none/out.nt", FORMAT_NTRIPLES, ERR_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(export_database("db", c.url.c_str(), c.format, 0), c.rc);
    // A refused export must not even create the file. The check has to run before the successful
    // export below, which makes it.
    EXPECT_FALSE(exists(out_));
  }
  // The scheme is matched without regard to case. Success with the same path also shows that the
  // target itself was not why the cases above failed.
  EXPECT_EQ(export_database("db", ("FILE://" + out_).c_str(), FORMAT_NTRIPLES, 0), 0);
  std::string text = read_file(out_);
  // The newline inside the literal is written as an escape, so N-Triples has exactly one line per
  // statement.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

// A mistyped database name or a target inside the store leaves every file as it was.
TEST_F(ExportTest, ExistingFilesAreNotDestroyed) {
  fill("db");
  const char* number = nullptr;
  std::string url = write_doc("a.nt", "<http://e/s> <http://e/p> \"a\" .\n");
  // Passing number makes this a load with a source log, 1.dbfl, which is one of the targets below.
  ASSERT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  sync_database("db");
  std::ofstream(out_) << "keep";
  // The missing database has to be noticed before the target is opened for writing, or "keep"
  // would already be gone.
  EXPECT_EQ(export_database("nodb", ("file://" + out_).c_str(), FORMAT_NTRIPLES, 0), ERR_NO_DATABASE);
  EXPECT_EQ(read_file(out_), "keep");

  std::filesystem::create_symlink(db_dir() + "/arcindex.db", dir_ + "/link");
  // The store's directory is reached directly, through "..", and through a symbolic link. The name
  // 2.dbfl has no file yet, and a new file there is refused as well.
  const std::string targets[] = {
      db_dir() + "/findex.db", db_dir() + "/1.dbfl", db_dir() + "/../db/rindex.db",
      dir_ + "/link",          db_dir() + "/2.dbfl",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    bool existed = exists(target);
    std::string before = existed ? read_file(target) : "";
    EXPECT_EQ(export_database("db", ("file://" + target).c_str(), FORMAT_CSV, 0), ERR_FAILED);
    EXPECT_EQ(exists(target), existed);
    if (existed) {
      EXPECT_EQ(read_file(target), before);
    }
  }
  // Five statements from fill() and one from the import.
  EXPECT_EQ(statements().size(), 6u);
}

TEST_F(ExportTest, WriteFailureIsReported) {
  fill("db");
  // On Linux /dev/full opens normally and fails on writing for lack of space. With so little text
  // a buffered writer may meet the error only when it flushes or closes, so that result must reach
  // the return code too.
  EXPECT_EQ(export_database("db", "file:///dev/full", FORMAT_NTRIPLES, 0), ERR_FAILED);
}

// An export larger than the spool's memory whose temporary file cannot be made fails,
// counts nothing and leaves the target as it was: the target gets a whole export or
// none of what the spool lost.
TEST_F(ExportTest, SpoolThatCannotKeepTheExportFails) {
  const std::string text(4000, 'x');
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(assert_triple("db", ("http://e/s" + std::to_string(i)).c_str(), "http://e/p",
                            text_term(text.c_str()), TERM_LITERAL), 0);
  std::ofstream(out_) << "keep\n";
  spool_file_open = [] { return static_cast<FILE*>(nullptr); };
  uint32_t exported = 1;
  EXPECT_EQ(export_to("db", FORMAT_NTRIPLES, 0, &exported), ERR_FAILED);
  spool_file_open = tmpfile;
  EXPECT_EQ(exported, 0u);
  EXPECT_EQ(read_file(out_), "keep\n");
  // With its file the spool hands on memory and file in order, every line whole.
  EXPECT_EQ(export_to("db", FORMAT_NTRIPLES, 0, &exported), 0);
  EXPECT_EQ(exported, 300u);
  std::vector<std::string> lines;
  std::stringstream written(read_file(out_));
  for (std::string line; std::getline(written, line);) lines.push_back(line + "\n");
  std::vector<std::string> expected;
  for (int i = 0; i < 300; i++)
    expected.push_back("<http://e/s" + std::to_string(i) + "> <http://e/p> \"" + text + "\" .\n");
  EXPECT_EQ(sorted(lines), sorted(expected));
}

// Export as N-Triples, load that into a new database, export again: the same
// statements, up to the labels of blank nodes (which follow the order of the walk).
TEST_F(ExportTest, RoundTrip) {
  const char* number = nullptr;
  ASSERT_EQ(import_source("db", fixture_url("blanks.nt").c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  ASSERT_EQ(statements().size(), 93u);
  std::string first_out = dir_ + "/first.nt";
  ASSERT_EQ(export_database("db", ("file://" + first_out).c_str(), FORMAT_NTRIPLES, 0), 0);

  ASSERT_EQ(open_named_database("copy", 1, nullptr), 0);
  ASSERT_EQ(import_source("copy", ("file://" + first_out).c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  std::string second_out = dir_ + "/second.nt";
  ASSERT_EQ(export_database("copy", ("file://" + second_out).c_str(), FORMAT_NTRIPLES, 0), 0);

  // Masks the labels first and sorts afterwards, since new labels also change the order of lines.
  // The import names a node by the document's URL and its label, so in the copy a node labelled aa
  // sorts before one labelled b, though b was given out first.
  auto masked_lines = [](const std::string& text) {
    std::string masked = std::regex_replace(text, std::regex("_:[a-z]+"), "_:?");
    std::vector<std::string> lines;
    std::stringstream in(masked);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return sorted(lines);
  };
  std::string first = read_file(first_out);
  EXPECT_EQ(masked_lines(read_file(second_out)), masked_lines(first));
  EXPECT_EQ(statements("copy").size(), 93u);
  EXPECT_NE(first.find("\"-29\"^^<http://www.w3.org/2001/XMLSchema#integer>"), std::string::npos);
  // The integers came back as integers, the escapes as the same texts.
  std::vector<std::string> copy = statements("copy");
  // statements() puts literals in quotes and integers without, so an integer that came back as
  // text would end in '-29' and not match.
  EXPECT_EQ(std::count_if(copy.begin(), copy.end(),
                          [](const std::string& s) { return s.ends_with(" http://e/i -29"); }),
            1);
  EXPECT_NE(std::find(copy.begin(), copy.end(),
                      "http://e/root http://e/text 'a \"quote\" \\ and\ttab\nline'"),
            copy.end());
}

// A target that resolves to one of the server's own files is refused and left alone,
// however it is written; so is a dangling link into a database directory, which would
// make a file there. A dangling link elsewhere is followed like any target.
TEST_F(ExportTest, ServerFilesAreRefused) {
  fill("db");
  // Relative USERS and IP_RANGES name files in the data directory, relative
  // CONFIG_FILE and LOG_FILE files in the directory the server started in.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const char* file : {"data/users", "ranges", "velmo.conf", "velmo.log"})
    std::ofstream(dir_ + "/" + file) << "keep\n";
  config_from({"interchange_test", "--DIR=" + dir_ + "/data", "--VERBOSITY_MASK=200", "--USERS=users",
               "--IP_RANGES=" + dir_ + "/ranges", "--CONFIG_FILE=velmo.conf", "--LOG_FILE=velmo.log"});
  ASSERT_EQ(open_named_database("db", 0, nullptr), 0);  // back in the database directory
  std::filesystem::create_symlink(dir_ + "/data/users", dir_ + "/users-link");
  std::filesystem::create_symlink(dir_ + "/users-link", dir_ + "/link-to-link");
  std::filesystem::create_symlink(db_dir() + "/new.nt", dir_ + "/into-db");
  std::filesystem::create_hard_link(dir_ + "/data/users", dir_ + "/users-hard-link");
  std::ofstream(dir_ + "/data/velmo.lock") << "keep\n";

  const std::string refused[] = {
      dir_ + "/data/users",  db_dir() + "/../users", "data/../data/users",          dir_ + "/users-link",
      dir_ + "/link-to-link", dir_ + "/ranges",      dir_ + "/velmo.conf", dir_ + "/velmo.log",
      dir_ + "/into-db",     dir_ + "/data/" + LOG_FOLDER + "/log.0000000001",
      // by identity, and every file the environment or the server keeps beside the
      // databases, whether it exists or not
      dir_ + "/users-hard-link", dir_ + "/data/DB_CONFIG", db_dir() + "/../DB_CONFIG", dir_ + "/data/velmo.lock",
      dir_ + "/data/__db.001", dir_ + "/data/" + LOG_FOLDER + "/log.0000000099", db_dir() + "/9.dbfl",
  };
  std::string log_file = dir_ + "/data/" + LOG_FOLDER + "/log.0000000001";
  ASSERT_TRUE(exists(log_file));
  auto log_size = std::filesystem::file_size(log_file);
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    EXPECT_EQ(export_database("db", ("file:" + target).c_str(), FORMAT_NTRIPLES, 0), ERR_FAILED);
  }
  for (const char* file : {"data/users", "ranges", "velmo.conf", "data/velmo.lock"})
    EXPECT_EQ(read_file(dir_ + "/" + file), "keep\n") << file;
  for (const char* file : {"data/DB_CONFIG", "data/__db.001", "data/db/9.dbfl"})
    EXPECT_FALSE(exists(dir_ + "/" + file)) << file;
  EXPECT_TRUE(read_file(dir_ + "/velmo.log").starts_with("keep\n"));
  EXPECT_FALSE(exists(db_dir() + "/new.nt"));
  EXPECT_EQ(std::filesystem::file_size(log_file), log_size);

  std::filesystem::create_symlink(dir_ + "/elsewhere.nt", dir_ + "/dangling");
  EXPECT_EQ(export_database("db", ("file://" + dir_ + "/dangling").c_str(), FORMAT_NTRIPLES, 0), 0);
  EXPECT_EQ(statements().size(), 5u);
  std::string text = read_file(dir_ + "/elsewhere.nt");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

// A link on the target's path that changes during the walk once led the export into
// the data directory: the target, judged before the walk, was created at the open
// after it. The spool's temporary file, made when the walk outgrows its memory, is the
// moment to change the link.
TEST_F(ExportTest, LinkChangedDuringTheWalkIsJudgedAgain) {
  const std::string text(4000, 'x');
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(assert_triple("db", ("http://e/s" + std::to_string(i)).c_str(), "http://e/p",
                            text_term(text.c_str()), TERM_LITERAL), 0);
  static std::string link, data;
  link = dir_ + "/via";
  data = dir_ + "/data";
  std::filesystem::create_directory(dir_ + "/plain");
  std::filesystem::create_directory_symlink(dir_ + "/plain", link);
  spool_file_open = [] {
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(data, link);
    return tmpfile();
  };
  uint32_t before = assertion_count();
  EXPECT_EQ(export_database("db", ("file://" + link + "/DB_CONFIG").c_str(), FORMAT_NTRIPLES, 0),
            ERR_FAILED);
  spool_file_open = tmpfile;
  EXPECT_EQ(assertion_count(), before);
  EXPECT_FALSE(exists(data + "/DB_CONFIG"));
  EXPECT_FALSE(exists(dir_ + "/plain/DB_CONFIG"));
}

// Loads an RDF/XML document of the given descriptions, in the namespace e: http://e/.
void load_rdf_xml(const char* db, const std::string& path, const std::string& descriptions) {
  std::ofstream(path) << "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\""
                         " xmlns:e=\"http://e/\">\n"
                      << descriptions << "</rdf:RDF>\n";
  const char* number = nullptr;
  ASSERT_EQ(import_source(db, ("file://" + path).c_str(), FORMAT_RDF_XML, MODE_ASSERT, &number), 0);
}

// A subject holding '|' is written whole, so the N-Triples export loads back as it
// was. (Turtle forbids '|' in an IRI, so its parser takes no such export.)
TEST_F(ExportTest, BarInSubjectRoundTrips) {
  load_rdf_xml("db", dir_ + "/bar.rdf",
               "<rdf:Description rdf:about=\"http://e/a|b\"><e:p>x</e:p>"
               "<e:q rdf:resource=\"http://e/a\"/></rdf:Description>\n"
               "<rdf:Description rdf:about=\"http://e/a\"><e:p>y</e:p></rdf:Description>\n");
  const std::vector<std::string> stored = {"http://e/a http://e/p 'y'",
                                           "http://e/a|b http://e/p 'x'",
                                           "http://e/a|b http://e/q <http://e/a>"};
  ASSERT_EQ(sorted(statements()), stored);
  ASSERT_EQ(export_to("db", FORMAT_NTRIPLES, 0), 0);
  EXPECT_NE(read_file(out_).find("<http://e/a|b> <http://e/p> \"x\" .\n"), std::string::npos);
  ASSERT_EQ(open_named_database("copy", 1, nullptr), 0);
  const char* number = nullptr;
  EXPECT_EQ(import_source("copy", ("file://" + out_).c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  EXPECT_EQ(sorted(statements("copy")), stored);
}

// A forward key with two '|' once split where the reverse index held a matching item:
// the statement (a, b|p, t) of the second description confirmed the wrong split of the
// first's key a|b|p.
TEST_F(ExportTest, BarInSubjectAndTargetSplitByTheArcIndex) {
  load_rdf_xml("db", dir_ + "/bars.rdf",
               "<rdf:Description rdf:about=\"http://e/a|http://e/b\">"
               "<e:p rdf:resource=\"http://e/t\"/></rdf:Description>\n"
               "<rdf:Description rdf:about=\"http://e/a\">"
               "<e:p rdf:resource=\"http://e/t|http://e/b\"/></rdf:Description>\n");
  EXPECT_EQ(sorted(statements()), sorted({"http://e/a|http://e/b http://e/p <http://e/t>",
                                          "http://e/a http://e/p <http://e/t|http://e/b>"}));
  ASSERT_EQ(export_to("db", FORMAT_NTRIPLES, 0), 0);
  std::string text = read_file(out_);
  EXPECT_NE(text.find("<http://e/a|http://e/b> <http://e/p> <http://e/t> .\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("<http://e/a> <http://e/p> <http://e/t|http://e/b> .\n"), std::string::npos)
      << text;
}

}  // namespace
