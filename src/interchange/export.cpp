// Export: the driver that walks a whole database, and the three serializers
// (N-Triples, Turtle-like, CSV-like) that write its statements to a file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "interchange/interchange.h"
#include "runtime/config.h"
#include "runtime/hash.h"
#include "runtime/spool.h"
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

// The resolved paths of the users, IP-ranges, configuration and log files; empty for
// a setting that is not set.
std::array<std::string, 4> setting_files() {
  const char* data = data_directory();
  return {setting_path("USERS", data), setting_path("IP_RANGES", data),
          setting_path("CONFIG_FILE", start_directory()),
          setting_path("LOG_FILE", start_directory())};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct dir_closer {
  void operator()(DIR* dir) const { closedir(dir); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// Whether st is a file of the directory at path: any file when every_file is set,
// else an index file or a source log. With descend, a file of a folder in it counts
// too: any file of the log folder, an index file or source log of the others.
bool in_directory(const std::string& path, const struct stat& st, bool every_file, bool descend = false) {
  dir_ptr dir(opendir(path.c_str()));
  if (!dir) return false;
  while (const dirent* e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    bool named = every_file || is_store_file_name(e->d_name);
    if (!named && !descend) continue;
    struct stat entry;
    if (fstatat(dirfd(dir.get()), e->d_name, &entry, 0) != 0) continue;
    if (named && same_file(entry, st)) return true;
    if (descend && S_ISDIR(entry.st_mode) &&
        in_directory(path + "/" + e->d_name, st, strcmp(e->d_name, LOG_FOLDER) == 0))
      return true;
  }
  return false;
}

// Whether the open file st is one of the server's own, by whatever name it was
// reached (a hard link, say): the users, IP-ranges, configuration or log file, any
// file at the top of the data directory (the environment's, such as DB_CONFIG, and
// the lock file among them) or in its log folder, or an index file or source log of
// a database.
bool is_server_file(const struct stat& st) {
  const char* data = data_directory();
  const std::array<std::string, 4> settings = setting_files();
  for (const std::string& file : settings) {
    struct stat known;
    if (!file.empty() && stat(file.c_str(), &known) == 0 && same_file(known, st)) return true;
  }
  return data && in_directory(data, st, true, true);
}

// Whether a write to path would make a file where the server would take it for its
// own: at the top of the data directory or in its log folder, under the name of an
// index file or source log in a database directory, through a dangling link into a
// database directory, or at the path of a server file named by a setting. Files that
// exist are also compared by identity once open (is_server_file). *unknown is set
// when the path's directory cannot be resolved.
bool lands_among_server_files(const std::string& path, bool* unknown) {
  bool dangling = false;
  std::string full = landing_path(path, &dangling);
  *unknown = full.empty();
  if (full.empty()) return false;
  const char* data = data_directory();
  const std::array<std::string, 4> settings = setting_files();
  for (const std::string& file : settings)
    if (!file.empty() && file == full) return true;
  struct stat data_dir, log_dir, parent, grandparent;
  if (!data || stat(data, &data_dir) != 0) return false;
  size_t slash = full.rfind('/');
  std::string dir = full.substr(0, slash == 0 ? 1 : slash);
  if (stat(dir.c_str(), &parent) != 0) return false;
  if (same_file(parent, data_dir)) return true;
  if (stat((std::string(data) + LOG_FOLDER).c_str(), &log_dir) == 0 && same_file(parent, log_dir))
    return true;
  if (stat((dir + "/..").c_str(), &grandparent) != 0 || !same_file(grandparent, data_dir))
    return false;
  return dangling || is_store_file_name(std::string_view(full).substr(slash + 1));
}

// Writes the statements of the walk; *written counts them.
int write_walk(const serializer_ops* ops, export_writer* w, result_set* rs, uint32_t* written) {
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
    ++*written;
  }
  // A walk that ends on a store error has not exported the whole database.
  return step == RESULT_END ? STATUS_OK : ERR_FAILED;
}

// Bytes of an export kept in memory; the rest waits in an unnamed temporary file.
constexpr size_t kExportMemory = size_t{1} << 20;

// The writers' stream into the export's spool.
ssize_t spool_stream_write(void* spool, const char* data, size_t length) {
  return static_cast<byte_spool*>(spool)->write(data, length) == 0 ? ssize_t(length) : -1;
}

// The open target of an export; closed on every path.
struct export_target {
  int fd;
  bool failed = false;
  ~export_target() {
    if (fd >= 0) close(fd);
  }
};

// Writes all of data to the target; false, and the target failed, when it cannot.
bool write_to_target(void* target, const char* data, size_t length) {
  auto* t = static_cast<export_target*>(target);
  while (length > 0) {
    ssize_t n = ::write(t->fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      t->failed = true;
      return false;
    }
    data += n;
    length -= size_t(n);
  }
  return true;
}

// Opens the target without truncating it, so that the file it turns out to be can
// be refused untouched; then empties it and copies the spool into it. Opening a FIFO
// waits for its reader, and writing for it to read, so this runs with no guard held.
// The path is judged again right before the open: a link on it may have changed during
// the walk, and an open that creates a file cannot be taken back.
int deliver(const std::string& path, byte_spool* spool) {
  bool unknown = false;
  if (lands_among_server_files(path, &unknown) || unknown) return ERR_FAILED;
  export_target target{open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666)};
  if (target.fd < 0) return ERR_FAILED;
  struct stat st;
  if (fstat(target.fd, &st) != 0 || is_server_file(st)) return ERR_FAILED;
  if (S_ISREG(st.st_mode) && ftruncate(target.fd, 0) != 0) return ERR_FAILED;
  if (spool->drain(write_to_target, &target) != 0 || target.failed) return ERR_FAILED;
  int fd = target.fd;
  target.fd = -1;
  return close(fd) == 0 ? STATUS_OK : ERR_FAILED;
}

// Walks the database under its shared guard into a spool, and hands the spool to the
// target once the guard is gone: a target that takes its bytes slowly, or never, holds
// up no writer of the database, nor the readers queued behind one.
int export_to_path(const char* db_name, const std::string& path, const serializer_ops* ops,
                   int raw) {
  bool unknown = false;
  if (lands_among_server_files(path, &unknown) || unknown) return ERR_FAILED;
  if (!get_database(db_name)) return ERR_NO_DATABASE;
  byte_spool spool("an export", kExportMemory, SIZE_MAX);
  export_writer w;
  w.blanks.raw = raw != 0;
  w.blanks.map = hash_new(kBlankMapBuckets);
  if (!w.blanks.map) return ERR_FAILED;
  w.out = fopencookie(&spool, "w", cookie_io_functions_t{nullptr, spool_stream_write, nullptr,
                                                         nullptr});
  if (!w.out) return ERR_FAILED;
  int rc;
  uint32_t written = 0;
  {
    database_guard guard(db_name, database_guard::SHARED);
    if (!guard.handle()) return ERR_NO_DATABASE;
    result_set* walk = nullptr;
    rc = find_statements(db_name, nullptr, nullptr, 0, term_value{}, &walk);
    if (rc) return rc;
    result_set_ptr rs(walk);
    rc = write_walk(ops, &w, rs.get(), &written);
  }
  ops->finish(&w);
  bool kept = fflush(w.out) == 0 && !ferror(w.out) && !spool.failed();
  release_thread_handles();
  // What the walk wrote before a statement failed still reaches the target; a spool
  // that lost bytes reaches it not at all.
  if (!kept || deliver(path, &spool) != 0) {
    uncount_assertions(written);
    return ERR_FAILED;
  }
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
