// Query execution: the request handler, the global and per-connection namespace
// lists, and the connection record that the server hands to every request.
#pragma once

#include <cstdint>

#include "access/access.h"
#include "query/query.h"
#include "runtime/sock_io.h"

struct request_state;  // query execution's own, for the request under way

// One accepted client. Made (zero-filled), linked and freed by the server; query
// execution changes only namespaces, access and request, on the connection's own
// thread.
struct connection {
  connection* next;             // the server's connection list
  int sock;
  sock_io* io;                  // owned
  namespace_entry* namespaces;  // entered namespaces, newest first, owned
  client_rights* access;        // owned
  uint32_t number;              // for the log
  request_state* request;       // set only while a request runs; not owned
};

// Answers one framed request text (marker removed, NUL-terminated) on conn: result
// rows and exactly one status line through conn->io, flushed once. Always 0.
int handle_request(const char* text, connection* conn);

// Builds the global namespace list from the setting NAMESPACES. Always 0.
int global_namespaces_init();
// Frees the global namespace list. Returns 0.
int global_namespaces_deinit();

// Frees one namespace entry with its texts (the server frees a closing connection's
// list entry by entry with it).
void namespace_free(namespace_entry* entry);
