// Import through Raptor: statement mapping, blank-node names, source logs and failures.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

#include "fixture.h"
#include "interchange/batch.h"

// Raptor's N-Triples parser keeps one reference to each datatype URI it meets, so
// releasing the world leaves those URIs behind: one per distinct datatype, not per
// statement or import.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:raptor_new_uri_from_counted_string\n";
}

namespace {

// While it lives no new file can be opened: the limit on descriptors is the lowest
// free one.
class NoNewFiles {
 public:
  NoNewFiles() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = open("/dev/null", O_RDONLY);
    close(lowest);
    rlimit limit = saved_;
    limit.rlim_cur = rlim_t(lowest);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~NoNewFiles() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

constexpr const char* kLi = "http://www.w3.org/1999/02/22-rdf-syntax-ns#li";

// Replaces each "{B}" by the blank-node prefix of url.
std::vector<std::string> expand(const std::vector<std::string>& lines, const std::string& url) {
  std::vector<std::string> out;
  for (std::string line : lines) {
    for (size_t at; (at = line.find("{B}")) != std::string::npos;) {
      line.replace(at, 3, "_:" + url + "-");
    }
    out.push_back(line);
  }
  return out;
}

struct MappingCase {
  const char* name;
  int format;
  const char* document;  // nullptr: the fixture file of that name
  std::vector<std::string> stored;  // {url} stands for the document's URL
};

const MappingCase kMappingCases[] = {
    {"plain.nt", FORMAT_NTRIPLES,
     "<http://e/s> <http://e/p> <http://e/o> .\n"
     "<http://e/s> <http://e/p> \"lit\" .\n"
     "_:b1 <http://e/p> _:b2 .\n",
     {"{B}b1 http://e/p <{B}b2>", "http://e/s http://e/p 'lit'",
      "http://e/s http://e/p <http://e/o>"}},
    // URIs written by a raw export get their blank-node form back; only "BN" counts.
    {"bn.nt", FORMAT_NTRIPLES,
     "<BNfile:///d-1> <http://e/p> <BNfile:///d-x> .\n"
     "<bnfile:///d-1> <http://e/p> <http://e/BN> .\n",
     {"_:file:///d-1 http://e/p <_:file:///d-x>", "bnfile:///d-1 http://e/p <http://e/BN>"}},
    {"members.nt", FORMAT_NTRIPLES,
     "<http://e/s> <http://www.w3.org/1999/02/22-rdf-syntax-ns#_1> \"a\" .\n"
     "<http://e/s> <http://www.w3.org/1999/02/22-rdf-syntax-ns#_12> \"b\" .\n"
     "<http://e/s> <http://e/_1> \"c\" .\n"
     "<http://e/s> <http://www.w3.org/1999/02/22-rdf-syntax-ns#_01> \"d\" .\n",
     {"http://e/s http://e/_1 'c'",
      "http://e/s http://www.w3.org/1999/02/22-rdf-syntax-ns#_01 'd'",
      std::string("http://e/s ") + kLi + " 'b'", std::string("http://e/s ") + kLi + " 'a'"}},
    {"literals.ttl", FORMAT_TURTLE, nullptr,
     {"{B}1 http://e/q 'in'", "{B}x http://e/q <{B}2>", "http://e/s http://e/abc 0",
      "http://e/s http://e/bare 7", "http://e/s http://e/big 2147483647",
      "http://e/s http://e/dec '5'",
      "http://e/s http://e/esc 'tab\there \"q\" back\\slash'", "http://e/s http://e/i 42",
      "http://e/s http://e/lang 'hi'", "http://e/s http://e/named <{B}x>",
      "http://e/s http://e/node <{B}1>", "http://e/s http://e/small -2147483648"}},
    // rdf:nodeID keeps the document's label; containers' members all become rdf:li.
    {"sample.rdf", FORMAT_RDF_XML, nullptr,
     {"{B}1 http://e/name 'inner'", std::string("{B}2 ") + kLi + " 'seven'",
      std::string("{B}2 ") + kLi + " 'two'", std::string("{B}2 ") + kLi + " 'one'",
      "{B}2 http://www.w3.org/1999/02/22-rdf-syntax-ns#type "
      "<http://www.w3.org/1999/02/22-rdf-syntax-ns#Bag>",
      "{B}n1 http://e/name 'Bob'", "http://e/s http://e/age 42", "http://e/s http://e/anon <{B}1>",
      "http://e/s http://e/knows <{B}n1>", "http://e/s http://e/label 'hello'",
      "http://e/s http://e/list <{B}2>", "http://e/s http://e/xml '<b>bold</b>'"}},
};

TEST_F(InterchangeTest, StatementMapping) {
  for (const MappingCase& c : kMappingCases) {
    SCOPED_TRACE(c.name);
    std::string db = std::string("m_") + c.name;
    db[db.find('.')] = '_';
    ASSERT_EQ(open_named_database(db.c_str(), 1, nullptr), 0);
    std::string url = c.document ? write_doc(c.name, c.document) : fixture_url(c.name);
    uint32_t before = assertion_count();
    EXPECT_EQ(import_source(db.c_str(), url.c_str(), c.format, MODE_ASSERT, nullptr), 0);
    EXPECT_EQ(assertion_count() - before, c.stored.size());
    EXPECT_EQ(sorted(statements(db.c_str())), sorted(expand(c.stored, url)));
  }
}

TEST_F(InterchangeTest, LoadWritesTheSourceLog) {
  std::string url = write_doc("a.nt",
                              "<http://e/s> <http://e/p> <http://e/o> .\n"
                              "<http://e/s> <http://e/q> \"-3\"^^<http://www.w3.org/2001/"
                              "XMLSchema#integer> .\n"
                              "<http://e/s> <http://e/q> \"x\" .\n"
                              "<http://e/s> <http://e/p> <http://e/o> .\n");
  const char* number = nullptr;
  uint32_t before = assertion_count();
  ASSERT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  ASSERT_NE(number, nullptr);
  EXPECT_STREQ(number, "1");
  EXPECT_EQ(assertion_count() - before, 3u);  // the repeated statement is stored once
  const std::string log = url + "\n"
                          "http://e/p\thttp://e/s\t<http://e/o>\n"
                          "http://e/q\thttp://e/s\t-3\n"
                          "http://e/q\thttp://e/s\t'x'\n";
  EXPECT_EQ(read_file(db_dir() + "/1.dbfl"), log);

  // Loading it again finds everything stored: nothing counted, nothing logged.
  before = assertion_count();
  number = nullptr;
  ASSERT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  EXPECT_STREQ(number, "1");
  EXPECT_EQ(assertion_count() - before, 0u);
  EXPECT_EQ(read_file(db_dir() + "/1.dbfl"), log);

  // Another URL gets the next log; its statement already stored under "1" is stored
  // and logged again under "2".
  std::string other = write_doc("b.nt", "<http://e/s> <http://e/p> <http://e/o> .\n");
  ASSERT_EQ(import_source("db", other.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  EXPECT_STREQ(number, "2");
  EXPECT_EQ(read_file(db_dir() + "/2.dbfl"), other + "\nhttp://e/p\thttp://e/s\t<http://e/o>\n");
  EXPECT_EQ(statements().size(), 4u);
}

// Documents larger than one batch of the writer: every statement before a syntax error
// in the middle stored and logged once, in document order, and none after it.
TEST_F(InterchangeTest, LargeDocumentsKeepTheirOrder) {
  std::string document;
  for (int i = 0; i < 20000; i++) {
    document += "<http://e/s" + std::to_string(i % 7000) + "> <http://e/p> \"" +
                std::to_string(i % 10000) + "\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n";
    if (i == 15000) document += "broken line\n";
  }
  std::string url = write_doc("large.nt", document);
  const char* number = nullptr;
  uint32_t before = assertion_count();
  EXPECT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), ERR_FAILED);
  // i % 7000 and i % 10000 repeat together only every 70000 statements: all distinct.
  EXPECT_EQ(assertion_count() - before, 15001u);
  std::string log = read_file(db_dir() + "/1.dbfl");
  std::string expected = url + "\n";
  for (int i = 0; i <= 15000; i++) {
    expected += "http://e/p\thttp://e/s" + std::to_string(i % 7000) + "\t" +
                std::to_string(i % 10000) + "\n";
  }
  EXPECT_EQ(log, expected);
  before = assertion_count();
  EXPECT_EQ(unload_source("db", url.c_str()), 0);
  EXPECT_EQ(assertion_count() - before, 15001u);
  EXPECT_TRUE(statements().empty());
}

// The items of a look-up as "kind:text", in their order.
std::vector<std::string> items_of(result_set* rs) {
  std::vector<std::string> out;
  while (result_next(rs) == 0) {
    int32_t kind = 0;
    result_type(rs, &kind);
    term_value value;
    result_value(rs, &value);
    out.push_back(std::to_string(kind) + ":" +
                  (kind == TERM_INTEGER ? std::to_string(value.integer) : std::string(result_text(rs))));
  }
  result_close(rs);
  return out;
}

// A load of many batches leaves the three files as asserting its statements one by one
// in document order would: the items of one key newest first also when they came in
// different batches, and a statement repeated in a later batch stored once.
TEST_F(InterchangeTest, LoadInBatchesLeavesTheFilesAsOneByOne) {
  ASSERT_EQ(open_named_database("single", 1, nullptr), 0);
  struct statement {
    std::string subject, arc, target;
    int kind;
  };
  std::vector<statement> list;
  std::string document;
  for (int i = 0; i < 30000; i++) {
    int at = i % 1000 == 999 ? i - 5000 : i;  // now and then one from batches before
    if (at < 0) at = i;
    statement st{"http://e/s" + std::to_string(at % 1500), "http://e/p" + std::to_string(at % 4),
                 (at % 3 ? "http://e/o" : "o") + std::to_string(at % 53),
                 at % 3 ? TERM_RESOURCE : TERM_LITERAL};
    document += "<" + st.subject + "> <" + st.arc + "> " +
                (st.kind == TERM_RESOURCE ? "<" + st.target + ">" : "\"" + st.target + "\"") +
                " .\n";
    list.push_back(st);
  }
  std::string url = write_doc("batches.nt", document);
  const char* number = nullptr;
  uint32_t before = assertion_count();
  bulk_builds = false;  // the batches through the log; BulkLoadTest compares the build
  ASSERT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  bulk_builds = true;
  uint32_t loaded = assertion_count() - before;
  before = assertion_count();
  for (const statement& st : list)
    update_and_count("single", st.subject.c_str(), st.arc.c_str(), text_term(st.target.c_str()),
                     st.kind, UPDATE_ASSERT, number);
  EXPECT_EQ(loaded, assertion_count() - before);
  EXPECT_LT(loaded, list.size());
  EXPECT_EQ(statements("db"), statements("single"));
  for (int a = 0; a < 4; a++) {
    std::string arc = "http://e/p" + std::to_string(a);
    SCOPED_TRACE(arc);
    result_set* rs = nullptr;
    ASSERT_EQ(get_arc_sources("db", arc.c_str(), &rs), 0);
    std::vector<std::string> loaded_sources = items_of(rs);
    ASSERT_EQ(get_arc_sources("single", arc.c_str(), &rs), 0);
    EXPECT_EQ(loaded_sources, items_of(rs));
    for (int o = 0; o < 53; o++) {
      for (int kind : {TERM_RESOURCE, TERM_LITERAL}) {
        std::string target = (kind == TERM_RESOURCE ? "http://e/o" : "o") + std::to_string(o);
        ASSERT_EQ(get_sources("db", kind, text_term(target.c_str()), arc.c_str(), &rs), 0);
        std::vector<std::string> subjects = items_of(rs);
        ASSERT_EQ(get_sources("single", kind, text_term(target.c_str()), arc.c_str(), &rs), 0);
        EXPECT_EQ(subjects, items_of(rs)) << target;
      }
    }
  }
}

TEST_F(InterchangeTest, InsertAndDeleteFromADocumentKeepNoLog) {
  std::string url = write_doc("a.nt",
                              "<http://e/s> <http://e/p> \"a\" .\n"
                              "<http://e/s> <http://e/p> \"b\" .\n");
  std::string loaded = write_doc("b.nt", "<http://e/s> <http://e/p> \"a\" .\n");
  const char* number = nullptr;
  ASSERT_EQ(import_source("db", loaded.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  uint32_t before = assertion_count();
  ASSERT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, nullptr), 0);
  EXPECT_EQ(assertion_count() - before, 2u);
  EXPECT_FALSE(exists(db_dir() + "/2.dbfl"));
  EXPECT_EQ(read_file(db_dir() + "/1.dbfl"), loaded + "\nhttp://e/p\thttp://e/s\t'a'\n");

  before = assertion_count();
  ASSERT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_UNASSERT, nullptr), 0);
  EXPECT_EQ(assertion_count() - before, 2u);
  // The copy that the load stored stays.
  EXPECT_EQ(statements(), std::vector<std::string>{"http://e/s http://e/p 'a'"});
}

