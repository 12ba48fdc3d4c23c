// Settings precedence, the configuration file window, the verbosity mask and the log.
#include "runtime/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

// Redirects standard output to a temporary file for the life of the object.
class StdoutCapture {
 public:
  // Works on the file descriptor, not the FILE, so whatever reaches descriptor 1 is caught,
  // including output from code that set itself up before the capture began.
  StdoutCapture() {
    // Text still buffered from before would otherwise be flushed into the temporary file and show
    // up as captured.
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(fileno(stdout));
    dup2(fileno(file_), fileno(stdout));
  }
  ~StdoutCapture() { restore(); fclose(file_); }
  // Ends the capture: output after this call goes to the real standard output again. A second call
  // returns the same text, since the file is rewound and kept until destruction.
  std::string text() {
    restore();
    std::string out;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }
 private:
  // Runs from both text() and the destructor; saved_ at -1 marks the work as done. The flush must
  // come before dup2, while the descriptor still leads to the file, or the tail of the output
  // would be lost to the capture.
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, fileno(stdout));
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_ = -1;
};

// The process id keeps test processes running side by side off each other's files.
std::string temp_path(const char* name) {
  return testing::TempDir() + "velmo_config_" + std::to_string(getpid()) + "_" + name;
}

// Supplies the program name that precedes the real arguments. The result is the number of problems
// met, 0 when all settings were accepted.
int init(std::vector<std::string> args) {
  args.insert(args.begin(), "velmo");
  return config_from(args);
}

// Keeps a missing setting apart from one that is present but empty, as "--PORT=" gives.
std::string setting(const char* name) {
  const char* v = get_setting(name);
  return v ? v : "<none>";
}

class Config : public testing::Test {
 protected:
  // Also runs after tests that already called config_deinit themselves, so a repeated call has to
  // be harmless.
  void TearDown() override {
    config_deinit();
    unsetenv("VELMO_PORT");
  }
};

}  // namespace

TEST_F(Config, CommandLine) {
  struct Case { std::vector<std::string> args; const char* name; const char* value; };
  // Names are stored in upper case and end at the first '=', so "--DIR=/data/x=y" keeps "x=y" in
  // its value. Of two equal names on the command line the last wins, the reverse of the file.
  const Case cases[] = {
      {{"--port=7001"}, "PORT", "7001"},
      {{"-port=7001", "port=7001"}, "PORT", "<none>"},
      {{"--DIR=/data/x=y"}, "DIR", "/data/x=y"},
      {{"--PORT="}, "PORT", ""},
      {{"--=7001", "--PORT"}, "PORT", "<none>"},
      {{"--PORT=7001", "--PORT=7002"}, "PORT", "7002"},
      {{"-- port=1"}, " PORT", "1"},  // nothing is trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    init(c.args);
    EXPECT_EQ(setting(c.name), c.value);
    config_deinit();
  }
}

TEST_F(Config, PrecedenceOfLineFileAndEnvironment) {
  std::string path = temp_path("precedence.cfg");
  // '#' has no special meaning: "# a=b" defines the name "# A", while "# comment" defines nothing
  // for want of a '='.
  write_file(path, "PORT=7003\nPORT=7004\n PORT=9\n# comment\n# a=b\nDIR=/d\r\nUSERS=u\rx\n");
  setenv("VELMO_PORT", "7005", 1);
  setenv("VELMO_IP_RANGES", "ranges", 1);

  EXPECT_EQ(init({"--CONFIG_FILE=" + path}), 0);
  EXPECT_EQ(setting("PORT"), "7003");   // the first line of a name wins
  EXPECT_EQ(setting(" PORT"), "9");
  EXPECT_EQ(setting("# A"), "b");
  EXPECT_EQ(setting("DIR"), "/d");      // carriage return before line feed dropped
  EXPECT_EQ(setting("USERS"), "u\rx");  // a lone carriage return stays
  EXPECT_EQ(setting("IP_RANGES"), "ranges");
  setenv("VELMO_IP_RANGES", "changed", 1);
  EXPECT_EQ(setting("IP_RANGES"), "ranges");  // read once, then cached
  config_deinit();

  init({"--CONFIG_FILE=" + path, "--PORT=7001"});
  EXPECT_EQ(setting("PORT"), "7001");
  config_deinit();

  // With PORT gone from both the file and the command line, the lookup falls through to
  // VELMO_PORT.
  write_file(path, "DIR=/d\n");
  init({"--CONFIG_FILE=" + path});
  EXPECT_EQ(setting("PORT"), "7005");  // only the environment has it
  // TearDown clears only VELMO_PORT, so this variable would leak into later tests.
  unsetenv("VELMO_IP_RANGES");
  remove(path.c_str());
}

