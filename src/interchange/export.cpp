// Export: the driver that walks a whole database, and the three serializers
// (N-Triples, Turtle-like, CSV-like) that write its statements to a file.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "interchange/interchange.h"
#include "runtime/config.h"
#include "runtime/hash.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "store/store.h"

namespace {

constexpr const char* kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
constexpr const char* kXsdFloat = "http://www.w3.org/2001/XMLSchema#float";

constexpr int kBlankMapBuckets = 1024;
// Letters of a blank-node label (a 20-byte label with its NUL): 26^19 labels.
constexpr size_t kMaxLabelLetters = 19;

// Short labels for blank nodes, given in the order the nodes first appear.
struct blank_relabel_state {
  hash_table* map = nullptr;  // stored text -> heap label
  char label[kMaxLabelLetters + 1] = {};
  bool raw = false;  // keep the stored identifiers instead
};

// The state of one export; the N-Triples and CSV-like layouts use out, the quoting
// buffer and the labels, the Turtle-like layout also the previous subject and arc.
struct export_writer {
  FILE* out = nullptr;
  char* escape_buf = nullptr;
  size_t escape_cap = 0;
  blank_relabel_state blanks;
  bool has_prev = false;
  std::string prev_source;
  std::string prev_arc;

  export_writer() = default;
  export_writer(const export_writer&) = delete;
  export_writer& operator=(const export_writer&) = delete;
  ~export_writer() {
    if (blanks.map) {
      for (int32_t i = 0; i < blanks.map->size; i++) {
        for (hash_node* n = blanks.map->buckets[i]; n; n = n->next) free_memory(n->value);
      }
      hash_free(blanks.map);
    }
    free_memory(escape_buf);
    if (out) fclose(out);
  }
};

// Advances a label as a base-26 number written with a to z, least significant letter
// first: a, b, ..., z, aa, ba, ... false when it would pass kMaxLabelLetters.
bool next_blank_label(char* label) {
  for (size_t i = 0;; i++) {
    if (label[i] == '\0') {
      if (i >= kMaxLabelLetters) return false;
      label[i] = 'a';
      label[i + 1] = '\0';
      return true;
    }
    if (label[i] != 'z') {
      label[i]++;
      return true;
    }
    label[i] = 'a';
  }
}

// The label of a blank node, the same one wherever it occurs; nullptr when out of
// memory or labels. Owned by the writer.
const char* blank_label(blank_relabel_state* blanks, const char* text) {
  if (void* known = hash_get(blanks->map, text)) return static_cast<const char*>(known);
  if (!next_blank_label(blanks->label)) return nullptr;
  char* label = concat_new(blanks->label, "");
  if (!label) return nullptr;
  int out_of_memory = 0;
  hash_put(blanks->map, text, label, &out_of_memory);
  if (out_of_memory) {
    free_memory(label);
    return nullptr;
  }
  return label;
}

bool is_blank(const char* text) { return text[0] == '_'; }

// The identifier of a stored blank node without its "_:" (or what there is of it).
const char* raw_blank_id(const char* text) {
  return text + strnlen(text, 2);
}

float float_value(term_value value) {
  float f;
  static_assert(sizeof f == sizeof value.integer);
  memcpy(&f, &value.integer, sizeof f);
  return f;
}

// Writes text quoted by quote (quote_escaped or quote_doubled) through the writer's
// buffer. 0, or ERR_FAILED when the buffer cannot grow.
int write_quoted(export_writer* w, const char* text, char* (*quote)(const char*, char*)) {
  if (!ensure_capacity(&w->escape_buf, &w->escape_cap, 2 * strlen(text) + 3)) return ERR_FAILED;
  char* end = quote(text, w->escape_buf);
  fwrite(w->escape_buf, 1, size_t(end - w->escape_buf), w->out);
  return STATUS_OK;
}

// One term in N-Triples form; typed_integers writes an integer as an xsd:integer
// literal (N-Triples proper) instead of bare digits (the Turtle-like layout).
int ntriples_write_term(export_writer* w, int kind, term_value value, bool typed_integers) {
  FILE* out = w->out;
  switch (kind) {
    case TERM_RESOURCE:
      if (!is_blank(value.text)) {
        fprintf(out, "<%s>", value.text);
      } else if (w->blanks.raw) {
        fprintf(out, "<BN%s>", raw_blank_id(value.text));
      } else {
        const char* label = blank_label(&w->blanks, value.text);
        if (!label) return ERR_FAILED;
        fprintf(out, "_:%s", label);
      }
      return STATUS_OK;
    case TERM_INTEGER:
      if (typed_integers) {
        fprintf(out, "\"%i\"^^<%s>", value.integer, kXsdInteger);
      } else {
        fprintf(out, "%i", value.integer);
      }
      return STATUS_OK;
    case TERM_LITERAL:
      return write_quoted(w, value.text, quote_escaped);
    case TERM_FLOAT:
      fprintf(out, "%f", double(float_value(value)));
      return STATUS_OK;
    default:
      return ERR_FAILED;
  }
}

int ntriples_write_statement(export_writer* w, const char* source, const char* arc, int kind,
                             term_value target) {
  int rc = ntriples_write_term(w, TERM_RESOURCE, text_term(source), true);
  if (rc) return rc;
  fputc(' ', w->out);
  if ((rc = ntriples_write_term(w, TERM_RESOURCE, text_term(arc), true))) return rc;
  fputc(' ', w->out);
  if ((rc = ntriples_write_term(w, kind, target, true))) return rc;
  fputs(" .\n", w->out);
  return STATUS_OK;
}

// Statements of one subject share it, and those of one arc share the arc: S P X, Y ;
// Q L . The walk gives them neighbouring; any order is still correct output.
int turtle_write_statement(export_writer* w, const char* source, const char* arc, int kind,
                           term_value target) {
  int rc;
  if (!w->has_prev || w->prev_source != source) {
    if (w->has_prev) fputs(" .\n", w->out);
    if ((rc = ntriples_write_term(w, TERM_RESOURCE, text_term(source), false))) return rc;
    fputc(' ', w->out);
    if ((rc = ntriples_write_term(w, TERM_RESOURCE, text_term(arc), false))) return rc;
    fputc(' ', w->out);
    w->prev_source.assign(source);
    w->prev_arc.assign(arc);
    w->has_prev = true;
  } else if (w->prev_arc != arc) {
    fputs(" ;\n\t", w->out);
    if ((rc = ntriples_write_term(w, TERM_RESOURCE, text_term(arc), false))) return rc;
    fputc(' ', w->out);
    w->prev_arc.assign(arc);
  } else {
    fputs(", ", w->out);
  }
  return ntriples_write_term(w, kind, target, false);
}

// One term as three fields: kind word, value, and a third field, empty but for a float.
int csv_write_term(export_writer* w, int kind, term_value value) {
  FILE* out = w->out;
  int rc;
  switch (kind) {
    case TERM_RESOURCE:
      if (is_blank(value.text) && !w->blanks.raw) {
        const char* label = blank_label(&w->blanks, value.text);
        if (!label) return ERR_FAILED;
        fprintf(out, "BLANKNODE,%s,", label);
        return STATUS_OK;
      }
      fputs(is_blank(value.text) ? "BLANKNODE," : "URI,", out);
      if ((rc = write_quoted(w, value.text, quote_doubled))) return rc;
      fputc(',', out);
      return STATUS_OK;
    case TERM_INTEGER:
      fprintf(out, "INTEGER,%i,", value.integer);
      return STATUS_OK;
    case TERM_LITERAL:
      fputs("LITERAL,", out);
      if ((rc = write_quoted(w, value.text, quote_doubled))) return rc;
      fputc(',', out);
      return STATUS_OK;
    case TERM_FLOAT:
      fprintf(out, "LITERAL,%f,\"%s\"", double(float_value(value)), kXsdFloat);
      return STATUS_OK;
    default:
      return ERR_FAILED;
  }
}

int csv_write_statement(export_writer* w, const char* source, const char* arc, int kind,
                        term_value target) {
  int rc = csv_write_term(w, TERM_RESOURCE, text_term(source));
  if (rc) return rc;
  fputc(',', w->out);
  if ((rc = csv_write_term(w, TERM_RESOURCE, text_term(arc)))) return rc;
  fputc(',', w->out);
  if ((rc = csv_write_term(w, kind, target))) return rc;
  fputc('\n', w->out);
  return STATUS_OK;
}

void no_trailer(export_writer*) {}

void turtle_trailer(export_writer* w) {
  if (w->has_prev) fputs(" .\n", w->out);
}

// One export layout: how a statement is written and what ends the file.
struct serializer_ops {
  int format;
  int (*write_statement)(export_writer* w, const char* source, const char* arc, int kind,
                         term_value target);
  void (*finish)(export_writer* w);
};

constexpr serializer_ops kSerializers[] = {
    {FORMAT_NTRIPLES, ntriples_write_statement, no_trailer},
    {FORMAT_TURTLE, turtle_write_statement, turtle_trailer},
    {FORMAT_CSV, csv_write_statement, no_trailer},
};

const serializer_ops* get_serializer(int format) {
  for (const serializer_ops& s : kSerializers) {
    if (s.format == format) return &s;
  }
  return nullptr;
}

// The file path of a file: URL: the rest after "file:" (any case), with the first two
// of three leading slashes dropped, so file:///tmp/x names /tmp/x. Nothing is decoded.
bool url_to_path(const char* url, std::string& path) {
  if (!starts_with_nocase(url, "file:")) return false;
  std::string_view rest(url + 5);
  if (rest.substr(0, 3) == "///") rest.remove_prefix(2);
  if (rest.empty()) return false;
  path.assign(rest);
  return true;
}

// The absolute form of path with its directory resolved (the file need not exist),
// or empty when the directory cannot be resolved.
std::string resolved_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer)) return buffer;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!realpath(dir.c_str(), buffer)) return {};
  std::string resolved(buffer);
  if (resolved.back() != '/') resolved.push_back('/');
  return resolved + base;
}

