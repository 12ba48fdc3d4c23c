// Import of RDF documents through Raptor: the one Raptor world of the process, the
// blank-node generator, the log handler, the mapping of a parsed statement to stored
// terms, and the logged assert that records a `load`'s new statements in its log.
#include <raptor2/raptor2.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "interchange/import_lock.h"
#include "interchange/interchange.h"
#include "runtime/config.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "store/store.h"

namespace {

constexpr const char* kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
constexpr std::string_view kRdfMember = "http://www.w3.org/1999/02/22-rdf-syntax-ns#_";
constexpr const char* kRdfLi = "http://www.w3.org/1999/02/22-rdf-syntax-ns#li";

// Made by import_init, released by import_deinit; used only under import_mutex().
raptor_world* world = nullptr;
raptor_uri* xsd_integer_uri = nullptr;

// Statements go to the store in batches, so that parsing and the index writes of the
// statements before overlap. The bounds keep the memory of a running import small
// (and a batch's offsets within 32 bits).
constexpr size_t kBatchStatements = 4096;
constexpr size_t kBatchBytes = size_t(1) << 22;
constexpr size_t kMaxQueuedBatches = 4;

// One statement mapped to stored terms; its texts are NUL-terminated at these offsets
// into its batch's bytes.
struct mapped_statement {
  uint32_t subject;
  uint32_t arc;
  uint32_t target;  // unused for an integer
  int kind;
  int32_t integer;
};

struct statement_batch {
  std::string bytes;
  std::vector<mapped_statement> items;
};

class batch_writer;

// The state of one import_source call; the user data of every Raptor callback. The
// parsing thread maps statements; the writer stores them and writes the log lines.
struct import_context {
  const char* url = nullptr;
  uint32_t blank_counter = 0;  // the last number given to an unnamed blank node
  const char* db_name = nullptr;
  const char* log_number = nullptr;  // the registry's text; nullptr without a log
  FILE* log_file = nullptr;
  std::string genid_prefix;  // "_:" url "-": the start of every stored blank node
  int mode = 0;              // MODE_ASSERT or MODE_UNASSERT without a log, else 0
  int errors = 0;            // library messages of error level or above
  bool failed = false;       // the parsing thread stopped the import
  std::atomic<bool> write_failed{false};  // a log line could not be written
  raptor_parser* parser = nullptr;
  statement_batch batch;  // statements mapped and not yet handed to the writer
  batch_writer* writer = nullptr;

