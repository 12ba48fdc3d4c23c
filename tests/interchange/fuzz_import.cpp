// Any bytes as a document, loaded as N-Triples, Turtle and RDF/XML, each into a fresh
// database of a fresh store. After each load: every stored statement is found by every
// look-up, the source log lists only stored statements, and an unload of the load
// removes every statement whose log line it can read. A broken rule aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interchange/interchange.h"
#include "interchange/source_line.h"
#include "runtime/config.h"
#include "runtime/status.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "support.h"

// Raptor's N-Triples parser keeps one reference to each datatype URI it meets, so
// releasing the world leaves those URIs behind (see import_test.cpp); and it loses the
// terms of the line it fails on (at most one line per load: the parse stops there).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:raptor_new_uri_from_counted_string\nleak:raptor_new_term_from_\n";
}

namespace {

void require(bool ok, const char* rule, const std::string& detail) {
  if (ok) return;
  fprintf(stderr, "broken: %s: %s\n", rule, detail.c_str());
  abort();
}

struct stored_statement {
  std::string subject, arc, text;
  int kind;
  int32_t integer;
  term_value value() const { return kind == TERM_INTEGER ? int_term(integer) : text_term(text.c_str()); }
  std::string describe() const {
    return subject + " " + arc + " " + (kind == TERM_INTEGER ? std::to_string(integer) : text);
  }
};

std::vector<stored_statement> all_statements(const char* db) {
  std::vector<stored_statement> out;
  result_set* rs = nullptr;
  require(find_statements(db, nullptr, nullptr, 0, term_value{}, &rs) == 0, "walk opens", db);
  int rc;
  while ((rc = result_next(rs)) == 0) {
    const char* subject = nullptr;
    const char* arc = nullptr;
    term_value value;
    int32_t kind = 0;
    result_subject(rs, &subject);
    result_arc(rs, &arc);
    result_value(rs, &value);
    result_type(rs, &kind);
    out.push_back(stored_statement{subject, arc, kind == TERM_INTEGER ? "" : value.text, kind,
                                   value.integer});
  }
  require(rc == RESULT_END, "walk ends at its end", db);
  result_close(rs);
  return out;
}

// Whether the items of the look-up's result set include the value.
template <typename Lookup>
bool lists(Lookup lookup, int kind, term_value want) {
  result_set* rs = nullptr;
  if (lookup(&rs) != 0) return false;
  result_set_ptr owned(rs);
  while (result_next(rs) == 0) {
    term_value value;
    int32_t type = 0;
    result_value(rs, &value);
    result_type(rs, &type);
    if (type != kind) continue;
    if (kind == TERM_INTEGER ? value.integer == want.integer
                             : std::string_view(value.text) == want.text)
      return true;
  }
  return false;
}

void check_lookups(const char* db, const stored_statement& st) {
  const std::string what = st.describe();
  const char* s = st.subject.c_str();
  const char* a = st.arc.c_str();
  const int kind = st.kind;
  const term_value value = st.value();
  require(has_assertion(db, s, a, kind, value) == 1, "has_assertion", what);
  require(lists([&](result_set** rs) { return get_targets(db, s, a, rs); }, kind, value),
          "get_targets", what);
  require(lists([&](result_set** rs) { return get_sources(db, kind, value, a, rs); },
                TERM_RESOURCE, text_term(s)),
          "get_sources", what);
  require(lists([&](result_set** rs) { return get_arc_sources(db, a, rs); }, TERM_RESOURCE,
                text_term(s)),
          "get_arc_sources", what);
  require(lists([&](result_set** rs) { return get_arcs_out(db, s, rs); }, TERM_RESOURCE,
                text_term(a)),
          "get_arcs_out", what);
  require(lists([&](result_set** rs) { return get_arcs_in(db, kind, value, rs); }, TERM_RESOURCE,
                text_term(a)),
          "get_arcs_in", what);
}

// The statements of the log's body lines that read as statements.
std::vector<stored_statement> logged_statements(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);  // the header
  std::vector<stored_statement> out;
  while (std::getline(in, line)) {
    source_statement st;
    if (!read_source_line(line.data(), line.size(), &st)) continue;
    out.push_back(stored_statement{st.subject, st.arc,
                                   st.kind == TERM_INTEGER ? "" : st.object.text, st.kind,
                                   st.object.integer});
  }
  return out;
}

void check_format(const std::string& dir, const std::string& url, const char* db, int format) {
  require(open_named_database(db, 1, nullptr) == 0, "database made", db);
  const char* number = nullptr;
  import_source(db, url.c_str(), format, MODE_ASSERT, &number);
  require(number != nullptr, "load names its log", db);
  for (const stored_statement& st : all_statements(db)) check_lookups(db, st);
  std::string log = dir + "/data/" + db + "/" + number + ".dbfl";
  std::vector<stored_statement> logged = logged_statements(log);
  for (const stored_statement& st : logged)
    require(has_assertion(db, st.subject.c_str(), st.arc.c_str(), st.kind, st.value()) == 1,
            "logged statement stored", st.describe());
  unload_source(db, url.c_str());
  for (const stored_statement& st : logged)
    require(has_assertion(db, st.subject.c_str(), st.arc.c_str(), st.kind, st.value()) == 0,
            "unload removes what it replays", st.describe());
  for (const stored_statement& st : all_statements(db)) check_lookups(db, st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The store moves into its directories; the fuzzer reads its corpus by relative paths.
  const std::filesystem::path start = std::filesystem::current_path();
  TempDir temp("velmo-fuzz-import");
  const std::string& dir = temp.path();
  if (dir.empty()) return 0;
  std::filesystem::create_directory(dir + "/data");
  std::ofstream(dir + "/doc", std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                      std::streamsize(size));
  config_from({"fuzz_import", "--DIR=" + dir + "/data", "--VERBOSITY_MASK=0"});
  set_store_tuning(1u << 20);
  require(triple_store_init() == 0, "store starts", dir);
  require(import_init() == 0, "Raptor starts", dir);
  std::string url = "file://" + dir + "/doc";
  check_format(dir, url, "nt", FORMAT_NTRIPLES);
  check_format(dir, url, "ttl", FORMAT_TURTLE);
  check_format(dir, url, "rdf", FORMAT_RDF_XML);
  import_deinit();
  triple_store_deinit();
  set_store_tuning(STORE_CACHE_BYTES);
  config_deinit();
  std::filesystem::current_path(start);
  return 0;
}
