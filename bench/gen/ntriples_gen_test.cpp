// The generator's documents read back through Raptor: the figures it reports are those
// of the document, as the server would store it, and the same count and seed give
// the same bytes.
#include "gen/ntriples_gen.h"

#include <gtest/gtest.h>
#include <raptor2/raptor2.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "regexp/regexp.h"

// Raptor's N-Triples parser keeps a reference to each datatype URI it meets past the
// release of its world: one per distinct datatype.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:raptor_new_uri_from_counted_string\n";
}

namespace {

constexpr const char* kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-gen-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Generates n statements with seed and returns the document's bytes.
  std::string generate(long n, uint64_t seed, ntriples_shape* shape) {
    std::string path = dir_ + "/doc.nt";
    EXPECT_EQ(generate_ntriples(path.c_str(), n, seed, shape), 0);
    return read_file(path);
  }

  std::string dir_;
};

// One statement as the import stores it: the target's kind and text, language and
// datatype dropped, xsd:integer as its decimal value.
struct stored {
  std::string subject, arc, target;
  char kind;              // 'r' resource, 'l' literal, 'i' integer
  bool language = false;  // written with a language tag
};

std::string term_text(const raptor_term* t) {
  switch (t->type) {
    case RAPTOR_TERM_TYPE_URI:
      return reinterpret_cast<const char*>(raptor_uri_as_string(t->value.uri));
    case RAPTOR_TERM_TYPE_BLANK:
      return "_:" + std::string(reinterpret_cast<const char*>(t->value.blank.string));
    case RAPTOR_TERM_TYPE_LITERAL:
      return reinterpret_cast<const char*>(t->value.literal.string);
    default:
      return "";
  }
}

struct parse_result {
  std::vector<stored> statements;
  int errors = 0;
};

void on_statement(void* user, raptor_statement* st) {
  stored s{term_text(st->subject), term_text(st->predicate), term_text(st->object), 'r'};
  if (st->object->type == RAPTOR_TERM_TYPE_LITERAL) {
    raptor_uri* type = st->object->value.literal.datatype;
    bool integer =
        type && strcmp(reinterpret_cast<const char*>(raptor_uri_as_string(type)), kXsdInteger) == 0;
    s.kind = integer ? 'i' : 'l';
    s.language = st->object->value.literal.language != nullptr;
    if (integer) s.target = std::to_string(strtol(s.target.c_str(), nullptr, 10));
  }
  static_cast<parse_result*>(user)->statements.push_back(std::move(s));
}

void on_log(void* user, raptor_log_message* message) {
  if (message->level >= RAPTOR_LOG_LEVEL_WARN) static_cast<parse_result*>(user)->errors++;
}

parse_result parse_ntriples(const std::string& document) {
  parse_result result;
  raptor_world* world = raptor_new_world();
  raptor_world_open(world);
  raptor_world_set_log_handler(world, &result, on_log);
  raptor_parser* parser = raptor_new_parser(world, "ntriples");
  raptor_parser_set_statement_handler(parser, &result, on_statement);
  raptor_uri* base =
      raptor_new_uri(world, reinterpret_cast<const unsigned char*>("file:///gen.nt"));
  raptor_parser_parse_start(parser, base);
  raptor_parser_parse_chunk(parser, reinterpret_cast<const unsigned char*>(document.data()),
                            document.size(), 1);
  raptor_free_uri(base);
  raptor_free_parser(parser);
  raptor_free_world(world);
  return result;
}

TEST_F(GeneratorTest, SameCountAndSeedGiveTheSameBytes) {
  ntriples_shape a, b, c;
  std::string first = generate(5000, 7, &a);
  EXPECT_EQ(generate(5000, 7, &b), first);
  EXPECT_NE(generate(5000, 8, &c), first);
  EXPECT_EQ(a.probe_subject, b.probe_subject);
  EXPECT_EQ(a.label_matches, b.label_matches);
}

