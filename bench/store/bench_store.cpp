// Assert speed against raw Berkeley DB puts, warm look-up rates of each kind, and
// eight reader threads against one, over the generated benchmark statements.
//
// bench_store [--sizes=100000,1000000] [--cache-mb=N]
//             [--reader-handles=1] [--threads=8]
// VELMO_BENCH_STATEMENTS, when set, is the one size in place of the default two.
#include <db.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gen/ntriples_gen.h"
#include "runtime/config.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace {

// Statements asserted under one exclusive guard, as a load writes them.
constexpr size_t kBatch = 4096;

// The one datatype read_term tells apart. A literal with another datatype stays TERM_LITERAL, and
// its datatype is dropped.
const char kIntegerType[] = "http://www.w3.org/2001/XMLSchema#integer";

// One parsed statement, owning its texts. target keeps the text as written even for an integer:
// "007" leaves target "007" and integer 7. integer is 0 for the other kinds. The look-ups and
// batches get pointers into these strings, so a triple must stay in place and unchanged while they
// run.
struct triple {
  std::string subject, arc, target;
  int kind;
  int32_t integer;
  term_value value() const { return kind == TERM_INTEGER ? int_term(integer) : text_term(target.c_str()); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Appends code point c as one to four UTF-8 bytes. For U+00E9, c >> 6 is 3 and c & 0x3F is 0x29,
// giving the bytes C3 A9.
void append_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += char(c);
  } else if (c < 0x800) {
    *out += char(0xC0 | (c >> 6));
    *out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += char(0xE0 | (c >> 12));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  } else {
    *out += char(0xF0 | (c >> 18));
    *out += char(0x80 | ((c >> 12) & 0x3F));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  }
}

// One term of an N-Triples line at *p: <iri>, _:label or "literal" with an optional
// language or datatype. Sets *kind; false for anything else.
bool read_term(const char*& p, std::string* text, int* kind) {
  while (*p == ' ' || *p == '\t') p++;
  text->clear();
  if (*p == '<') {
    const char* end = strchr(p, '>');
    if (!end) return false;
    // An IRI is stored without its angle brackets, while a blank node below keeps its "_:". That
    // prefix is what tells the two apart afterwards, as both get TERM_RESOURCE.
    text->assign(p + 1, end);
    p = end + 1;
    *kind = TERM_RESOURCE;
    return true;
  }
  if (p[0] == '_' && p[1] == ':') {
    const char* end = p;
    while (*end && *end != ' ' && *end != '\t') end++;
    text->assign(p, end);
    p = end;
    *kind = TERM_RESOURCE;
    return true;
  }
  // An empty line, a '#' comment or the closing dot ends here, and read_ntriples then skips the
  // whole line.
  if (*p != '"') return false;
  for (p++; *p && *p != '"'; p++) {
    if (*p != '\\') {
      *text += *p;
      continue;
    }
    char e = *++p;
    switch (e) {
      case 't': *text += '\t'; break;
      case 'n': *text += '\n'; break;
      case 'r': *text += '\r'; break;
      case 'u':
      case 'U': {
        int digits = e == 'u' ? 4 : 8;
        append_utf8(text, uint32_t(strtoul(std::string(p + 1, size_t(digits)).c_str(), nullptr, 16)));
        p += digits;
        break;
      }
      default: *text += e;
    }
  }
  if (*p != '"') return false;
  p++;
  *kind = TERM_LITERAL;
  // A language tag is stepped over and not kept, so "chat"@fr and "chat"@en yield the same text
  // and kind.
  if (*p == '@') {
    while (*p && *p != ' ') p++;
  } else if (p[0] == '^' && p[1] == '^' && p[2] == '<') {
    const char* end = strchr(p, '>');
    if (!end) return false;
    if (std::string(p + 3, end) == kIntegerType) *kind = TERM_INTEGER;
    p = end + 1;
  }
  return true;
}

