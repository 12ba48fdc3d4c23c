// The program's entry: banner, settings, the console server or the service mode.
#include <csignal>
#include <ctime>

#include "runtime/config.h"
#include "runtime/strings.h"
#include "server/server.h"

namespace {

constexpr const char VERSION[] = "1.0";
constexpr size_t CTIME_BUFFER_SIZE = 64;

// The current time in ctime form, ending with its own line feed.
const char* time_now(char* buffer) {
  time_t now = time(nullptr);
  if (!ctime_r(&now, buffer)) buffer[0] = '\0';
  return buffer;
}

// The exit code: 0 after a clean stop, 1 when a list failed or no socket was made.
int run_console() {
  int exit_code = 0;
  int failed = run_initializers();
  if (failed) {
    log_output(LOG_ERROR, "%i initializers failed.\n", failed);
    exit_code = 1;
  } else if (run_server() != 0) {
    exit_code = 1;
  }
  failed = run_deinitializers();
  if (failed) {
    log_output(LOG_ERROR, "%i deinitializers failed.\n", failed);
    exit_code = 1;
  }
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // Sockets send without the signal; standard output on a pipe whose reader has gone
  // only loses the log lines.
  bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  char when[CTIME_BUFFER_SIZE];
  log_output(LOG_BANNER, "Velmo RDF statement server, version %s\n", VERSION);
  config_init(argc, argv);
  if (!sigpipe_ignored) log_output(LOG_WARNING, "Cannot ignore SIGPIPE.\n");
  log_output(LOG_INFO, "\n%sVELMO Starting.\n\n", time_now(when));

  int exit_code = 0;
  const char* mode = get_setting("SERVICE");
  if (!mode) {
    exit_code = run_console();
  } else if (starts_with_nocase(mode, "RUN") && mode[3] == '\0') {
    exit_code = run_service_dispatcher();
  } else if (starts_with_nocase(mode, "INSTALL") && mode[7] == '\0') {
    exit_code = configure_service(1, argc, argv);
  } else if (starts_with_nocase(mode, "UNINSTALL") && mode[9] == '\0') {
    exit_code = configure_service(0, 0, nullptr);
  } else {
    log_output(LOG_ERROR, "Invalid service option: %s\n", mode);
    exit_code = 1;
  }

  log_output(LOG_INFO, "\n%sVELMO Exited.\n", time_now(when));
  config_deinit();
  return exit_code;
}