  import_context() = default;
  import_context(const import_context&) = delete;
  import_context& operator=(const import_context&) = delete;
  ~import_context() {
    if (log_file) fclose(log_file);
  }
};

struct parser_choice {
  int format;
  const char* name;
};

// The parser of each document format; every other code reads RDF/XML.
constexpr parser_choice kParsers[] = {
    {FORMAT_RSS, "rss-tag-soup"},
    {FORMAT_NTRIPLES, "ntriples"},
    {FORMAT_TURTLE, "turtle"},
};

const char* parser_name(int format) {
  for (const parser_choice& p : kParsers) {
    if (p.format == format) return p.name;
  }
  return "rdfxml";
}

// True for "scheme:..." (RFC 3986 scheme). A bare path would reach Raptor's web
// layer as a host name.
bool has_uri_scheme(const char* url) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  const char* p = url + 1;
  while (alpha(*p) || (*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.') p++;
  return *p == ':';
}

// rdf:_1, rdf:_2, ...: the container-membership properties, all stored as rdf:li.
bool is_membership_property(std::string_view uri) {
  if (uri.substr(0, kRdfMember.size()) != kRdfMember) return false;
  std::string_view digits = uri.substr(kRdfMember.size());
  if (digits.empty() || digits[0] < '1' || digits[0] > '9') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view uri_text(raptor_uri* uri) {
  size_t length = 0;
  const unsigned char* text = raptor_uri_as_counted_string(uri, &length);
  return {reinterpret_cast<const char*>(text), length};
}

// Appends the stored text of a resource: a URI that begins with "BN" is a blank node
// written by a raw export and gets its "_:" back, in the copy.
void append_resource(raptor_uri* uri, std::string& out) {
  size_t start = out.size();
  out.append(uri_text(uri));
  if (out.size() - start >= 2 && out[start] == 'B' && out[start + 1] == 'N') {
    out[start] = '_';
    out[start + 1] = ':';
  }
}

// Appends the stored text of a blank node: the import's prefix and the parser's
// identifier (the document's own label, or the number the generator gave).
void append_blank(const import_context& ctx, const raptor_term* term, std::string& out) {
  out.append(ctx.genid_prefix);
  out.append(reinterpret_cast<const char*>(term->value.blank.string), term->value.blank.string_len);
}

// Appends a subject or object node; false for a kind that cannot stand there.
bool append_node(const import_context& ctx, const raptor_term* term, std::string& out) {
  if (term->type == RAPTOR_TERM_TYPE_URI) {
    append_resource(term->value.uri, out);
    return true;
  }
  if (term->type == RAPTOR_TERM_TYPE_BLANK) {
    append_blank(ctx, term, out);
    return true;
  }
  return false;
}

// strtol's reading, clamped to the 32-bit range of a stored integer.
int32_t integer_value(const char* text) {
  long value = strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int32_t(value);
}

void stop_import(import_context* ctx) {
  ctx->failed = true;
  if (ctx->parser) raptor_parser_parse_abort(ctx->parser);
}

// The body line of one statement in the layout of the source log; false when the
// write failed.
bool write_log_line(FILE* file, const char* subject, const char* arc, term_value target,
                    int kind) {
  int rc;
  if (kind == TERM_RESOURCE) {
    rc = fprintf(file, "%s\t%s\t<%s>\n", arc, subject, target.text);
  } else if (kind == TERM_INTEGER) {
    rc = fprintf(file, "%s\t%s\t%i\n", arc, subject, target.integer);
  } else {
    rc = fprintf(file, "%s\t%s\t'%s'\n", arc, subject, target.text);
  }
  return rc >= 0;
}

// Stores one statement of a `load` under the log's number and lists it in the log
// when it is new. A statement whose line cannot be written is taken out again, so
// that everything stored stays removable by unload, and the import stops.
// Runs on the writer's thread.
int assert_logged_triple(import_context* ctx, const char* db_name, const char* subject,
                         const char* arc, term_value target, int kind) {
  trace_statement(LOG_TRACE, "\nAsserting:", subject, arc, target, kind);
  if (update_triple_indexes(db_name, subject, arc, target, kind, UPDATE_ASSERT,
                            ctx->log_number) != INDEX_DONE) {
    return 0;
  }
  if (!write_log_line(ctx->log_file, subject, arc, target, kind)) {
    update_triple_indexes(db_name, subject, arc, target, kind, UPDATE_UNASSERT, ctx->log_number);
    ctx->write_failed = true;
    return 0;
  }
  count_assertion();
  return 0;
}

void store_statement(import_context* ctx, const char* subject, const char* arc,
                     term_value target, int kind) {
  if (ctx->log_number) {
    assert_logged_triple(ctx, ctx->db_name, subject, arc, target, kind);
  } else if (ctx->mode == MODE_ASSERT) {
    assert_triple(ctx->db_name, subject, arc, target, kind);
  } else if (ctx->mode == MODE_UNASSERT) {
    unassert_triple(ctx->db_name, subject, arc, target, kind);
  }
  if ((assertion_count() & 0xFF) == 0xFF) log_output(LOG_INFO, ".");
}

// Stores a batch's statements in their order; stops at a failed log line.
void write_batch(import_context* ctx, const statement_batch& batch) {
  const char* bytes = batch.bytes.data();
  for (const mapped_statement& m : batch.items) {
    if (ctx->write_failed) return;
    term_value target = m.kind == TERM_INTEGER ? int_term(m.integer) : text_term(bytes + m.target);
    store_statement(ctx, bytes + m.subject, bytes + m.arc, target, m.kind);
  }
}

// Writes batches on a thread of its own while the parser goes on, in the order they
// come; without that thread (it could not start) each batch is written at once.
class batch_writer {
 public:
  explicit batch_writer(import_context* ctx) : ctx_(ctx) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Written on the parsing thread instead.
    }
  }
  batch_writer(const batch_writer&) = delete;
  batch_writer& operator=(const batch_writer&) = delete;
  ~batch_writer() { finish(); }

  // Takes the batch over and leaves it empty.
  void submit(statement_batch& batch) {
    if (!thread_.joinable()) {
      write_batch(ctx_, batch);
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      space_.wait(lock, [this] { return queue_.size() < kMaxQueuedBatches; });
      queue_.push_back(std::move(batch));
      ready_.notify_one();
    }
    batch.bytes.clear();
    batch.items.clear();
  }

  // Returns when every batch handed over is written.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      statement_batch batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.erase(queue_.begin());
        space_.notify_one();
      }
      write_batch(ctx_, batch);
    }
  }

  import_context* ctx_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::vector<statement_batch> queue_;
  bool done_ = false;
};