// Parses the whole file into memory up front, so that no rate includes parsing. Lines with fewer
// than three readable terms are dropped silently, and a file that cannot be opened gives an empty
// vector, which run_size reports.
std::vector<triple> read_ntriples(const std::string& path) {
  std::vector<triple> triples;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const char* p = line.c_str();
    triple t;
    // read_term needs somewhere to put these kinds, but only the target's kind is kept.
    int subject_kind, arc_kind;
    if (!read_term(p, &t.subject, &subject_kind) || !read_term(p, &t.arc, &arc_kind) ||
        !read_term(p, &t.target, &t.kind))
      continue;
    t.integer = t.kind == TERM_INTEGER ? int32_t(strtol(t.target.c_str(), nullptr, 10)) : 0;
    triples.push_back(std::move(t));
  }
  return triples;
}

// Writes the generated document of n statements; exits when it cannot.
std::string data_file(long n) {
  // The size is part of the name, so each size has its own file. The fixed seed asks the generator
  // for the same document on each run.
  std::string path = std::string(VELMO_BENCH_WORK) + "/statements_" + std::to_string(n) + ".nt";
  ntriples_shape shape;
  if (generate_ntriples(path.c_str(), n, GEN_DEFAULT_SEED, &shape) != 0) {
    fprintf(stderr, "bench_store: cannot generate %ld statements into %s: %s\n", n, path.c_str(),
            strerror(errno));
    exit(1);
  }
  return path;
}

