// The program's entry: banner, settings, the console server or the service mode.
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

void run_console() {
  int failed = run_initializers();
  if (failed) {
    log_output(LOG_ERROR, "%i initializers failed.\n", failed);
  } else {
    run_server();
  }
  failed = run_deinitializers();
  if (failed) log_output(LOG_ERROR, "%i deinitializers failed.\n", failed);
}

}  // namespace

int main(int argc, char** argv) {
  char when[CTIME_BUFFER_SIZE];
  log_output(LOG_BANNER, "Velmo RDF statement server, version %s\n", VERSION);
  config_init(argc, argv);
  log_output(LOG_INFO, "\n%sVELMO Starting.\n\n", time_now(when));

  const char* mode = get_setting("SERVICE");
  if (!mode) {
    run_console();
  } else if (starts_with_nocase(mode, "RUN") && mode[3] == '\0') {
    run_service_dispatcher();
  } else if (starts_with_nocase(mode, "INSTALL") && mode[7] == '\0') {
    configure_service(1, argc, argv);
  } else if (starts_with_nocase(mode, "UNINSTALL") && mode[9] == '\0') {
    configure_service(0, 0, nullptr);
  } else {
    log_output(LOG_ERROR, "Invalid service option: %s\n", mode);
  }

  log_output(LOG_INFO, "\n%sVELMO Exited.\n", time_now(when));
  config_deinit();
  return 0;
}
