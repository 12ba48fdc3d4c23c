// The port taken from PORT, and its log lines.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/server.h"
#include "settings_fixture.h"

namespace {

using PortTest = SettingsTest;

TEST_F(PortTest, Cases) {
  struct Case {
    const char* text;
    uint16_t port;
    const char* line;  // expected in the log, or nullptr for no "Binding" line
  };
  const Case kCases[] = {
      {"7002", 7002, "Binding = 7002\n"},
      {"0", 7001, nullptr},
      {"65536", 7001, nullptr},
      {"no number", 7001, nullptr},
      {"70000", 4464, "Binding = 4464\n"},  // low 16 bits
      {"7001xyz", 7001, "Binding = 7001\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    configure({std::string("--PORT=") + c.text});
    EXPECT_EQ(get_server_port(), c.port);
    if (c.line) {
      EXPECT_EQ(log(), c.line);
    } else {
      EXPECT_EQ(log().find("Binding"), std::string::npos);
    }
  }
}

TEST_F(PortTest, UnsetAsksForTheSetting) {
  unsetenv("VELMO_PORT");
  configure({});
  EXPECT_EQ(get_server_port(), 0);
  EXPECT_EQ(log(),
            "\nPlease set the server port by setting the environment variable VELMO_PORT\n"
            ".e.g., export VELMO_PORT=7001\n");
}

}  // namespace

// Accept failures that the listener retries: each reason at most once a second.
TEST_F(SettingsTest, AcceptFailuresLoggedOnceASecondPerReason) {
  configure({"--VERBOSITY_MASK=F00"});
  struct Step {
    int error;
    int64_t now_ms;
    int logged;
  };
  const Step kSteps[] = {
      {EMFILE, 5000, 1}, {EMFILE, 5001, 0}, {ENFILE, 5002, 1},  // another reason has its own second
      {EMFILE, 5999, 0}, {EMFILE, 6000, 1}, {ENFILE, 6001, 0}, {ENFILE, 7002, 1},
  };
  accept_warnings warnings{};
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::to_string(s.error) + " at " + std::to_string(s.now_ms));
    EXPECT_EQ(warn_accept_failure(&warnings, s.error, s.now_ms), s.logged);
  }
  std::string emfile = "server: accept failed, retrying: " + std::string(strerror(EMFILE)) + "\n";
  std::string enfile = "server: accept failed, retrying: " + std::string(strerror(ENFILE)) + "\n";
  EXPECT_EQ(log(), emfile + enfile + emfile + enfile);
}
