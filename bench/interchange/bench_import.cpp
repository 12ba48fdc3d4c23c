// Loads an N-Triples file into a fresh database, then a second generated document of
// as many statements into the database that holds the first, and sets the rate of
// each beside Raptor's parse-only rate (rapper -c) on the first file.
//
// Usage: bench_import [FILE | --statements=N]; without a FILE, a document of N
// generated statements (default VELMO_BENCH_STATEMENTS, else 1,000,000) is written
// into the build directory, and the second beside it.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "gen/ntriples_gen.h"
#include "interchange/interchange.h"
#include "runtime/config.h"
#include "runtime/status.h"
#include "store/store.h"

namespace {

// The steady clock never steps back, so a change of the wall clock during a load cannot distort
// the interval.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  const char* size = getenv("VELMO_BENCH_STATEMENTS");
  long count = size ? atol(size) : 1000000;
  for (int i = 1; i < argc; i++) {
    // 13 is the length of "--statements=". Any other argument is taken as the input path, and the
    // last one given wins, so a mistyped option ends at the check for a regular file below.
    if (strncmp(argv[i], "--statements=", 13) == 0) {
      count = atol(argv[i] + 13);
    } else {
      file = argv[i];
    }
  }
  if (file.empty()) {
    file = BENCH_DATA_FILE;
    ntriples_shape shape;
    // atol returns 0 for text that is not a number, so such a count is refused here before
    // anything is generated.
    if (count <= 0 || generate_ntriples(file.c_str(), count, GEN_DEFAULT_SEED, &shape) != 0) {
      fprintf(stderr, "bench_import: cannot generate %ld statements into %s: %s\n", count,
              file.c_str(), strerror(errno));
      return 1;
    }
  } else if (!std::filesystem::is_regular_file(file)) {
    fprintf(stderr, "bench_import: no file %s\n", file.c_str());
    return 1;
  }
  file = std::filesystem::absolute(file).string();

  // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
  // to a literal.
  char pattern[] = "/tmp/velmo-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  std::string dir_arg = "--DIR=" + dir;
  std::string mask_arg = "--VERBOSITY_MASK=200";
  char name[] = "bench_import";
  char* args[] = {name, dir_arg.data(), mask_arg.data()};
  config_init(3, args);
  if (triple_store_init() != 0 || import_init() != 0 ||
      open_named_database("bench", 1, nullptr) != 0) {
    fprintf(stderr, "cannot set up the store in %s\n", dir.c_str());
    return 1;
  }

  long parsed = 0;
  double parse = rapper_parse_seconds(file.c_str(), &parsed);
  std::string second_file = std::string(BENCH_DATA_FILE) + ".second.nt";
  ntriples_shape second;
  // The second document matches the size rapper counted: a FILE of 250,000 statements gets a
  // second of 250,000. When rapper gives no count, the requested or default count is used.
  if (generate_ntriples(second_file.c_str(), parsed > 0 ? parsed : count, GEN_SECOND_SEED, &second,
                        GEN_SECOND_ENTITY_BASE) != 0) {
    fprintf(stderr, "bench_import: cannot generate %s: %s\n", second_file.c_str(), strerror(errno));
    return 1;
  }

  // Loads the file into the database; its seconds, the statements it stored into *stored.
  auto load = [](const std::string& path, uint32_t* stored, int* rc) {
    std::string url = "file://" + path;
    const char* number = nullptr;
    // The counter covers the whole store, so the difference keeps the first load's statements out
    // of the second's figure.
    uint32_t before = assertion_count();
    auto start = std::chrono::steady_clock::now();
    *rc = import_source("bench", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number);
    // The sync falls inside the timed span, so the rate includes it. Its failure is recorded only
    // if the import succeeded, which keeps the import's own code.
    if (sync_database("bench") != 0 && *rc == 0) *rc = ERR_FAILED;
    double seconds = seconds_since(start);
    *stored = assertion_count() - before;
    return seconds;
  };
  uint32_t stored = 0, second_stored = 0;
  int rc = 0, second_rc = 0;
  double import = load(file, &stored, &rc);
  // This must follow the first load, since it measures an import into a database that already
  // holds data.
  double second_import = load(second_file, &second_stored, &second_rc);

  import_deinit();
  triple_store_deinit();
  config_deinit();
  // The directory goes only after the store is shut down and the process has moved to /, so it
  // never deletes its own working directory.
  if (chdir("/") == 0) std::filesystem::remove_all(dir);

  if (rc != 0) fprintf(stderr, "bench_import: import returned %d\n", rc);
  if (second_rc != 0) fprintf(stderr, "bench_import: the second import returned %d\n", second_rc);
  // This also keeps empty loads out of the rates. A load that failed after storing something still
  // gets its figures printed, and the exit status reports the failure.
  if (stored == 0 || second_stored == 0) {
    fprintf(stderr, "bench_import: no statements imported from %s\n",
            (stored == 0 ? file : second_file).c_str());
    return 1;
  }
  if (parse < 0)
    fprintf(stderr, "bench_import: rapper -c failed on %s (is raptor2-utils installed?)\n",
            file.c_str());
  double import_rate = stored / import, second_rate = second_stored / second_import;
  // Without a usable parse time the rate is 0 and both ratios print as 0.000. Otherwise, 1,000,000
  // statements parsed in 0.5 s and imported in 4 s give 2,000,000/s and 250,000/s, a ratio of
  // 0.125.
  double parse_rate = parse > 0 ? parsed / parse : 0;
  printf("rapper -c %ld statements in %.2f s: %.0f statements/s\n", parsed, parse, parse_rate);
  printf("import %u statements into an empty database in %.2f s: %.0f statements/s; ratio to "
         "rapper -c %.3f\n",
         stored, import, import_rate, parse_rate > 0 ? import_rate / parse_rate : 0);
  printf("import %u statements into the database holding the first in %.2f s: %.0f statements/s; "
         "ratio to rapper -c %.3f\n",
         second_stored, second_import, second_rate, parse_rate > 0 ? second_rate / parse_rate : 0);
  // A rapper failure alone does not change the exit status, as it only supplies the comparison.
  return rc == 0 && second_rc == 0 ? 0 : 1;
}
