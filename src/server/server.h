// Server process: the initializer and deinitializer lists, the TCP listener with one
// thread per connection, request framing and the service mode.
#pragma once

#include <cstdint>

#include "exec/exec.h"

// Every initializer in order, each also after an earlier one failed; the number that
// failed (0 to 6).
int run_initializers();
// Every deinitializer in order; the number that failed.
int run_deinitializers();

// Socket layer, connection list, thread attribute, stop pipe and port from PORT; the
// number of failed steps.
int server_init();
// Closes the listening socket, ends every connection and waits for its thread, cleans
// up the socket layer; the number of failed steps. Safe after a failed server_init.
int server_deinit();

// Binds, listens and accepts on the calling thread until a stop signal, a close of the
// listening socket or an accept failure; 0, or -1 when no socket could be made.
int run_server();

// The port from PORT: 7001 when its low 16 bits are 0, 0 when PORT is not set.
uint16_t get_server_port();

// Closes the listening socket; when another thread accepts on it, wakes that thread
// and returns once the socket is closed. 0.
int close_listen_socket();

// Failures of accept that the listener retries are logged at LOG_WARNING with their
// reason, at most once in this many milliseconds for each reason.
constexpr int64_t ACCEPT_WARNING_INTERVAL_MS = 1000;

struct accept_warnings {
  struct reason {
    int error;        // errno value; 0 for a free slot
    int64_t last_ms;  // when it was last logged
  } reasons[8];
};

// Logs the accept failure error at time now_ms unless the same reason was logged less
// than ACCEPT_WARNING_INTERVAL_MS before. 1 when it logged, 0 when it kept quiet.
int warn_accept_failure(accept_warnings* warnings, int error, int64_t now_ms);

// ---- Request framing ----

constexpr int32_t REQUEST_BUFFER_SIZE = 4096;
constexpr int32_t DRAIN_CHUNK_SIZE = 1024;
constexpr const char QUERY_TOO_LONG_REPLY[] = "%-4::Query too long\n";

enum read_result {
  READ_END = 0,      // the client's input ended (an empty line, or closed)
  READ_REQUEST = 1,  // buffer holds one request text, NUL-terminated, marker removed
  READ_TOO_LONG = 2, // a line did not fit; the rest of it has been read and dropped
};

// Reads one request from conn->io into buffer (size bytes): trimmed lines joined with
// nothing between them up to the line that ends with "</>". A read_result, or the
// negative result of a failed receive.
int read_request(connection* conn, char* buffer, int32_t size);

// ---- Service mode ----

// Hands the calling thread to the service dispatcher for the service VELMO; returns
// when the service has stopped: 0, or 1 when it could not be dispatched, could not
// start, or failed to stop cleanly (logged).
int run_service_dispatcher();

// Registers the program as the service VELMO (install != 0, forwarding argv's
// arguments except --service ones, quoted where needed) or removes the registration;
// every outcome logged. 0, or 1 after an error (not for removing a service that is
// not installed).
int configure_service(int install, int argc, char** argv);