TEST_F(InterchangeTest, FailuresAreReported) {
  const char* number = nullptr;
  std::string url = write_doc("a.nt", "<http://e/s> <http://e/p> \"a\" .\n");
  // A missing database: nothing is made, in every mode.
  EXPECT_EQ(import_source("nodb", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), ERR_NO_DATABASE);
  EXPECT_EQ(import_source("nodb", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, nullptr), ERR_NO_DATABASE);
  EXPECT_EQ(import_source("nodb", url.c_str(), FORMAT_NTRIPLES, MODE_UNASSERT, nullptr),
            ERR_NO_DATABASE);
  EXPECT_FALSE(exists(db_dir("nodb")));
  EXPECT_EQ(number, nullptr);
  // Unasserting into a source log is no command.
  EXPECT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_UNASSERT, &number), ERR_FAILED);
  EXPECT_EQ(number, nullptr);
  EXPECT_FALSE(exists(db_dir() + "/1.dbfl"));
  EXPECT_TRUE(statements().empty());
}

struct BadDocumentCase {
  const char* name;
  int format;
  const char* document;  // nullptr: the URL names no file
  std::vector<std::string> stored;  // {url} stands for the document's URL
};

// Every one fails at its first error: what the parser delivered before it stays stored
// and logged, and nothing after it is stored, also where the parser would go on.
const BadDocumentCase kBadDocuments[] = {
    {"missing.nt", FORMAT_NTRIPLES, nullptr, {}},
    {"bad.nt", FORMAT_NTRIPLES,
     "<http://e/s> <http://e/p> \"a\" .\ngarbage here\n<http://e/s> <http://e/p> \"b\" .\n",
     {"http://e/s http://e/p 'a'"}},
    // The parser's recovery would store "WXYZ".
    {"escape.nt", FORMAT_NTRIPLES,
     "<http://e/s> <http://e/p> \"a\" .\n<http://e/s> <http://e/q> \"\\uWXYZ\" .\n",
     {"http://e/s http://e/p 'a'"}},
    // The parser's recovery would invent a statement of its own.
    {"dupid.rdf", FORMAT_RDF_XML,
     "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns:e=\"http://e/\">\n"
     "<rdf:Description rdf:ID=\"x\"><e:p>a</e:p></rdf:Description>\n"
     "<rdf:Description rdf:ID=\"x\"><e:p>b</e:p></rdf:Description>\n"
     "</rdf:RDF>\n",
     {"{url}#x http://e/p 'a'"}},
    {"bad.ttl", FORMAT_TURTLE,
     "@prefix ex: <http://e/> .\nex:s ex:p \"a\" .\nex:s ex:p garbage garbage .\n"
     "ex:s ex:p \"b\" .\n",
     {"http://e/s http://e/p 'a'"}},
    {"bad.rdf", FORMAT_RDF_XML, "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n<x",
     {}},
};

