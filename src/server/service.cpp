// Service mode: the service's main and control handler, and its installation.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/config.h"
#include "runtime/strings.h"
#include "server/server.h"
#include "server/service_layer.h"

namespace {

constexpr const char SERVICE_NAME[] = "VELMO";
constexpr size_t COMMAND_LINE_SIZE = 2048;  // at most 2047 characters
constexpr uint32_t START_WAIT_HINT_MILLISECONDS = 500;

// Written by service_main until running is reported, then by the control handler;
// a STOP arrives only after running was reported.
service_status_record service_status;
service_status_handle* service_status_handle_ = nullptr;
// Set when the service could not start, or its start or stop failed: the process then
// ends with exit code 1.
std::atomic<bool> service_failed{false};

void report_status(uint32_t log_class) {
  if (!service_report_status(service_status_handle_, &service_status)) {
    log_output(log_class, "SetServiceStatus error %ld\n", long(service_last_error()));
  }
}

void service_control_handler(uint32_t control) {
  if (control == SERVICE_CONTROL_STOP) {
    service_status.exit_code = 0;
    service_status.current_state = SERVICE_STATE_STOP_PENDING;
    service_status.check_point = 0;
    service_status.wait_hint = 0;
    report_status(LOG_WARNING);
    log_output(LOG_INFO, "Exiting on Service Stop ...\n");
    int failed = run_deinitializers();
    if (failed) {
      log_output(LOG_ERROR, "%i deinitializers failed.\n", failed);
      service_failed = true;
    }
    service_status.exit_code = 0;
    service_status.check_point = 0;
    service_status.wait_hint = 0;
    service_status.current_state = SERVICE_STATE_STOPPED;
  }
  report_status(LOG_WARNING);
}

// The service never ran: no STOP will come, so its own thread releases everything
// and reports stopped.
void stop_after_failed_start() {
  run_deinitializers();
  service_status.current_state = SERVICE_STATE_STOPPED;
  service_status.check_point = 0;
  service_status.wait_hint = 0;
  report_status(LOG_ERROR);
}

void service_main(int, char**) {
  service_status = {SERVICE_TYPE_OWN_PROCESS | SERVICE_TYPE_SHARED_PROCESS,
                    SERVICE_STATE_START_PENDING,
                    SERVICE_ACCEPTS_STOP,
                    0,
                    0,
                    0,
                    START_WAIT_HINT_MILLISECONDS};
  service_status_handle_ = service_register_handler(SERVICE_NAME, service_control_handler);
  if (!service_status_handle_) {
    log_output(LOG_ERROR, "RegisterServiceCtrlHandler failed %d\n", int(service_last_error()));
    service_failed = true;
    return;
  }
  int failed = run_initializers();
  if (failed) {
    log_output(LOG_ERROR, "%i initializers failed.\n", failed);
    service_failed = true;
    stop_after_failed_start();
    return;
  }
  service_status.current_state = SERVICE_STATE_RUNNING;
  service_status.check_point = 0;
  service_status.wait_hint = 0;
  if (!service_report_status(service_status_handle_, &service_status)) {
    log_output(LOG_ERROR, "SetServiceStatus error %ld\n", long(service_last_error()));
    service_failed = true;
    stop_after_failed_start();
    return;
  }
  run_server();
}

// 0, or 1 after a logged error.
int uninstall_service(service_handle* manager) {
  service_handle* service = service_open(manager, SERVICE_NAME);
  if (!service) {
    uint32_t error = service_last_error();
    if (error == SERVICE_ERR_NO_SUCH_SERVICE) {
      log_output(LOG_INFO, "The VELMO service isn't installed (so I can't uninstall it).\n");
      return 0;
    }
    log_output(LOG_ERROR, "Error opening the VELMO service (%ld).\n", long(error));
    return 1;
  }
  int failed = 0;
  if (service_delete(service)) {
    log_output(LOG_INFO, "Successfully deleted the VELMO service.\n");
  } else {
    log_output(LOG_ERROR, "Error deleting the VELMO service (%ld).\n", long(service_last_error()));
    failed = 1;
  }
  service_close_handle(service);
  return failed;
}

// An argument as the manager's parser reads it back: as it is when it holds no blank,
// tab, line end or double quote, otherwise in double quotes with every quote escaped
// and the backslashes before a quote doubled.
std::string quote_command_argument(const char* argument) {
  if (*argument && !strpbrk(argument, " \t\n\v\"")) return argument;
  std::string quoted = "\"";
  for (const char* p = argument;; p++) {
    size_t backslashes = 0;
    while (*p == '\\') {
      backslashes++;
      p++;
    }
    if (!*p) {
      // Doubled, so that the closing quote stays a quote.
      quoted.append(backslashes * 2, '\\');
      break;
    }
    if (*p == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += *p;
  }
  quoted += '"';
  return quoted;
}

// The installed command line: the quoted program path, --service=run and every
// argument that is no --service one, quoted where it needs to be. false (logged) when
// it would be too long.
bool build_command_line(int argc, char** argv, char* line) {
  char program[COMMAND_LINE_SIZE - 1];
  if (program_path(program, sizeof program) == 0) program[0] = '\0';
  int written = snprintf(line, COMMAND_LINE_SIZE, "\"%s\" --service=run", program);
  if (written < 0) line[0] = '\0';
  size_t length = written < 0 ? 0 : std::min(size_t(written), COMMAND_LINE_SIZE - 1);
  for (int i = 1; i < argc; i++) {
    if (starts_with_nocase(argv[i], "--service")) continue;
    std::string argument = quote_command_argument(argv[i]);
    size_t extra = 1 + argument.size();
    if (length + extra > COMMAND_LINE_SIZE - 1) {
      log_output(LOG_ERROR, "Commandline too long!\n");
      return false;
    }
    line[length] = ' ';
    memcpy(line + length + 1, argument.c_str(), argument.size() + 1);
    length += extra;
  }
  return true;
}

// 0, or 1 after a logged error.
int install_service(service_handle* manager, int argc, char** argv) {
  service_handle* service = service_open(manager, SERVICE_NAME);
  char command_line[COMMAND_LINE_SIZE];
  if (!build_command_line(argc, argv, command_line)) {
    service_close_handle(service);
    return 1;
  }
  if (!service) {
    service_handle* created =
        service_create(manager, SERVICE_NAME, SERVICE_NAME, SERVICE_TYPE_OWN_PROCESS,
                       SERVICE_START_ON_DEMAND, SERVICE_ERROR_CONTROL_NORMAL, command_line);
    if (!created) {
      log_output(LOG_ERROR, "Error creating service (%ld).\n", long(service_last_error()));
      return 1;
    }
    log_output(LOG_INFO, "Successfully created the VELMO service.\n");
    service_close_handle(created);
    return 0;
  }
  int failed = 0;
  if (service_change_config(service, SERVICE_TYPE_OWN_PROCESS, SERVICE_START_ON_DEMAND,
                            SERVICE_ERROR_CONTROL_NORMAL, command_line, SERVICE_NAME)) {
    log_output(LOG_INFO, "Successfully updated the VELMO service configuration.\n");
  } else {
    log_output(LOG_ERROR, "Error updating the VELMO service configuration (%ld).\n",
               long(service_last_error()));
    failed = 1;
  }
  service_close_handle(service);
  return failed;
}

}  // namespace

int run_service_dispatcher() {
  service_failed = false;
  const service_table_entry table[] = {{SERVICE_NAME, service_main}, {nullptr, nullptr}};
  if (!service_dispatch(table)) {
    log_output(LOG_ERROR, "StartServiceCtrlDispatcher error = %d\n", int(service_last_error()));
    return 1;
  }
  return service_failed ? 1 : 0;
}

int configure_service(int install, int argc, char** argv) {
  service_handle* manager = service_manager_open();
  if (!manager) {
    log_output(LOG_ERROR, "Error opening service manager (%ld).\n", long(service_last_error()));
    return 1;
  }
  int failed = install ? install_service(manager, argc, argv) : uninstall_service(manager);
  service_close_handle(manager);
  return failed;
}
