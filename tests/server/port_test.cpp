// The port taken from PORT, and its log lines.
#include <cstdlib>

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