TEST_F(InterchangeTest, DocumentsThatCannotBeReadFail) {
  for (const BadDocumentCase& c : kBadDocuments) {
    SCOPED_TRACE(c.name);
    std::string db = std::string("f_") + c.name;
    db[db.find('.')] = '_';
    ASSERT_EQ(open_named_database(db.c_str(), 1, nullptr), 0);
    std::string url = c.document ? write_doc(c.name, c.document) : "file://" + dir_ + "/" + c.name;
    const char* number = nullptr;
    uint32_t before = assertion_count();
    EXPECT_EQ(import_source(db.c_str(), url.c_str(), c.format, MODE_ASSERT, &number), ERR_FAILED);
    EXPECT_STREQ(number, "1");  // the reply still names the log
    EXPECT_EQ(assertion_count() - before, c.stored.size());
    std::vector<std::string> stored = c.stored;
    for (std::string& line : stored)
      if (line.starts_with("{url}")) line.replace(0, 5, url);
    EXPECT_EQ(statements(db.c_str()), stored);
    std::string log = read_file(db_dir(db) + "/1.dbfl");
    EXPECT_EQ(log.substr(0, url.size() + 1), url + "\n");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), long(c.stored.size() + 1));
  }
}

TEST_F(InterchangeTest, BarePathIsNoUrl) {
  std::string url = write_doc("a.nt", "<http://e/s> <http://e/p> \"a\" .\n");
  std::string path = url.substr(strlen("file://"));
  EXPECT_EQ(import_source("db", path.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, nullptr), ERR_FAILED);
  EXPECT_TRUE(statements().empty());
}

