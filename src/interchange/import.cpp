// Import of RDF documents through Raptor: the pool of Raptor worlds (one per running
// import), the blank-node generator, the log handler that stops a parse at its first
// error, the mapping of a parsed statement to stored terms, and the batches that
// write them, each under the database's exclusive guard, with their source-log lines.
#include <raptor2/raptor2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

#include "interchange/batch.h"
#include "interchange/bulk_load.h"
#include "interchange/interchange.h"
#include "interchange/source_line.h"
#include "runtime/config.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "store/store.h"

namespace {

constexpr const char* kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
constexpr std::string_view kRdfMember = "http://www.w3.org/1999/02/22-rdf-syntax-ns#_";
constexpr const char* kRdfLi = "http://www.w3.org/1999/02/22-rdf-syntax-ns#li";

// One Raptor world with the xsd:integer URI made in it. A world's callbacks and
// interned URIs are its own, so each running import has a world to itself. Worlds
// are only freed at shut-down: freeing one cleans up libxml2 for the whole process,
// under the parsers of other imports.
struct raptor_instance {
  raptor_world* world = nullptr;
  raptor_uri* xsd_integer = nullptr;
  raptor_instance* next = nullptr;      // in the idle pool
  raptor_instance* made_next = nullptr; // in the list of every world, newest first
};

// The first world, made by import_init, starts the library's web layer for the
// process; the later ones leave it alone. Idle worlds wait in the pool.
std::mutex pool_mutex;
raptor_instance* first_instance = nullptr;
raptor_instance* idle_instances = nullptr;
raptor_instance* made_instances = nullptr;

// Statements go to the store in batches, so that parsing and the index writes of the
// statements before overlap. The store writes each batch in its files' key order, which
// pays more the longer the batch, while other writers of the database wait for the
// batch under its exclusive guard: a batch grows or shrinks from one to the next
// (next_batch_statements). The bounds keep the memory of a running import small (and a
// batch's offsets within 32 bits).
constexpr size_t kBatchBytes = size_t(16) << 20;
constexpr size_t kMaxQueuedBatches = 1;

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
  raptor_instance* raptor = nullptr;
  int errors = 0;       // library messages of error level or above
  bool failed = false;  // the parsing thread stopped the import
  // The first failure of the writer (a store write, a log line, a flush); it stops
  // the writer, and the parser at its next statement.
  std::atomic<int> write_error{0};
  int refused = 0;  // statements the store refused (writer's thread)
  int unmapped = 0; // statements with a term the store cannot hold (parsing thread)
  raptor_parser* parser = nullptr;
  statement_batch batch;  // statements mapped and not yet handed to the writer
  batch_writer* writer = nullptr;
  bulk_load* bulk = nullptr;  // the bulk build the batches go to, when one runs
  // Statements of the next batch: set by the writer from the time its last batch held
  // the guard, read by the parsing thread.
  std::atomic<size_t> batch_statements{size_t(kBatchStatements)};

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

void note_write_error(import_context* ctx, int rc) {
  int none = 0;
  ctx->write_error.compare_exchange_strong(none, rc);
}

// The bytes of the log on disk once what waits in its buffer is written, or -1.
off_t log_length(FILE* log) {
  struct stat st;
  if (!log || fflush(log) != 0 || fstat(fileno(log), &st) != 0) return -1;
  return st.st_size;
}

// The batch's statements as the store takes them; their texts stay in the batch.
std::vector<batch_statement> items_of(const statement_batch& batch) {
  std::vector<batch_statement> items;
  items.reserve(batch.items.size());
  const char* bytes = batch.bytes.data();
  for (const mapped_statement& m : batch.items) {
    term_value target = m.kind == TERM_INTEGER ? int_term(m.integer) : text_term(bytes + m.target);
    items.push_back(batch_statement{bytes + m.subject, bytes + m.arc, target, m.kind, 0});
  }
  return items;
}

// Stores a batch's statements under the database's exclusive guard, in one
// transaction, for a `load` under the log's number and with the log lines of those
// that were new. The lines reach the disk before the batch commits, so that what a
// crash leaves stored stays removable by unload; a batch that fails is taken back
// from the log as well as from the store. During a bulk build the batch goes to it.
void write_batch(import_context* ctx, const statement_batch& batch) {
  if (ctx->write_error.load() || batch.items.empty()) return;
  if (ctx->bulk) {
    std::vector<batch_statement> items = items_of(batch);
    if (int rc = ctx->bulk->add(items.data(), items.size(), &ctx->refused)) note_write_error(ctx, rc);
    return;
  }
  let_waiting_writers_in(ctx->db_name);
  database_guard guard(ctx->db_name, database_guard::EXCLUSIVE);
  auto held_from = std::chrono::steady_clock::now();
  if (!guard.handle()) {
    note_write_error(ctx, ERR_NO_DATABASE);
    return;
  }
  std::vector<batch_statement> items = items_of(batch);
  off_t log_start = log_length(ctx->log_file);
  const char* source_id = ctx->log_number ? ctx->log_number : "0";
  int op = ctx->mode == MODE_UNASSERT ? UPDATE_UNASSERT : UPDATE_ASSERT;
  int rc = write_statements(ctx->db_name, items.data(), items.size(), op, source_id);
  if (rc < 0) note_write_error(ctx, rc);
  uint32_t counted = 0;
  for (const batch_statement& st : items) counted += st.result == INDEX_DONE;
  uint32_t dots = assertion_count() - counted;  // a dot for every 256th counted
  for (const batch_statement& st : items) {
    if (st.result == INDEX_REFUSED) ctx->refused++;
    if (st.result != INDEX_DONE) continue;
    // A line that cannot be written fails the batch, so that everything a load
    // stored stays removable by unload.
    if (rc == 0 && ctx->log_number &&
        !write_source_line(ctx->log_file, st.subject, st.arc, st.target, st.kind)) {
      rc = ERR_FAILED;
      note_write_error(ctx, rc);
    }
    if ((++dots & 0xFF) == 0xFF) log_output(LOG_INFO, ".");
  }
  if (ctx->log_file && (fflush(ctx->log_file) != 0 || fdatasync(fileno(ctx->log_file)) != 0))
    note_write_error(ctx, ERR_FAILED);
  if (ctx->write_error.load()) guard.fail(ERR_FAILED);
  if (int ended = end_batch(std::move(guard))) {
    note_write_error(ctx, ended);
    uncount_assertions(counted);
    if (log_start >= 0 && ftruncate(fileno(ctx->log_file), log_start) != 0)
      log_output(LOG_ERROR, "Cannot take the lines of a failed batch out of log %s\n",
                 ctx->log_number);
  }
  // Only a full batch tells the pace; the last of a document may be any size.
  if (batch.items.size() >= ctx->batch_statements.load(std::memory_order_relaxed)) {
    std::chrono::duration<double> held = std::chrono::steady_clock::now() - held_from;
    ctx->batch_statements.store(next_batch_statements(batch.items.size(), held.count()),
                                std::memory_order_relaxed);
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
    if (datatype && raptor_uri_equals(datatype, ctx.raptor->xsd_integer)) {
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
    ctx->unmapped++;
    return;
  }
  batch.items.push_back(m);
  if (batch.items.size() >= ctx->batch_statements.load(std::memory_order_relaxed) ||
      batch.bytes.size() >= kBatchBytes) {
    ctx->writer->submit(batch);
  }
}

// Raptor's statement handler. No exception may unwind into the library.
void import_statement_handler(void* user_data, raptor_statement* st) {
  auto* ctx = static_cast<import_context*>(user_data);
  if (ctx->failed) return;
  if (ctx->write_error.load()) {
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

// Writes the library's messages to standard error the way it does without a handler,
// and stops the import at its first error: the library's recovery after an error
// makes up statements the document does not hold. Later messages of a stopped import
// are dropped.
void import_log_handler(void* user_data, raptor_log_message* message) {
  auto* ctx = static_cast<import_context*>(user_data);
  if (ctx && ctx->failed) return;
  if (ctx && message->level >= RAPTOR_LOG_LEVEL_ERROR) {
    ctx->errors++;
    stop_import(ctx);
  }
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

// Binds a world's callbacks to one import for a scope.
class world_callbacks {
 public:
  explicit world_callbacks(import_context* ctx) : world_(ctx->raptor->world) {
    raptor_world_set_generate_bnodeid_handler(world_, ctx, import_generate_id);
    raptor_world_set_log_handler(world_, ctx, import_log_handler);
  }
  world_callbacks(const world_callbacks&) = delete;
  world_callbacks& operator=(const world_callbacks&) = delete;
  ~world_callbacks() {
    raptor_world_set_log_handler(world_, nullptr, import_log_handler);
    raptor_world_set_generate_bnodeid_handler(world_, nullptr, nullptr);
  }

 private:
  raptor_world* world_;
};

// Logs what of the document the store could not take.
void log_skipped(const import_context& ctx) {
  const char* done = ctx.mode == MODE_UNASSERT ? "removed" : "stored";
  if (ctx.refused > 0)
    log_output(LOG_INFO,
               "%i statements of %s could not be %s: a key over %i bytes or a value over %i "
               "bytes\n",
               ctx.refused, ctx.url, done, int(MAX_KEY_LENGTH), int(MAX_VALUE_LENGTH));
  if (ctx.unmapped > 0)
    log_output(LOG_INFO, "%i statements of %s could not be %s: a term of a kind the store "
               "does not hold\n", ctx.unmapped, ctx.url, done);
}

struct www_deleter {
  void operator()(raptor_www* www) const { raptor_free_www(www); }
};

// Hands the bytes the web layer fetched to the parser, until the import stops: a
// parser that has met an error is given nothing more (Raptor's own parsers go on after
// an error, and some lose memory on each bad line), and the fetch is ended.
void parse_fetched_bytes(raptor_www* www, void* user_data, const void* bytes, size_t size,
                         size_t count) {
  auto* ctx = static_cast<import_context*>(user_data);
  if (!ctx->failed && ctx->write_error.load()) stop_import(ctx);
  if (!ctx->failed) {
    const auto* data = static_cast<const unsigned char*>(bytes);
    if (raptor_parser_parse_chunk(ctx->parser, data, size * count, 0) != 0) stop_import(ctx);
  }
  if (ctx->failed) raptor_www_abort(www, "the import stopped");
}

// Fetches the document (a file, or through the library's web layer) and parses it as
// it comes, with its URL as the base URI. 0, or non-zero when the fetch or the parse
// failed.
int fetch_and_parse(import_context* ctx, raptor_uri* uri) {
  std::unique_ptr<raptor_www, www_deleter> www(raptor_new_www(ctx->raptor->world));
  if (!www || raptor_parser_parse_start(ctx->parser, uri) != 0) return 1;
  raptor_www_set_write_bytes_handler(www.get(), parse_fetched_bytes, ctx);
  if (const char* accept = raptor_parser_get_accept_header(ctx->parser)) {
    raptor_www_set_http_accept(www.get(), accept);
    raptor_free_memory(const_cast<char*>(accept));
  }
  int rc = raptor_www_fetch(www.get(), uri);
  if (rc == 0 && !ctx->failed) rc = raptor_parser_parse_chunk(ctx->parser, nullptr, 0, 1);
  return rc;
}

// Runs the parser over the document with the callbacks bound to ctx. The document's
// URL is its base URI too: the library would otherwise take the base from the first
// bytes it reads, and an empty document has none.
int parse_document(import_context* ctx, int format) {
  raptor_world* world = ctx->raptor->world;
  std::unique_ptr<raptor_uri, uri_deleter> uri;
  if (has_uri_scheme(ctx->url)) {
    uri.reset(raptor_new_uri(world, reinterpret_cast<const unsigned char*>(ctx->url)));
  }
  if (!uri) return ERR_FAILED;
  std::unique_ptr<raptor_parser, parser_deleter> parser(raptor_new_parser(world, parser_name(format)));
  if (!parser) return ERR_FAILED;

  // A document may not make the server read other files or the network (external
  // entities, DTDs).
  if (raptor_parser_set_option(parser.get(), RAPTOR_OPTION_NO_NET, nullptr, 1) != 0 ||
      raptor_parser_set_option(parser.get(), RAPTOR_OPTION_NO_FILE, nullptr, 1) != 0)
    return ERR_FAILED;
  ctx->parser = parser.get();
  raptor_parser_set_statement_handler(parser.get(), ctx, import_statement_handler);
  int rc;
  {
    world_callbacks bound(ctx);
    batch_writer writer(ctx);
    ctx->writer = &writer;
    rc = fetch_and_parse(ctx, uri.get());
    // What was delivered before an error is stored too.
    writer.submit(ctx->batch);
    writer.finish();
    ctx->writer = nullptr;
  }
  ctx->parser = nullptr;
  log_skipped(*ctx);
  if (int failure = ctx->write_error.load()) return ctx->log_number ? ERR_FAILED : failure;
  // The parse result alone misses an error the library went on after.
  bool failed = rc != 0 || ctx->errors > 0 || ctx->failed;
  return failed ? ERR_FAILED : STATUS_OK;
}

// Writes statements of a bulk build that the store handed back through the logged path,
// as the batches of an import without a build are.
int replay_batch(void* context, batch_statement* items, size_t n) {
  auto* ctx = static_cast<import_context*>(context);
  statement_batch batch;
  for (size_t i = 0; i < n; i++) {
    const batch_statement& st = items[i];
    mapped_statement m{};
    m.kind = st.kind;
    m.subject = uint32_t(batch.bytes.size());
    batch.bytes.append(st.subject).push_back('\0');
    m.arc = uint32_t(batch.bytes.size());
    batch.bytes.append(st.arc).push_back('\0');
    m.target = uint32_t(batch.bytes.size());
    if (st.kind == TERM_INTEGER)
      m.integer = st.target.integer;
    else
      batch.bytes.append(st.target.text);
    batch.bytes.push_back('\0');
    batch.items.push_back(m);
  }
  write_batch(ctx, batch);
  return ctx->write_error.load();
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
  std::unique_ptr<source_log_lock> log_lock;
  if (ctx->log_number) log_lock = std::make_unique<source_log_lock>(ctx->db_name, ctx->log_number);
  std::unique_ptr<bulk_load> bulk;
  if (ctx->mode != MODE_UNASSERT) {
    if (bulk_builds) {
      bulk = std::make_unique<bulk_load>(ctx->db_name, ctx->log_number, ctx->log_file);
      if (int failed = bulk->begin_error()) return ctx->log_number ? ERR_FAILED : failed;
      if (bulk->active()) ctx->bulk = bulk.get();
    }
    log_output(LOG_INFO, ctx->bulk ? "Loading %s into %s: its index files are built outside the log\n"
                                   : "Loading %s into %s through the log\n",
               ctx->url, ctx->db_name);
  }
  int rc = parse_document(ctx, format);
  if (ctx->bulk) {
    ctx->bulk = nullptr;
    int built = ctx->write_error.load() ? bulk->abandon() : bulk->finish(replay_batch, ctx);
    if (built < 0) note_write_error(ctx, built);
    if (int failure = ctx->write_error.load()) rc = ctx->log_number ? ERR_FAILED : failure;
  }
  if (ctx->log_file) {
    bool write_failed = ferror(ctx->log_file) != 0;
    if (fclose(ctx->log_file) != 0 || write_failed) rc = ERR_FAILED;
    ctx->log_file = nullptr;
  }
  return rc;
}

// A world made ready for imports, or nullptr. Only the first starts the web layer
// and saves libxml2's handlers, which are the process's.
raptor_instance* new_instance(bool first) {
  auto* instance = new (std::nothrow) raptor_instance();
  if (!instance) return nullptr;
  instance->world = raptor_new_world();
  bool ok = instance->world != nullptr;
  if (ok && !first) {
    ok = raptor_world_set_flag(instance->world, RAPTOR_WORLD_FLAG_WWW_SKIP_INIT_FINISH, 1) == 0 &&
         raptor_world_set_flag(instance->world, RAPTOR_WORLD_FLAG_LIBXML_GENERIC_ERROR_SAVE, 0) == 0 &&
         raptor_world_set_flag(instance->world, RAPTOR_WORLD_FLAG_LIBXML_STRUCTURED_ERROR_SAVE, 0) == 0;
  }
  if (ok) ok = raptor_world_open(instance->world) == 0;
  if (ok) {
    instance->xsd_integer =
        raptor_new_uri(instance->world, reinterpret_cast<const unsigned char*>(kXsdInteger));
    ok = instance->xsd_integer != nullptr;
  }
  if (!ok) {
    if (instance->world) raptor_free_world(instance->world);
    delete instance;
    return nullptr;
  }
  raptor_world_set_log_handler(instance->world, nullptr, import_log_handler);
  return instance;
}

// An idle world for one import, made when none is idle; nullptr before import_init or
// when none can be made.
raptor_instance* take_instance() {
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (!first_instance) return nullptr;
    if (raptor_instance* idle = idle_instances) {
      idle_instances = idle->next;
      return idle;
    }
  }
  raptor_instance* made = new_instance(false);
  if (!made) return nullptr;
  std::lock_guard<std::mutex> lock(pool_mutex);
  made->made_next = made_instances;
  made_instances = made;
  return made;
}

void give_back(raptor_instance* instance) {
  std::lock_guard<std::mutex> lock(pool_mutex);
  instance->next = idle_instances;
  idle_instances = instance;
}

// Gives the world back when the import ends.
struct instance_holder {
  raptor_instance* instance;
  ~instance_holder() {
    if (instance) give_back(instance);
  }
};

}  // namespace

int import_init() {
  std::lock_guard<std::mutex> lock(pool_mutex);
  if (first_instance) return 0;
  raptor_instance* first = new_instance(true);
  if (!first) return 1;
  made_instances = first;
  first_instance = first;
  idle_instances = first;
  return 0;
}

int import_deinit() {
  std::lock_guard<std::mutex> lock(pool_mutex);
  // Newest first, so the first world goes last: it ends the web layer.
  while (raptor_instance* instance = made_instances) {
    made_instances = instance->made_next;
    raptor_free_uri(instance->xsd_integer);
    raptor_free_world(instance->world);
    delete instance;
  }
  first_instance = nullptr;
  idle_instances = nullptr;
  return 0;
}

int import_source(const char* db_name, const char* url, int format, int mode,
                  const char** log_number) {
  if (mode == MODE_UNASSERT && log_number) return ERR_FAILED;
  if (!db_name || !url) return ERR_FAILED;
  if (!get_database(db_name)) return ERR_NO_DATABASE;
  instance_holder raptor{take_instance()};
  if (!raptor.instance) return ERR_FAILED;
  try {
    import_context ctx;
    ctx.url = url;
    ctx.db_name = db_name;
    ctx.mode = log_number ? 0 : mode;
    ctx.raptor = raptor.instance;
    return run_import(&ctx, format, log_number);
  } catch (const std::bad_alloc&) {
    return ERR_FAILED;
  }
}
