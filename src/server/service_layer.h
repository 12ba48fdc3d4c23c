// The service manager and socket layer start-up that the service mode talks to: a
// dispatcher that runs one service on a thread of its own and turns SIGINT and SIGTERM
// into the STOP control, status reports, and service registrations kept in a registry
// file (setting REGISTRY_FILE, default "velmo-services" in the starting directory).
//
// Settings of the stand-in itself, for tests of a service's failure paths:
// - SERVICE_STATUS_LOG: a file to which every status report appends one line,
//   "state N" or "state N failed";
// - SERVICE_FAIL_STATE: a state number whose reports fail (SERVICE_ERR_INVALID_DATA);
// - SERVICE_CONTROLS: control numbers, separated by commas, that the dispatcher sends
//   in order once the service has reported running, before any stop signal's STOP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Error numbers that service_last_error() gives.
enum service_error : uint32_t {
  SERVICE_ERR_NONE = 0,
  SERVICE_ERR_ACCESS_DENIED = 5,
  SERVICE_ERR_INVALID_HANDLE = 6,
  SERVICE_ERR_INVALID_DATA = 13,
  SERVICE_ERR_INVALID_PARAMETER = 87,
  SERVICE_ERR_NO_SUCH_SERVICE = 1060,
  SERVICE_ERR_NOT_CONNECTED = 1063,  // the dispatcher was not started for a registered service
  SERVICE_ERR_EXISTS = 1073,
};

enum service_state : uint32_t {
  SERVICE_STATE_STOPPED = 1,
  SERVICE_STATE_START_PENDING = 2,
  SERVICE_STATE_STOP_PENDING = 3,
  SERVICE_STATE_RUNNING = 4,
};

constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_ACCEPTS_STOP = 1;
constexpr uint32_t SERVICE_TYPE_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_TYPE_SHARED_PROCESS = 0x20;
constexpr uint32_t SERVICE_START_ON_DEMAND = 3;
constexpr uint32_t SERVICE_ERROR_CONTROL_NORMAL = 1;
constexpr uint32_t SERVICE_UNCHANGED = 0xFFFFFFFF;  // keep this item in a change

// What a service reports of itself; fields in the manager's order.
struct service_status_record {
  uint32_t service_type;
  uint32_t current_state;
  uint32_t controls_accepted;
  uint32_t exit_code;
  uint32_t specific_exit_code;
  uint32_t check_point;
  uint32_t wait_hint;
};

using service_main_function = void (*)(int argc, char** argv);
using service_control_function = void (*)(uint32_t control);

// One service of the dispatcher's table; a table ends with an entry whose name is null.
struct service_table_entry {
  const char* name;
  service_main_function main;
};

// The error number of the calling thread's last failed call of this layer.
uint32_t service_last_error();

// Runs the first service of table: its main on a new thread, its control handler on
// the calling thread (STOP for each SIGINT or SIGTERM, which are held back from every
// other thread). Controls wait until the service has reported running: a stop signal
// that comes earlier is delivered then, or dropped when the service reports stopped
// first. Returns 1 once the service has reported stopped, or its main has returned
// without registering a handler, and its thread has ended; 0 when the service is not
// registered (SERVICE_ERR_NOT_CONNECTED) or the thread cannot start.
int service_dispatch(const service_table_entry* table);

// Registers the control handler of the running service name. A handle for status
// reports, or null (SERVICE_ERR_NOT_CONNECTED) when name is not the dispatched service.
struct service_status_handle;
service_status_handle* service_register_handler(const char* name, service_control_function handler);

// Reports status for the service; 1, or 0 when handle is null (SERVICE_ERR_INVALID_HANDLE).
int service_report_status(service_status_handle* handle, const service_status_record* status);

// Handles of the registry: the manager and one service in it.
struct service_handle;

// Opens the registry for reading and changing; null (SERVICE_ERR_ACCESS_DENIED) when
// its file exists but cannot be read and written.
service_handle* service_manager_open();
// Opens a registered service; null with SERVICE_ERR_NO_SUCH_SERVICE when there is none.
service_handle* service_open(service_handle* manager, const char* name);
// Registers a new service; null with SERVICE_ERR_EXISTS, SERVICE_ERR_INVALID_PARAMETER
// (a line end in a text) or SERVICE_ERR_ACCESS_DENIED (the file cannot be written).
service_handle* service_create(service_handle* manager, const char* name, const char* display_name,
                               uint32_t service_type, uint32_t start_type, uint32_t error_control,
                               const char* command_line);
// Changes a registered service; SERVICE_UNCHANGED and null texts keep an item. 1 or 0.
int service_change_config(service_handle* service, uint32_t service_type, uint32_t start_type,
                          uint32_t error_control, const char* command_line, const char* display_name);
// Removes a registered service. 1 or 0.
int service_delete(service_handle* service);
void service_close_handle(service_handle* handle);

// Splits a command line into its arguments as the manager passes them to a program:
// arguments are separated by blanks and tabs; double quotes group text with blanks
// (and may stop and start within an argument); 2n backslashes before a double quote
// stand for n backslashes and the quote groups, 2n + 1 for n backslashes and a
// literal quote; other backslashes are literal.
std::vector<std::string> service_split_command_line(const char* line);

// The registered command line of name in the registry, copied into buffer (NUL-ended,
// cut to size - 1); 1, or 0 when name is not registered.
int service_command_line(const char* name, char* buffer, size_t size);

// The running program's full path in buffer (NUL-ended, cut to size - 1); its length,
// or 0 when it cannot be found.
size_t program_path(char* buffer, size_t size);

// The socket layer's start-up and clean-up; there is nothing to do on POSIX. 0.
int socket_layer_startup();
int socket_layer_cleanup();