// A load whose source log cannot be created must not store what unload could never
// find again.
TEST_F(InterchangeTest, LoadWithoutItsLogFileStoresNothing) {
  std::string url = write_doc("a.nt", "<http://e/s> <http://e/p> \"a\" .\n");
  const char* number = nullptr;
  uint32_t before = assertion_count();
  {
    NoNewFiles no_files;
    EXPECT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), ERR_FAILED);
  }
  EXPECT_STREQ(number, "1");
  EXPECT_EQ(assertion_count() - before, 0u);
  EXPECT_TRUE(statements().empty());
}

// An empty Turtle document (an empty database's Turtle-like export) holds no statement
// and no error: the parser gets the document's URL as its base, and needs no bytes to
// find one.
TEST_F(InterchangeTest, EmptyDocumentsLoad) {
  const std::pair<const char*, int> kEmpty[] = {{"empty.ttl", FORMAT_TURTLE},
                                                {"empty.nt", FORMAT_NTRIPLES}};
  for (const auto& [name, format] : kEmpty) {
    SCOPED_TRACE(name);
    std::string url = write_doc(name, "");
    const char* number = nullptr;
    EXPECT_EQ(import_source("db", url.c_str(), format, MODE_ASSERT, &number), 0);
    EXPECT_NE(number, nullptr);
  }
  EXPECT_TRUE(statements().empty());
}

