// Installing and removing the service, and the dispatcher's STOP on a stop signal.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>

#include "server/server.h"
#include "server/service_layer.h"
#include "settings_fixture.h"

namespace {

// Exercises installing, updating, removing and dispatching a service against a registry file kept
// in the test's own temporary directory. Several tests go through run_configure, which rebuilds
// the settings and then installs or uninstalls, and judge the outcome by the log text and the
// command line read back. The last test creates a service directly and runs service_dispatch, with
// test_main and test_handler sharing the variables of this namespace. Each configure removes the
// log file first, so an expectation on log() sees only what was written after the latest one.
class ServiceTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    registry_ = dir_ + "/registry";
  }
  // config_init with the registry of this test and args, as the program sees them.
  void run_configure(int install, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--REGISTRY_FILE=" + registry_};
    all.insert(all.end(), args.begin(), args.end());
    configure(all);
    // argv_ ends with a null pointer that configure appends, so the argument count is one less
    // than its size.
    configure_service(install, int(argv_.size()) - 1, argv_.data());
  }
  std::string command_line() {
    char buffer[4096];
    // The text is copied into the returned string before buffer goes away; "(none)" marks a failed
    // look-up.
    return service_command_line("VELMO", buffer, sizeof buffer) ? buffer : "(none)";
  }
  static std::string program() {
    char path[4096];
    program_path(path, sizeof path);
    return path;
  }
  std::string registry_;
};

TEST_F(ServiceTest, InstallUpdateUninstall) {
  run_configure(0, {});
  EXPECT_EQ(log(), "The VELMO service isn't installed (so I can't uninstall it).\n");

  run_configure(1, {"--service=install", "--PORT=7001", "--SERVICE=x", "--Service_name=y", "a b"});
  EXPECT_EQ(log(), "Successfully created the VELMO service.\n");
  // No --service argument is forwarded, whatever its case; the fixture's log file and
  // registry settings come first.
  EXPECT_EQ(command_line(), "\"" + program() + "\" --service=run --LOG_FILE=" + log_path_ +
                                " --REGISTRY_FILE=" + registry_ + " --PORT=7001 \"a b\"");

  // The service still exists from the install above, so a second install replaces its command line
  // instead of failing.
  run_configure(1, {"--PORT=7005"});
  EXPECT_EQ(log(), "Successfully updated the VELMO service configuration.\n");
  EXPECT_NE(command_line().find(" --PORT=7005"), std::string::npos);

  run_configure(0, {});
  EXPECT_EQ(log(), "Successfully deleted the VELMO service.\n");
  EXPECT_EQ(command_line(), "(none)");
  run_configure(0, {});
  EXPECT_EQ(log(), "The VELMO service isn't installed (so I can't uninstall it).\n");
}

TEST_F(ServiceTest, ForwardedArgumentsSurviveTheManagersParser) {
  const std::vector<std::string> forwarded = {
      "--DIR=data dir", "tab\there", "say \"hi\"", "C:\\dir\\", "\\\\server\\share", "a\\\"b",
      "ends\\ with space\\", "", "\"", "plain", "x\\\\\"y z",
  };
  run_configure(1, forwarded);
  ASSERT_EQ(log(), "Successfully created the VELMO service.\n");
  std::vector<std::string> words = service_split_command_line(command_line().c_str());
  std::vector<std::string> expected = {program(), "--service=run", "--LOG_FILE=" + log_path_,
                                       "--REGISTRY_FILE=" + registry_};
  expected.insert(expected.end(), forwarded.begin(), forwarded.end());
  EXPECT_EQ(words, expected) << command_line();
}