// Appends the three stored terms of a statement to bytes and notes where they are;
// false when a term cannot be stored (the statement is then skipped).
bool map_terms(const import_context& ctx, const raptor_statement* st, std::string& bytes,
               mapped_statement* m) {
  m->subject = uint32_t(bytes.size());
  if (!append_node(ctx, st->subject, bytes)) return false;
  bytes.push_back('\0');

  const raptor_term* predicate = st->predicate;
  m->arc = uint32_t(bytes.size());
  if (predicate->type == RAPTOR_TERM_TYPE_URI) {
    std::string_view uri = uri_text(predicate->value.uri);
    bytes.append(is_membership_property(uri) ? std::string_view(kRdfLi) : uri);
  } else if (predicate->type == RAPTOR_TERM_TYPE_BLANK) {
    append_blank(ctx, predicate, bytes);
  } else {
    return false;
  }
  bytes.push_back('\0');

  const raptor_term* object = st->object;
  m->target = uint32_t(bytes.size());
  if (object->type == RAPTOR_TERM_TYPE_LITERAL) {
    const char* text = reinterpret_cast<const char*>(object->value.literal.string);
    raptor_uri* datatype = object->value.literal.datatype;
    if (datatype && raptor_uri_equals(datatype, xsd_integer_uri)) {
      m->integer = integer_value(text);
      m->kind = TERM_INTEGER;
    } else {
      bytes.append(text);
      m->kind = TERM_LITERAL;
    }
  } else if (append_node(ctx, object, bytes)) {
    m->kind = TERM_RESOURCE;
  } else {
    return false;
  }
  bytes.push_back('\0');
  return true;
}

void map_statement(import_context* ctx, const raptor_statement* st) {
  statement_batch& batch = ctx->batch;
  const size_t mark = batch.bytes.size();
  mapped_statement m{};
  if (!map_terms(*ctx, st, batch.bytes, &m)) {
    batch.bytes.resize(mark);
    return;
  }
  batch.items.push_back(m);
  if (batch.items.size() >= kBatchStatements || batch.bytes.size() >= kBatchBytes) {
    ctx->writer->submit(batch);
  }
}

// Raptor's statement handler. No exception may unwind into the library.
void import_statement_handler(void* user_data, raptor_statement* st) {
  auto* ctx = static_cast<import_context*>(user_data);
  if (ctx->failed) return;
  if (ctx->write_failed) {
    stop_import(ctx);
    return;
  }
  try {
    map_statement(ctx, st);
  } catch (const std::bad_alloc&) {
    stop_import(ctx);
  }
}

// Raptor's blank-node generator: a plain identifier, which the RDF/XML parser checks
// as an XML name; the statement handler turns it into the stored text. The library
// owns and frees what this returns.
unsigned char* import_generate_id(void* user_data, unsigned char* user_bnodeid) {
  // The document's own label, handed over to us: handing it back passes it on.
  if (user_bnodeid) return user_bnodeid;
  auto* ctx = static_cast<import_context*>(user_data);
  uint32_t number = ++ctx->blank_counter;
  char* id = static_cast<char*>(malloc(12));
  if (id) snprintf(id, 12, "%u", number);
  return reinterpret_cast<unsigned char*>(id);
}

// Counts the errors of the current import (when there is one) and writes every
// message to standard error the way the library does without a handler.
void import_log_handler(void* user_data, raptor_log_message* message) {
  auto* ctx = static_cast<import_context*>(user_data);
  if (ctx && message->level >= RAPTOR_LOG_LEVEL_ERROR) ctx->errors++;
  if (message->locator) {
    raptor_locator_print(message->locator, stderr);
    fputc(' ', stderr);
  }
  fprintf(stderr, "raptor %s - %s\n", raptor_log_level_get_label(message->level),
          message->text ? message->text : "");
}

struct uri_deleter {
  void operator()(raptor_uri* uri) const { raptor_free_uri(uri); }
};
struct parser_deleter {
  void operator()(raptor_parser* parser) const { raptor_free_parser(parser); }
};