// Every figure recounted from the parsed document, at sizes from one statement (the
// first subject cut short) to a few thousand subjects.
TEST_F(GeneratorTest, FiguresAreThoseOfTheDocument) {
  regexp* label_pattern = regexp_compile(GEN_LABEL_PATTERN);
  ASSERT_NE(label_pattern, nullptr);
  for (long n : {1L, 7L, 999L, 30000L}) {
    SCOPED_TRACE("statements " + std::to_string(n));
    ntriples_shape shape;
    std::string document = generate(n, GEN_DEFAULT_SEED, &shape);
    parse_result parsed = parse_ntriples(document);
    EXPECT_EQ(parsed.errors, 0);
    EXPECT_EQ(shape.statements, n);
    ASSERT_EQ(long(parsed.statements.size()), n);

    std::set<std::string> distinct, subjects, blanks;
    std::map<std::string, long> per_subject, labels_per_subject;
    std::string last_subject;
    std::set<std::string> finished_subjects;
    long resources = 0, literals = 0, integers = 0, language_tagged = 0, line_feeds = 0,
         long_items = 0;
    long museum = 0, join = 0, label_matches = 0;
    std::map<std::string, std::string> type_of;
    for (const stored& s : parsed.statements) {
      distinct.insert(s.subject + '\x01' + s.arc + '\x01' + s.kind + s.target);
      if (s.subject != last_subject) {
        EXPECT_TRUE(finished_subjects.insert(s.subject).second) << s.subject << " is not grouped";
        last_subject = s.subject;
      }
      subjects.insert(s.subject);
      if (s.subject.rfind("_:", 0) == 0) blanks.insert(s.subject);
      if (s.kind == 'r' && s.target.rfind("_:", 0) == 0) blanks.insert(s.target);
      per_subject[s.subject]++;
      resources += s.kind == 'r';
      literals += s.kind == 'l';
      integers += s.kind == 'i';
      language_tagged += s.language;
      line_feeds += s.kind == 'l' && s.target.find('\n') != std::string::npos;
      long_items += s.target.size() >= 600;
      if (s.arc == GEN_RDF_TYPE) {
        type_of[s.subject] = s.target;
        museum += s.target == GEN_PROBE_CLASS;
      }
      if (s.arc == GEN_JOIN_ARC && type_of[s.subject] == GEN_JOIN_CLASS) join++;
      if (s.arc == GEN_RDFS_LABEL) {
        labels_per_subject[s.subject]++;
        label_matches += regexp_search(label_pattern, s.target.c_str()) == 1;
      }
    }
    EXPECT_EQ(long(distinct.size()), n) << "statements the store would take for one";
    EXPECT_EQ(long(subjects.size()), shape.subjects);
    EXPECT_EQ(long(blanks.size()), shape.blank_nodes);
    EXPECT_EQ(resources, shape.resources);
    EXPECT_EQ(literals, shape.literals);
    EXPECT_EQ(integers, shape.integers);
    EXPECT_EQ(language_tagged, shape.language_tagged);
    EXPECT_EQ(line_feeds, shape.line_feeds);
    EXPECT_EQ(long_items, shape.long_items);
    EXPECT_EQ(museum, shape.probe_class_subjects);
    EXPECT_EQ(join, shape.join_rows);
    EXPECT_EQ(label_matches, shape.label_matches);
    // The label query takes each subject of the arc once, so one label per subject.
    for (const auto& [subject, labels] : labels_per_subject) EXPECT_EQ(labels, 1) << subject;
    if (!shape.probe_subject.empty()) {
      EXPECT_EQ(per_subject[shape.probe_subject], shape.probe_subject_statements);
      EXPECT_GE(shape.probe_subject_statements, 10);
    }
    std::istringstream lines(document);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 3000u);
  }
  regexp_free(label_pattern);
}

// At the sizes the benchmarks use the document has every item the shape promises.
TEST_F(GeneratorTest, ShapeOfABenchmarkDocument) {
  ntriples_shape shape;
  generate(100000, GEN_DEFAULT_SEED, &shape);
  EXPECT_NEAR(double(shape.statements) / double(shape.subjects), 10, 1.5);
  EXPECT_NEAR(double(shape.resources) / double(shape.statements), 0.6, 0.05);
  EXPECT_NEAR(double(shape.literals) / double(shape.statements), 0.3, 0.05);
  EXPECT_NEAR(double(shape.integers) / double(shape.statements), 0.1, 0.03);
  EXPECT_GT(shape.language_tagged, 0);
  EXPECT_GT(shape.line_feeds, 0);
  EXPECT_GT(shape.blank_nodes, 0);
  EXPECT_GT(shape.long_items, 0);
  EXPECT_FALSE(shape.probe_subject.empty());
  EXPECT_GT(shape.probe_class_subjects, 0);
  EXPECT_GT(shape.join_rows, 0);
  EXPECT_GT(shape.label_matches, 0);
}

}  // namespace