// A statement over the store's limits is skipped, the load still answers 0, and the log
// says how many were skipped and why, at a mask that does not echo every request.
TEST_F(InterchangeTest, RefusedStatementsAreLogged) {
  log_to_file("700");  // the default mask
  std::string url = write_doc("long.nt", "<http://e/s> <http://e/p> \"" + std::string(17000, 'x') +
                                             "\" .\n<http://e/s> <http://e/p> \"short\" .\n");
  const char* number = nullptr;
  uint32_t before = assertion_count();
  EXPECT_EQ(import_source("db", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number), 0);
  EXPECT_EQ(assertion_count() - before, 1u);
  EXPECT_EQ(statements(), std::vector<std::string>{"http://e/s http://e/p 'short'"});
  EXPECT_EQ(read_file(db_dir() + "/1.dbfl"), url + "\nhttp://e/p\thttp://e/s\t'short'\n");
  EXPECT_NE(read_log().find("1 statements of " + url +
                            " could not be stored: a key over 16382 bytes or a value over 16383 "
                            "bytes\n"),
            std::string::npos)
      << read_log();
}

// Store writes that fail from the third statement on: a damaged database.
int failing_calls = 0;
int failing_code = 0;
// Writes the first two statements of a batch for real, then fails the third as the
// store would: it and the rest hold the failure.
int fail_from_third(const char* db, batch_statement* items, size_t n, int op,
                    const char* source_id) {
  failing_calls++;
  int rc = update_batch(db, items, std::min<size_t>(n, 2), op, source_id);
  if (rc < 0 || n <= 2) return rc;
  for (size_t i = 2; i < n; i++) items[i].result = failing_code;
  return failing_code;
}

struct StoreFailureCase {
  const char* what;
  bool logged;
  int mode;
  int code;  // what the store's write gives
  int rc;    // what the import answers
};

// A write that fails stops the import at once: a load answers -4 and names its log, an
// insert-from or delete-from answers the store's code. Its batch is taken back whole:
// from the store, the count and the log.
TEST_F(InterchangeTest, StoreFailuresFailTheImport) {
  const StoreFailureCase kCases[] = {
      {"load", true, MODE_ASSERT, -30973, ERR_FAILED},
      {"insert from", false, MODE_ASSERT, -30973, -30973},
      {"delete from", false, MODE_UNASSERT, ERR_NO_DATABASE, ERR_NO_DATABASE},
  };
  std::string document;
  for (int i = 0; i < 6; i++) document += "<http://e/s> <http://e/p> \"" + std::to_string(i) + "\" .\n";
  std::string url = write_doc("six.nt", document);
  for (const StoreFailureCase& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string db = std::string("f") + std::to_string(&c - kCases);
    ASSERT_EQ(open_named_database(db.c_str(), 1, nullptr), 0);
    if (c.mode == MODE_UNASSERT) {
      ASSERT_EQ(import_source(db.c_str(), url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, nullptr), 0);
    }
    failing_calls = 0;
    failing_code = c.code;
    write_statements = fail_from_third;
    bulk_builds = false;
    const char* number = nullptr;
    uint32_t before = assertion_count();
    int rc = import_source(db.c_str(), url.c_str(), FORMAT_NTRIPLES, c.mode,
                           c.logged ? &number : nullptr);
    write_statements = update_batch;
    bulk_builds = true;
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(failing_calls, 1);  // nothing written after the failure
    EXPECT_EQ(assertion_count() - before, 0u);
    EXPECT_EQ(statements(db.c_str()).size(), c.mode == MODE_UNASSERT ? 6u : 0u);
    if (c.logged) {
      EXPECT_STREQ(number, "1");
      EXPECT_EQ(read_file(db_dir(db) + "/1.dbfl"), url + "\n");
    }
  }
}

}  // namespace