// Deletes whatever the directory held, so each measurement starts from empty files. A store still
// running in it must be stopped first, as run_size does between its rounds.
std::string fresh_dir(const char* name) {
  std::string dir = std::string(VELMO_BENCH_WORK) + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Brings up configuration first, then the store; stop_store takes them down in reverse order. A
// store that fails to start ends the process.
void start_store(const std::string& dir) {
  std::string arg = "--DIR=" + dir;
  // Arrays rather than literals, because the elements of argv are pointers to writable char.
  char program[] = "bench_store", mask[] = "--VERBOSITY_MASK=200";
  char* argv[] = {program, arg.data(), mask};
  config_init(3, argv);
  if (triple_store_init() != 0) {
    fprintf(stderr, "store did not start in %s\n", dir.c_str());
    exit(1);
  }
}

void stop_store() {
  triple_store_deinit();
  config_deinit();
}

// Loads all statements into a new store and returns statements per second. Creating the directory
// and opening the database are not timed, but the final sync is. The store is left running with
// its data: run_size does its look-ups on it, and the caller must call stop_store.
double assert_all(const std::vector<triple>& triples) {
  std::string dir = fresh_dir("store");
  start_store(dir);
  open_named_database("bench", 1, nullptr);
  auto start = std::chrono::steady_clock::now();
  // In batches of a load's size, each under its guard, as a load writes.
  std::vector<batch_statement> items;
  // With 100000 statements this makes 24 full batches and a last one of 1696, which std::min cuts
  // to size.
  for (size_t first = 0; first < triples.size(); first += kBatch) {
    database_guard guard("bench", database_guard::EXCLUSIVE);
    items.clear();
    for (size_t i = first; i < std::min(triples.size(), first + kBatch); i++) {
      const triple& t = triples[i];
      items.push_back(batch_statement{t.subject.c_str(), t.arc.c_str(), t.value(), t.kind, 0});
    }
    update_batch("bench", items.data(), items.size(), UPDATE_ASSERT, "0");
    guard.release();
  }
  // Inside the timed span, to match the file syncs that raw_puts also times.
  sync_database("bench");
  return double(triples.size()) / seconds_since(start);
}

// The three puts of each statement straight into plain B-tree files, with the same
// records and cache size as the store: in an environment without transactions, or
// (logged) in one with the store's log, in transactions of a batch each, made
// durable at the end.
double raw_puts(const std::vector<triple>& triples, uint32_t cache, bool logged) {
  std::string dir = fresh_dir(logged ? "raw-logged" : "raw");
  DB_ENV* env = nullptr;
  db_env_create(&env, 0);
  // A cache of 0 leaves the library's default. The cache and log settings have to be made before
  // the environment is opened.
  if (cache) env->set_cachesize(env, 0, cache, 1);
  uint32_t flags = DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE | DB_THREAD;
  if (logged) {
    // Berkeley DB does not create the log directory itself, so it must exist before the open.
    // set_lg_dir takes it relative to the environment's home.
    std::filesystem::create_directory(dir + "/log");
    env->set_lg_dir(env, "log");
    env->set_lg_bsize(env, 4u << 20);
    env->set_lg_max(env, 32u << 20);
    flags |= DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK;
  }
  env->open(env, dir.c_str(), flags, 0);
  DB* files[3];
  const char* names[3] = {"findex.db", "rindex.db", "arcindex.db"};
  for (int i = 0; i < 3; i++) {
    db_create(&files[i], env, 0);
    // Lets one key hold several records. Without it a second target of the same subject and arc
    // would replace the first, and arcindex.db would keep one subject per arc. It must be set
    // before the open.
    files[i]->set_flags(files[i], DB_DUP);
    // A handle has to be opened transactionally before puts may pass it a transaction, hence
    // DB_AUTO_COMMIT in the logged case.
    files[i]->open(files[i], nullptr, names[i], nullptr, DB_BTREE,
                   DB_CREATE | DB_THREAD | (logged ? DB_AUTO_COMMIT : 0), 0664);
  }
  auto start = std::chrono::steady_clock::now();
  std::string key, value, subject_value;
  DB_TXN* txn = nullptr;
  size_t in_batch = 0;
  for (const triple& t : triples) {
    // Begun only when a statement is there to write, so no empty transaction is left at the end.
    // Without logging txn stays null, and the commits below are passed over.
    if (logged && !txn) env->txn_begin(env, nullptr, &txn, 0);
    std::string target = t.kind == TERM_INTEGER ? std::to_string(t.integer) : t.target;
    // For subject s, arc p and text target t, findex.db gets the key "s|p" with t in its record,
    // rindex.db gets "t|p" and arcindex.db gets "p", the last two with s in the record.
    key = t.subject + "|" + t.arc;
    value = std::to_string(t.kind) + "\t0\n" + target;
    subject_value = "1\t0\n" + t.subject;
    std::string reverse_key = target + "|" + t.arc;
    std::pair<const std::string*, const std::string*> items[3] = {
        {&key, &value}, {&reverse_key, &subject_value}, {&t.arc, &subject_value}};
    for (int i = 0; i < 3; i++) {
      DBT k = {}, d = {};
      // The DBT only borrows the string's bytes for the duration of the put. The sizes leave out
      // the terminating zero.
      k.data = const_cast<char*>(items[i].first->data());
      k.size = uint32_t(items[i].first->size());
      d.data = const_cast<char*>(items[i].second->data());
      d.size = uint32_t(items[i].second->size());
      files[i]->put(files[i], txn, &k, &d, 0);
    }
    // Counts statements, not puts: a full transaction holds 4096 statements, or 12288 puts. The
    // handle is invalid after commit, so it is set to null and the next statement begins another.
    if (txn && ++in_batch == kBatch) {
      txn->commit(txn, DB_TXN_NOSYNC);
      txn = nullptr;
      in_batch = 0;
    }
  }
  // Commits the last, partly filled batch. DB_TXN_NOSYNC leaves the log unforced at each commit,
  // so the single log_flush below makes them all durable.
  if (txn) txn->commit(txn, DB_TXN_NOSYNC);
  if (logged) env->log_flush(env, nullptr);
  for (DB* f : files) f->sync(f, 0);
  // Taken after the syncs but before the closes. The files must be closed before their
  // environment.
  double rate = double(triples.size()) / seconds_since(start);
  for (DB* f : files) f->close(f, 0);
  env->close(env, 0);
  return rate;
}

// Takes ownership of raw and frees it on return. The count stops at the first non-zero
// result_next, whatever its reason.
long walk(result_set* raw) {
  result_set_ptr rs(raw);
  long items = 0;
  while (result_next(rs.get()) == 0) items++;
  return items;
}

// Runs one look-up over the sample and prints its rate.
void time_lookup(const char* name, const std::vector<const triple*>& sample,
                 const std::function<long(const triple&)>& lookup) {
  long items = 0;
  for (const triple* t : sample) items += lookup(*t);  // warm
  // Drops the warm pass's count, so that items each is an average over the timed pass alone.
  items = 0;
  auto start = std::chrono::steady_clock::now();
  for (const triple* t : sample) items += lookup(*t);
  // Read once, so both printed figures rest on the same time: 100000 look-ups in 0.5 s print as
  // 200000 look-ups/s and 5.00 us each.
  double s = seconds_since(start);
  printf("  look-up %-15s %10.0f look-ups/s  %7.2f us each  (%.1f items each)\n", name,
         double(sample.size()) / s, s * 1e6 / double(sample.size()),
         double(items) / double(sample.size()));
}

// Takes no guard itself; its callers hold one on "bench". A failed look-up counts as 0 items.
long targets_of(const triple& t) {
  result_set* rs = nullptr;
  return get_targets("bench", t.subject.c_str(), t.arc.c_str(), &rs) == 0 ? walk(rs) : 0;
}

// Total rate of `threads` threads each running get_targets over the sample, every
// look-up under a shared guard as a select holds it.
double reader_rate(const std::vector<const triple*>& sample, int threads) {
  std::vector<std::thread> workers;
  auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < threads; w++)
    workers.emplace_back([&sample, w] {
      for (size_t i = 0; i < sample.size(); i++) {
        database_guard guard("bench", database_guard::SHARED);
        // Each worker starts 7919 entries after the previous one and wraps round, so all cover the
        // full sample without reading the same entry in step. With 100000 entries, worker 7 starts
        // at 55433.
        targets_of(*sample[(i + size_t(w) * 7919) % sample.size()]);
      }
    });
  for (std::thread& t : workers) t.join();
  // Every thread does the full sample, so the work grows with the thread count: 8 threads over
  // 100000 entries make 800000 look-ups. Starting the threads is part of the time.
  return double(sample.size()) * threads / seconds_since(start);
}

