// The process's stop flag: set once the server begins to shut down, read by work that
// runs long on a connection's thread so that it ends in time.
#pragma once

// Sets the flag; safe from any thread, and from a signal handler (a lock-free store).
void request_stop();

// Whether request_stop was called since the start or the last clear_stop_request.
bool stop_requested();

// Clears the flag, for a new start of the server in the same process.
void clear_stop_request();