// Symbolic links followed when a path is resolved; the system gives up after as many.
constexpr int kMaxLinkHops = 40;

// Where a write to path lands: through every symbolic link, a dangling one included
// (opening it creates the file it points to), then resolved. *dangling tells whether
// the path was a link to nothing. Empty when it cannot be resolved.
std::string landing_path(const std::string& path, bool* dangling) {
  std::string current = path;
  bool linked = false;
  for (int hop = 0; hop < kMaxLinkHops; hop++) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
    if (n < 0) return {};
    target[n] = '\0';
    size_t slash = current.rfind('/');
    if (target[0] == '/' || slash == std::string::npos) {
      current = target;
    } else {
      current = current.substr(0, slash + 1) + target;
    }
    linked = true;
  }
  struct stat st;
  *dangling = linked && stat(current.c_str(), &st) != 0;
  return resolved_path(current);
}

// The resolved path of a server file named by a setting, relative to base.
std::string setting_path(const char* setting, const char* base) {
  const char* value = get_setting(setting);
  if (!value || !*value) return {};
  std::string path = value[0] == '/' || !base ? std::string(value) : std::string(base) + "/" + value;
  bool dangling = false;
  return landing_path(path, &dangling);
}

// True when writing to path would overwrite the server's own data: an index file or a
// source log of a database, a file of the transaction log, the users file, the
// IP-ranges file, the configuration file or the log file; or when path is a dangling
// link into a database directory,
// where the file it makes could later be taken for the store's.
bool is_server_file(const std::string& path) {
  bool dangling = false;
  std::string full = landing_path(path, &dangling);
  if (full.empty()) return false;
  const char* data = data_directory();
  const std::string server_files[] = {
      setting_path("USERS", data),
      setting_path("IP_RANGES", data),
      setting_path("CONFIG_FILE", start_directory()),
      setting_path("LOG_FILE", start_directory()),
  };
  for (const std::string& file : server_files)
    if (!file.empty() && file == full) return true;

  char data_buffer[PATH_MAX];
  if (!data || !realpath(data, data_buffer)) return false;
  std::string data_dir(data_buffer);
  if (data_dir.back() != '/') data_dir.push_back('/');
  if (full.compare(0, data_dir.size(), data_dir) != 0) return false;
  std::string_view inside = std::string_view(full).substr(data_dir.size());
  size_t slash = inside.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  if (dangling || inside.substr(0, slash) == LOG_FOLDER) return true;
  std::string_view file = inside.substr(slash + 1);
  return file.find('/') == std::string_view::npos && is_store_file_name(file);
}

