// Loads a generated N-Triples file into a fresh database and sets the rate beside
// Raptor's parse-only rate (rapper -c) on the same file.
//
// Usage: bench_import [FILE [STATEMENTS]]; FILE defaults to x.nt in the build
// directory and is generated (1,000,000 statements) when missing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "interchange/interchange.h"
#include "runtime/config.h"
#include "runtime/status.h"
#include "store/store.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds that `rapper -c` takes to parse and count the file (the count it reports
// goes to *parsed), or a negative value when it fails.
double parse_only_seconds(const std::string& file, long* parsed) {
  std::string command = "rapper -c -i ntriples '" + file + "' 2>&1";
  auto start = std::chrono::steady_clock::now();
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  char line[512];
  while (fgets(line, sizeof line, out)) {
    if (const char* at = strstr(line, "returned ")) *parsed = atol(at + 9);
  }
  int rc = pclose(out);
  double elapsed = seconds_since(start);
  return rc == 0 ? elapsed : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = argc > 1 ? argv[1] : BENCH_DATA_FILE;
  std::string count = argc > 2 ? argv[2] : "1000000";
  if (!std::filesystem::exists(file)) {
    std::string command = "python3 '" BENCH_GENERATOR "' " + count + " '" + file + "'";
    if (system(command.c_str()) != 0) {
      fprintf(stderr, "cannot generate %s\n", file.c_str());
      return 1;
    }
  }
  file = std::filesystem::absolute(file).string();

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
  double parse = parse_only_seconds(file, &parsed);

  std::string url = "file://" + file;
  const char* number = nullptr;
  uint32_t before = assertion_count();
  auto start = std::chrono::steady_clock::now();
  int rc = import_source("bench", url.c_str(), FORMAT_NTRIPLES, MODE_ASSERT, &number);
  sync_database("bench");
  double import = seconds_since(start);
  uint32_t stored = assertion_count() - before;

  import_deinit();
  triple_store_deinit();
  config_deinit();
  if (chdir("/") == 0) std::filesystem::remove_all(dir);

  if (rc != 0) fprintf(stderr, "import returned %d\n", rc);
  double import_rate = stored / import;
  double parse_rate = parse > 0 ? parsed / parse : 0;
  printf("import %u statements in %.2f s: %.0f statements/s; rapper -c %ld statements in %.2f s:"
         " %.0f statements/s; ratio %.2f\n",
         stored, import, import_rate, parsed, parse, parse_rate,
         parse_rate > 0 ? import_rate / parse_rate : 0);
  return rc == 0 ? 0 : 1;
}