TEST(SplitCommandLine, ParserRules) {
  struct Case { const char* line; std::vector<std::string> words; };
  const Case kCases[] = {
      {"", {}},
      {"  a \t b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a\\b", {"a\\b"}},             // backslashes before no quote are literal
      {"a\\\\\"b c\"", {"a\\b c"}},     // 2n + quote: n backslashes, the quote groups
      {"a\\\\\\\"b", {"a\\\"b"}},       // 2n + 1 + quote: n backslashes and a quote
      {"\"open to the end", {"open to the end"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(service_split_command_line(c.line), c.words);
  }
}

// The single argument of 2100 characters is refused before anything is stored. The 4096 bytes
// command_line reads into would have room for it, so "(none)" means that no service was created.
TEST_F(ServiceTest, CommandLineTooLongChangesNothing) {
  run_configure(1, {std::string(2100, 'x')});
  EXPECT_EQ(log(), "Commandline too long!\n");
  EXPECT_EQ(command_line(), "(none)");
}

TEST_F(ServiceTest, RegistryThatCannotBeWritten) {
  ASSERT_EQ(mkdir(registry_.c_str(), 0700), 0);  // a directory in the registry file's place
  run_configure(1, {});
  EXPECT_EQ(log(), "Error creating service (5).\n");
}

TEST_F(ServiceTest, DispatcherRefusesAnUnregisteredService) {
  configure({"--REGISTRY_FILE=" + registry_});
  run_service_dispatcher();
  EXPECT_EQ(log(), "StartServiceCtrlDispatcher error = 1063\n");
}

// A service that reports running, asks for a stop signal to its dispatcher and ends
// once the STOP control has been handled.
std::atomic<int> stops{0};
std::atomic<bool> main_left{false};
// Set by the test before service_dispatch, because test_main reads it to aim the signal.
pthread_t dispatcher_thread;
service_status_handle* handle = nullptr;
// Shared by test_main and test_handler without a lock: test_main last uses it before it sends the
// signal that leads to STOP.
service_status_record status{SERVICE_TYPE_OWN_PROCESS, SERVICE_STATE_START_PENDING, SERVICE_ACCEPTS_STOP, 0, 0, 0, 0};

void test_handler(uint32_t control) {
  if (control == SERVICE_CONTROL_STOP) {
    stops++;
    status.current_state = SERVICE_STATE_STOPPED;
  }
  service_report_status(handle, &status);
}

void test_main(int argc, char** argv) {
  EXPECT_EQ(argc, 1);
  EXPECT_STREQ(argv[0], "TEST");
  // A name other than the one being dispatched gets no handle.
  EXPECT_EQ(service_register_handler("OTHER", test_handler), nullptr);
  handle = service_register_handler("TEST", test_handler);
  ASSERT_NE(handle, nullptr);
  status.current_state = SERVICE_STATE_RUNNING;
  EXPECT_EQ(service_report_status(handle, &status), 1);
  // Aimed at the one thread inside service_dispatch; a signal sent to the whole process could be
  // delivered to another thread.
  pthread_kill(dispatcher_thread, SIGTERM);
  main_left = true;
}

TEST_F(ServiceTest, StopSignalBecomesStopControl) {
  configure({"--REGISTRY_FILE=" + registry_});
  service_handle* manager = service_manager_open();
  ASSERT_NE(manager, nullptr);
  service_handle* created = service_create(manager, "TEST", "TEST", SERVICE_TYPE_OWN_PROCESS,
                                           SERVICE_START_ON_DEMAND, SERVICE_ERROR_CONTROL_NORMAL, "x");
  ASSERT_NE(created, nullptr);
  // The name alone decides: a different command line, "y" instead of "x", doesn't make it a new
  // service.
  EXPECT_EQ(service_create(manager, "TEST", "TEST", 0, 0, 0, "y"), nullptr);
  EXPECT_EQ(service_last_error(), SERVICE_ERR_EXISTS);
  service_close_handle(created);
  service_close_handle(manager);

  dispatcher_thread = pthread_self();
  // The pair of null pointers ends the table.
  const service_table_entry table[] = {{"TEST", test_main}, {nullptr, nullptr}};
  EXPECT_EQ(service_dispatch(table), 1);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(main_left);
  EXPECT_EQ(service_register_handler("TEST", test_handler), nullptr);  // no longer dispatched
}

}  // namespace