// Binds the world's callbacks to one import for a scope.
class world_callbacks {
 public:
  explicit world_callbacks(import_context* ctx) {
    raptor_world_set_generate_bnodeid_handler(world, ctx, import_generate_id);
    raptor_world_set_log_handler(world, ctx, import_log_handler);
  }
  world_callbacks(const world_callbacks&) = delete;
  world_callbacks& operator=(const world_callbacks&) = delete;
  ~world_callbacks() {
    raptor_world_set_log_handler(world, nullptr, import_log_handler);
    raptor_world_set_generate_bnodeid_handler(world, nullptr, nullptr);
  }
};

// Runs the parser over the document with the callbacks bound to ctx.
int parse_document(import_context* ctx, int format) {
  std::unique_ptr<raptor_uri, uri_deleter> uri;
  if (has_uri_scheme(ctx->url)) {
    uri.reset(raptor_new_uri(world, reinterpret_cast<const unsigned char*>(ctx->url)));
  }
  if (!uri) return ERR_FAILED;
  std::unique_ptr<raptor_parser, parser_deleter> parser(raptor_new_parser(world, parser_name(format)));
  if (!parser) return ERR_FAILED;

  ctx->parser = parser.get();
  raptor_parser_set_statement_handler(parser.get(), ctx, import_statement_handler);
  int rc;
  {
    world_callbacks bound(ctx);
    batch_writer writer(ctx);
    ctx->writer = &writer;
    rc = raptor_parser_parse_uri(parser.get(), uri.get(), nullptr);
    // What was delivered before an error is stored too.
    writer.submit(ctx->batch);
    writer.finish();
    ctx->writer = nullptr;
  }
  ctx->parser = nullptr;
  // The parse result alone misses errors the library goes on after.
  bool failed = rc != 0 || ctx->errors > 0 || ctx->failed || ctx->write_failed;
  return failed ? ERR_FAILED : STATUS_OK;
}

int run_import(import_context* ctx, int format, const char** log_number) {
  if (log_number) {
    const char* number = nullptr;
    FILE* file = nullptr;
    open_source_log(ctx->db_name, ctx->url, &number, &file, 1);
    if (!number) return ERR_FAILED;
    *log_number = number;
    ctx->log_number = number;
    // Without the file, what the load stored could never be unloaded.
    if (!file) return ERR_FAILED;
    ctx->log_file = file;
  }
  ctx->genid_prefix.assign("_:").append(ctx->url).append("-");
  int rc = parse_document(ctx, format);
  if (ctx->log_file) {
    bool write_failed = ferror(ctx->log_file) != 0;
    if (fclose(ctx->log_file) != 0 || write_failed) rc = ERR_FAILED;
    ctx->log_file = nullptr;
  }
  return rc;
}

}  // namespace

std::mutex& import_mutex() {
  static std::mutex mutex;
  return mutex;
}

int import_init() {
  if (world) return 0;
  world = raptor_new_world();
  if (!world) return 1;
  if (raptor_world_open(world) != 0) {
    import_deinit();
    return 1;
  }
  xsd_integer_uri = raptor_new_uri(world, reinterpret_cast<const unsigned char*>(kXsdInteger));
  if (!xsd_integer_uri) {
    import_deinit();
    return 1;
  }
  raptor_world_set_log_handler(world, nullptr, import_log_handler);
  return 0;
}

int import_deinit() {
  if (xsd_integer_uri) raptor_free_uri(xsd_integer_uri);
  xsd_integer_uri = nullptr;
  if (world) raptor_free_world(world);
  world = nullptr;
  return 0;
}

int import_source(const char* db_name, const char* url, int format, int mode,
                  const char** log_number) {
  if (mode == MODE_UNASSERT && log_number) return ERR_FAILED;
  if (!db_name || !url) return ERR_FAILED;
  std::lock_guard<std::mutex> lock(import_mutex());
  database_guard guard(db_name, database_guard::EXCLUSIVE);
  if (!guard.handle()) return ERR_NO_DATABASE;
  if (!world) return ERR_FAILED;
  try {
    import_context ctx;
    ctx.url = url;
    ctx.db_name = db_name;
    ctx.mode = log_number ? 0 : mode;
    return run_import(&ctx, format, log_number);
  } catch (const std::bad_alloc&) {
    return ERR_FAILED;
  }
}