int write_walk(const serializer_ops* ops, export_writer* w, result_set* rs) {
  int rc = STATUS_OK;
  int step;
  while ((step = result_next(rs)) == 0) {
    const char* subject = nullptr;
    const char* arc = nullptr;
    term_value value;
    int32_t kind = 0;
    if (result_subject(rs, &subject) || result_arc(rs, &arc) || result_value(rs, &value) ||
        result_type(rs, &kind)) {
      return ERR_FAILED;
    }
    if ((rc = ops->write_statement(w, subject, arc, kind, value))) return rc;
    if (ferror(w->out)) return ERR_FAILED;
    count_assertion();
  }
  // A walk that ends on a store error has not exported the whole database.
  return step == RESULT_END ? STATUS_OK : ERR_FAILED;
}

// Opens the target before it takes the database's shared guard: opening a FIFO waits
// for its reader, and no writer of the database waits with it.
int export_to_path(const char* db_name, const std::string& path, const serializer_ops* ops,
                   int raw) {
  if (is_server_file(path)) return ERR_FAILED;
  if (!get_database(db_name)) return ERR_NO_DATABASE;
  export_writer w;
  w.blanks.raw = raw != 0;
  w.blanks.map = hash_new(kBlankMapBuckets);
  if (!w.blanks.map) return ERR_FAILED;
  w.out = fopen(path.c_str(), "w");
  if (!w.out) return ERR_FAILED;
  int rc;
  {
    database_guard guard(db_name, database_guard::SHARED);
    if (!guard.handle()) return ERR_NO_DATABASE;
    result_set* walk = nullptr;
    rc = find_statements(db_name, nullptr, nullptr, 0, term_value{}, &walk);
    if (rc) return rc;
    result_set_ptr rs(walk);
    rc = write_walk(ops, &w, rs.get());
  }
  ops->finish(&w);
  bool write_failed = ferror(w.out) != 0;
  if (fclose(w.out) != 0 || write_failed) rc = ERR_FAILED;
  w.out = nullptr;
  return rc;
}

}  // namespace

int export_database(const char* db_name, const char* target, int format, int raw) {
  const serializer_ops* ops = get_serializer(format);
  if (!ops) return ERR_UNRECOGNIZED_FORMAT;
  if (!db_name || !target) return ERR_FAILED;
  try {
    std::string path;
    if (!url_to_path(target, path)) return ERR_FAILED;
    return export_to_path(db_name, path, ops, raw);
  } catch (const std::bad_alloc&) {
    return ERR_FAILED;
  }
}