TEST_F(Config, LineLengthWindow) {
  std::string path = temp_path("window.cfg");
  std::string name = "LONG=";
  // The longest accepted line has 2047 characters without its line feed: 5 for "LONG=" and 2042
  // for the value. One more makes the reader stop there.
  std::string ok = name + std::string(2047 - name.size(), 'v');
  std::string too_long = name + std::string(2048 - name.size(), 'w');

  write_file(path, "A=1\n" + ok + "\nB=2");  // the last line has no line feed
  init({"--CONFIG_FILE=" + path});
  EXPECT_EQ(setting("LONG").size(), 2047 - name.size());
  EXPECT_EQ(setting("B"), "2");
  config_deinit();

  write_file(path, "A=1\n" + too_long + "\nB=2\n");
  init({"--CONFIG_FILE=" + path});
  EXPECT_EQ(setting("A"), "1");
  EXPECT_EQ(setting("LONG"), "<none>");
  EXPECT_EQ(setting("B"), "<none>");  // nothing after the long line counts
  config_deinit();

  write_file(path, "CONFIG_FILE=/elsewhere\n");
  init({"--CONFIG_FILE=" + path});
  EXPECT_EQ(setting("CONFIG_FILE"), path);
  remove(path.c_str());
}

TEST_F(Config, VerbosityMask) {
  struct Case { const char* text; bool accepted; uint32_t probe; int enabled; };
  // Masks are read as hexadecimal, with or without 0x. A refused one leaves LOG_INFO on and
  // LOG_TRACE off; "7FF" differs from the accepted "700" only in its low eight bits.
  const Case cases[] = {
      {"1F00", true, LOG_TRACE, 1},
      {"0x1800", true, LOG_WARNING, 1},
      {"0x1800", true, LOG_INFO, 0},
      {"700", true, LOG_INFO, 1},
      {"7FF", false, LOG_INFO, 1},
      {"700 ", false, LOG_TRACE, 0},
      {"", true, LOG_ALL, 0},  // an empty mask is 0: nothing at all is logged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StdoutCapture out;
    int problems = init({std::string("--VERBOSITY_MASK=") + c.text});
    // Taken before the checks, so that a failure report goes to the real output and not into the
    // capture.
    std::string printed = out.text();
    EXPECT_EQ(problems, c.accepted ? 0 : 1);
    EXPECT_EQ(log_enabled(c.probe), c.enabled);
    if (c.accepted) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(printed, std::string("The verbosity mask was set to an illegal value (") + c.text + ").\n");
    }
    config_deinit();
  }
}

TEST_F(Config, MissingFilesAreCountedAndLogged) {
  StdoutCapture out;
  int problems = init({"--CONFIG_FILE=/nonexistent/velmo.cfg", "--LOG_FILE=/nonexistent/velmo.log"});
  EXPECT_EQ(problems, 2);
  EXPECT_EQ(out.text(),
            "I can't open the file specified as config file (/nonexistent/velmo.cfg).\n"
            "I can't open the file specified as log file (/nonexistent/velmo.log).\n");
}

TEST_F(Config, LogGoesToBothStreamsWholeLines) {
  std::string path = temp_path("velmo.log");
  remove(path.c_str());
  std::string printed;
  {
    StdoutCapture out;
    init({"--LOG_FILE=" + path, "--VERBOSITY_MASK=7FF"});
    EXPECT_EQ(log_output(LOG_TRACE, "hidden\n"), 0);
    // The result is the number of characters written, 4 for "x=5\n"; the suppressed line above
    // gives 0.
    EXPECT_EQ(log_output(LOG_INFO, "%s=%d\n", "x", 5), 4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([t] {
        // Each thread fills its lines with 300 copies of its own letter, so a line broken into by
        // another thread shows a foreign letter.
        for (int i = 0; i < 200; i++) log_output(LOG_ERROR, "thread %d line %d %s\n", t, i, std::string(300, 'a' + t).c_str());
      });
    }
    for (auto& th : threads) th.join();
    printed = out.text();
  }
  // Read before config_deinit, so lines must reach the file without waiting for the log to be
  // closed.
  std::string logged = read_file(path);
  // The refused mask reaches the log file opened just before it.
  EXPECT_EQ(logged.rfind("The verbosity mask was set to an illegal value (7FF).\nx=5\n", 0), 0u);
  EXPECT_NE(printed.find("x=5\n"), std::string::npos);
  for (const std::string& text : {printed, logged}) {
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("thread ", 0) != 0) continue;
      count++;
      char letter = line.back();
      EXPECT_EQ(line.substr(line.size() - 300), std::string(300, letter)) << line.substr(0, 20);
    }
    // 4 threads with 200 lines each: none lost, none doubled.
    EXPECT_EQ(count, 800);
  }
  remove(path.c_str());
}

TEST_F(Config, LogAllNeedsSomeBit) {
  // A single bit is enough for LOG_ALL; only the empty mask in VerbosityMask silences it.
  init({"--VERBOSITY_MASK=100"});
  StdoutCapture out;
  EXPECT_GT(log_output(LOG_ALL, "all\n"), 0);
  EXPECT_EQ(out.text(), "all\n");
}