void run_size(long n, uint32_t cache, bool reader_handles, int threads) {
  std::string path = data_file(n);
  std::vector<triple> triples = read_ntriples(path);
  if (triples.empty()) {
    fprintf(stderr, "bench_store: no statements read from %s\n", path.c_str());
    exit(1);
  }
  // The temporary string behind c_str() lives until the printf call is over, so the pointer stays
  // valid.
  printf("== %zu statements, cache %s%s\n", triples.size(),
         cache ? (std::to_string(cache >> 20) + " MiB").c_str() : "library default",
         reader_handles ? ", readers on private handles" : "");
  // Best of two alternating runs each, so that a burst of other work on the machine
  // does not decide the ratio.
  double raw = 0, logged = 0, asserted = 0;
  for (int round = 0; round < 2; round++) {
    raw = std::max(raw, raw_puts(triples, cache, false));
    logged = std::max(logged, raw_puts(triples, cache, true));
    // The first round's store must be down before assert_all clears its directory. The second
    // round's store stays up for the look-ups below.
    if (round > 0) stop_store();
    asserted = std::max(asserted, assert_all(triples));
  }
  printf("  assert          %10.0f statements/s\n", asserted);
  printf("  raw 3 puts      %10.0f statements/s\n", raw);
  // Compares best with best, which may come from different rounds. The target is only printed and
  // does not affect the exit status.
  printf("  assert / raw    %10.2f (target >= 0.50)\n", asserted / raw);
  printf("  raw, logged     %10.0f statements/s (in transactions of %zu)\n", logged, kBatch);
  printf("  assert / logged %10.2f\n", asserted / logged);

  // A fixed seed gives the same picks for the same statements. Entries may repeat, and they point
  // into triples, which must not change from here on.
  std::mt19937 random(7);
  std::vector<const triple*> sample;
  for (int i = 0; i < 100000; i++) sample.push_back(&triples[random() % triples.size()]);
  {
  // One guard spans all the single-thread look-ups, so its cost is not in their rates, unlike in
  // reader_rate. The enclosing block ends it before the write test asks for an exclusive guard.
  database_guard guard("bench", database_guard::SHARED);
  time_lookup("has_assertion", sample, [](const triple& t) {
    return long(has_assertion("bench", t.subject.c_str(), t.arc.c_str(), t.kind, t.value()));
  });
  time_lookup("get_targets", sample, targets_of);
  time_lookup("get_arcs_out", sample, [](const triple& t) {
    result_set* rs = nullptr;
    return get_arcs_out("bench", t.subject.c_str(), &rs) == 0 ? walk(rs) : 0;
  });
  time_lookup("get_arcs_in", sample, [](const triple& t) {
    result_set* rs = nullptr;
    return get_arcs_in("bench", t.kind, t.value(), &rs) == 0 ? walk(rs) : 0;
  });
  time_lookup("get_sources", sample, [](const triple& t) {
    result_set* rs = nullptr;
    return get_sources("bench", t.kind, t.value(), t.arc.c_str(), &rs) == 0 ? walk(rs) : 0;
  });
  // Far fewer entries than the other look-ups use, because each one walks all the sources of an
  // arc, and time_lookup does so twice.
  std::vector<const triple*> arcs(sample.begin(), sample.begin() + 200);
  time_lookup("get_arc_sources", arcs, [](const triple& t) {
    result_set* rs = nullptr;
    return get_arc_sources("bench", t.arc.c_str(), &rs) == 0 ? walk(rs) : 0;
  });
  auto start = std::chrono::steady_clock::now();
  result_set* rs = nullptr;
  // Timed in one pass, with no warm-up of its own.
  long all = find_statements("bench", nullptr, nullptr, 0, term_value{}, &rs) == 0 ? walk(rs) : 0;
  printf("  full walk       %10.0f statements/s (%ld statements)\n", double(all) / seconds_since(start), all);
  }

  // A write command and a select, one after the other: every look-up after a write
  // meets the write's flush and reopens its reader handle.
  {
    auto start = std::chrono::steady_clock::now();
    const int pairs = 2000;
    for (int i = 0; i < pairs; i++) {
      const triple& t = *sample[size_t(i)];
      {
        // The inner block gives up the exclusive guard before the shared one is taken. The target
        // i differs in each pass, so a subject that the sample repeats still gets a new statement.
        database_guard guard("bench", database_guard::EXCLUSIVE);
        assert_triple("bench", t.subject.c_str(), "http://example.org/bench/extra",
                      int_term(i), TERM_INTEGER);
        sync_database("bench");
      }
      database_guard guard("bench", database_guard::SHARED);
      targets_of(t);
    }
    printf("  write+sync then look-up %8.0f pairs/s\n", pairs / seconds_since(start));
  }
  double one = reader_rate(sample, 1);
  double many = reader_rate(sample, threads);
  printf("  readers 1       %10.0f look-ups/s\n", one);
  printf("  readers %-2d      %10.0f look-ups/s, %.2fx one thread (target >= 4x)\n", threads, many,
         many / one);
  // Stops the store that the last assert_all left running, so the next size can start its own.
  stop_store();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes = {100000, 1000000};
  // Replaces both default sizes; a --sizes argument, read later, overrides it in turn.
  if (const char* size = getenv("VELMO_BENCH_STATEMENTS")) sizes = {atol(size)};
  uint32_t cache = STORE_CACHE_BYTES;
  int threads = 8;
  bool reader_handles = true;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strncmp(a, "--sizes=", 8) == 0) {
      sizes.clear();
      for (const char* p = a + 8; *p;) {
        char* end;
        sizes.push_back(strtol(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        // Reached with text left only when the number was not followed by a comma. "1000,5k" gives
        // 1000 and 5 and stops at the k, where the loop would otherwise make no progress.
        if (end == p && *p) break;
      }
    } else if (strncmp(a, "--cache-mb=", 11) == 0) {
      // Megabytes to bytes: 64 becomes 67108864. With 0, raw_puts keeps the library's default
      // cache.
      cache = uint32_t(atoi(a + 11)) << 20;
    } else if (strncmp(a, "--reader-handles=", 17) == 0) {
      reader_handles = atoi(a + 17) != 0;
    } else if (strncmp(a, "--threads=", 10) == 0) {
      threads = atoi(a + 10);
    }
  }
  std::filesystem::create_directories(VELMO_BENCH_WORK);
  // Set before run_size starts the first store, and not changed between sizes.
  set_store_tuning(cache, reader_handles);
  for (long n : sizes) run_size(n, cache, reader_handles, threads);
  // Each run_size has stopped its store by now, so these directories are no longer in use. The
  // generated .nt files are left in place.
  std::filesystem::remove_all(std::string(VELMO_BENCH_WORK) + "/store");
  std::filesystem::remove_all(std::string(VELMO_BENCH_WORK) + "/raw");
  std::filesystem::remove_all(std::string(VELMO_BENCH_WORK) + "/raw-logged");
  return 0;
}
