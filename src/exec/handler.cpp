// The request handler and the executor: parse, rewrite, check rights, run the
// operation, and answer with one status line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "access/access.h"
#include "exec/exec_internal.h"
#include "interchange/interchange.h"
#include "runtime/config.h"
#include "runtime/sock_io.h"
#include "runtime/strings.h"
#include "store/store.h"

namespace {

constexpr char kHelpText[] =
    "Commands: select, insert, delete, load, unload, export, create database, drop database,\n"
    "enter namespace, leave namespace, login; end each request with </>.\n";

// ---- Select and delete-where ----

// Runs under the guard that run_operation holds: shared for a select, exclusive for a
// delete-where, which removes statements while its own walks are open, in a removal
// group that it settles once the join has ended well.
int run_join(query* q, connection* conn) {
  build_plan(q);
  if (q->output == OUTPUT_TAB_DELIMITED) write_result_header(q);
  if (q->optype != OP_DELETE_WHERE) return join_patterns(q, q->plan);
  removal_group removals(q->db_name);
  int rc = join_patterns(q, q->plan);
  if (rc == 0) rc = conn->request->removal_failure;
  if (rc == 0 && !q->client_gone) rc = removals.settle();
  return rc;
}

// ---- Operations counted by assertion_count ----

// What a counted operation does; called only with a URL.
using counted_action = int (*)(query* q, const char** log_number);

int import_with_log(query* q, const char** log_number) {
  return import_source(q->db_name, q->url, q->format, MODE_ASSERT, log_number);
}
int import_asserting(query* q, const char**) {
  return import_source(q->db_name, q->url, q->format, MODE_ASSERT, nullptr);
}
int import_unasserting(query* q, const char**) {
  return import_source(q->db_name, q->url, q->format, MODE_UNASSERT, nullptr);
}
int replay_unload(query* q, const char**) { return unload_source(q->db_name, q->url); }
int export_all(query* q, const char**) {
  return export_database(q->db_name, q->url, q->format, q->raw);
}

// Runs the action and leaves the count message "d:d Assertions <verb>", also when
// the action failed; a request without a URL is a syntax error and calls nothing.
// The interchange takes its own guards, and flushes what it wrote under them.
int run_counted(query* q, counted_action action, const char* verb) {
  uint32_t start = assertion_count();
  const char* log_number = nullptr;
  int rc = q->url ? action(q, &log_number) : ERR_SYNTAX;
  int d = static_cast<int>(assertion_count() - start);
  log_output(LOG_INFO, "\n%i Assertions %s\n", d, verb);
  snprintf(q->message, sizeof q->message, "%i:%i Assertions %s", d, d, verb);
  if (log_number) snprintf(q->message, sizeof q->message, "%s", log_number);
  return rc;
}

int run_load(query* q, connection*) { return run_counted(q, import_with_log, "added"); }
int run_insert_from(query* q, connection*) { return run_counted(q, import_asserting, "added"); }
int run_delete_from(query* q, connection*) {
  return run_counted(q, import_unasserting, "removed");
}
int run_unload(query* q, connection*) { return run_counted(q, replay_unload, "removed"); }
int run_export(query* q, connection*) { return run_counted(q, export_all, "exported"); }

// ---- Statements, databases, namespaces, login ----

bool has_variable(const pattern* p) {
  return p->source_type == TERM_VARIABLE || p->arc_type == TERM_VARIABLE ||
         p->target_type == TERM_VARIABLE;
}

// Every literal triple in chain order (the reverse of the order written), each tried;
// the first failure met is the answer, and then none of them stays written. A triple
// holding a variable names no statement, so such a request is refused before
// anything is written.
int write_triples(query* q, connection* conn, int op) {
  for (const pattern* p = q->patterns; p; p = p->next)
    if (has_variable(p)) return ERR_FAILED;
  int first_failure = 0;
  for (const pattern* p = q->patterns; p; p = p->next) {
    term_value target =
        p->target_type == TERM_INTEGER ? int_term(p->target.integer) : text_term(p->target.text);
    int rc = update_and_count(q->db_name, p->source, p->arc, target, p->target_type, op, "0");
    if (rc == INDEX_DONE) conn->request->counted++;
    if (rc == INDEX_REFUSED) rc = ERR_FAILED;
    if (rc < 0 && first_failure == 0) first_failure = rc;
  }
  return first_failure;
}

int run_insert(query* q, connection* conn) { return write_triples(q, conn, UPDATE_ASSERT); }
int run_delete(query* q, connection* conn) { return write_triples(q, conn, UPDATE_UNASSERT); }

int run_create(query* q, connection*) {
  int rc = open_named_database(q->db_name, 0, nullptr);
  if (rc == ERR_NO_DATABASE) return open_named_database(q->db_name, 1, nullptr);
  if (rc == 0) {
    snprintf(q->message, sizeof q->message, ":Database already exists.");
    return ERR_FAILED;
  }
  return rc;
}

// The prefix of an xmlns token: what follows "xmlns:", or empty for any other token.
const char* xmlns_prefix(const char* token) {
  return token && starts_with_nocase(token, "xmlns:") ? token + 6 : "";
}

int run_enter(query* q, connection* conn) {
  if (q->namespace_uri) namespace_enter(conn, xmlns_prefix(q->xmlns), q->namespace_uri);
  return 0;
}

int run_leave(query* q, connection* conn) {
  namespace_leave(conn, xmlns_prefix(q->xmlns));
  return 0;
}

// The client's address as text, for the log.
void peer_address(int sock, char* out, size_t size) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  snprintf(out, size, "(unknown)");
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
  if (peer.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, out, socklen_t(size));
  else if (peer.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, out, socklen_t(size));
}

// A login from an address that failed often waits first. A failed one is logged with
// the address and, when the users file holds it, the user; never with a text that may
// be a password: a password typed alone, or joined to the name by the framing.
int run_login(query* q, connection* conn) {
  uint32_t ip = conn->access ? conn->access->ip : 0;
  std::chrono::milliseconds wait = login_wait(ip);
  if (wait.count() > 0) before_login(wait);
  if (client_rights_login(conn->access, q->login.user, q->login.password)) return 0;
  note_failed_login(ip);
  char address[INET6_ADDRSTRLEN];
  peer_address(conn->sock, address, sizeof address);
  if (user_known(q->login.user))
    log_output(LOG_WARNING, "Failed login for user %s from %s\n", q->login.user, address);
  else
    log_output(LOG_WARNING, "Failed login for an unknown user from %s\n", address);
  snprintf(q->message, sizeof q->message, ":Invalid user/password pair.");
  return ERR_FAILED;
}

int run_nothing(query*, connection*) { return 0; }

// The database lock an operation runs under, taken by run_operation alone.
enum lock_mode { LOCK_NONE, LOCK_SHARED, LOCK_EXCLUSIVE };

struct operation {
  int32_t optype;
  uint32_t rights;  // every bit must be held; 0 for none
  lock_mode lock;   // none also for the interchange's commands: it guards per batch itself
  int (*run)(query* q, connection* conn);
};

constexpr operation kOperations[] = {
    {OP_SELECT, PERM_READ_DB, LOCK_SHARED, run_join},
    {OP_DELETE_WHERE, PERM_READ_DB | PERM_WRITE_DB, LOCK_EXCLUSIVE, run_join},
    {OP_LOAD, PERM_WRITE_DB | PERM_READ_URL, LOCK_NONE, run_load},
    {OP_INSERT_FROM_SOURCE, PERM_WRITE_DB | PERM_READ_URL, LOCK_NONE, run_insert_from},
    {OP_DELETE_FROM_SOURCE, PERM_WRITE_DB | PERM_READ_URL, LOCK_NONE, run_delete_from},
    {OP_UNLOAD, PERM_WRITE_DB | PERM_READ_URL, LOCK_NONE, run_unload},
    {OP_EXPORT, PERM_READ_DB | PERM_WRITE_URL, LOCK_NONE, run_export},
    {OP_CREATE, PERM_ADMIN, LOCK_NONE, run_create},
    {OP_INSERT, PERM_WRITE_DB, LOCK_EXCLUSIVE, run_insert},
    {OP_DELETE, PERM_WRITE_DB, LOCK_EXCLUSIVE, run_delete},
    {OP_ENTER, 0, LOCK_NONE, run_enter},
    {OP_LEAVE, 0, LOCK_NONE, run_leave},
    {OP_LOGIN, 0, LOCK_NONE, run_login},
    {OP_DROP, 0, LOCK_NONE, run_nothing},
};

const operation* find_operation(int32_t optype) {
  for (const operation& op : kOperations)
    if (op.optype == optype) return &op;
  return nullptr;
}

// The request as received, except that a login shows only its keyword, and a text
// that begins with no command only its first word: a mistyped login keyword must not
// bring its password into the log.
void echo_request(const char* text, const query* q) {
  time_t now = time(nullptr);
  char when[64];
  if (!ctime_r(&now, when)) snprintf(when, sizeof when, "\n");
  if (q && q->optype == OP_LOGIN) {
    log_output(LOG_INFO, "%sQuery> login\n", when);
  } else if (q) {
    log_output(LOG_INFO, "%sQuery> %s\n", when, text);
  } else {
    while (is_space(static_cast<unsigned char>(*text))) ++text;
    int word = 0;
    while (text[word] && !is_space(static_cast<unsigned char>(text[word]))) ++word;
    log_output(LOG_INFO, "%sQuery> %.*s\n", when, word, text);
  }
}

const char* or_null(const char* text) { return text ? text : "(null)"; }

// The parsed record, without credentials: a login has no patterns and no variables.
void dump_query(const query* q) {
  log_output(LOG_ALL, "Optype = %i\nDB=%s\n", q->optype, or_null(q->db_name));
  if (q->patterns) log_output(LOG_ALL, "Literals:\n");
  int n = 0;
  for (const pattern* p = q->patterns; p; p = p->next) {
    if (p->target_type == TERM_INTEGER)
      log_output(LOG_ALL, "%i) source=%s, arc=%s, target=%i\n", ++n, or_null(p->source),
                 or_null(p->arc), p->target.integer);
    else
      log_output(LOG_ALL, "%i) source=%s, arc=%s, target=%s\n", ++n, or_null(p->source),
                 or_null(p->arc), or_null(p->target.text));
  }
  if (q->variables) log_output(LOG_ALL, "Variables:\n");
  n = 0;
  for (const variable* v = q->variables; v; v = v->next)
    log_output(LOG_ALL, "%i) name=?%s\n", ++n, v->name);
}

// Runs the operation under its database lock. Rows written meanwhile wait in a spool
// and reach the client only after the guard is released, so that no client's socket
// holds a guard. The first failure stands: the operation's, the flush's, the spool's.
// A writing command that fails, or that its client or the server's stop abandoned
// (client_gone), or whose rows the spool could not keep, stores nothing: its guard
// aborts, and what it counted is taken back.
int run_operation(const operation* op, query* q, connection* conn) {
  request_state state;
  conn->request = &state;
  int rc;
  if (op->lock == LOCK_NONE) {
    rc = op->run(q, conn);
  } else {
    sock_flush(conn->io);  // what waits from before goes first, and not under the guard
    reply_spool spool(conn);
    state.spool = &spool;
    database_guard guard(q->db_name, op->lock == LOCK_EXCLUSIVE ? database_guard::EXCLUSIVE
                                                                : database_guard::SHARED);
    rc = op->run(q, conn);
    if (op->lock == LOCK_EXCLUSIVE) {
      int kept = spool.kept();
      if (rc >= 0 && kept < 0) rc = kept;
      if (rc >= 0 && q->client_gone) rc = ERR_FAILED;
      if (rc < 0) guard.fail(rc);
    }
    int flushed = guard.release();
    if (flushed < 0 || rc < 0) uncount_assertions(state.counted);
    state.spool = nullptr;
    int sent = spool.send();
    if (rc >= 0) rc = flushed < 0 ? flushed : sent;
  }
  conn->request = nullptr;
  return rc;
}

// Parses and runs one request. The record, when one was made, is left in *out for
// the caller to reply from and release, also on failure. 0 or positive on success.
int execute_query(const char* text, query** out, connection* conn) {
  bool tracing = log_enabled(LOG_WARNING | LOG_TRACE);
  int parsed = parse_query(text, out);
  if (tracing) echo_request(text, *out);
  if (parsed) return parsed;
  query* q = *out;
  q->connection = conn;
  expand_query_namespaces(q, conn);
  if (tracing) dump_query(q);
  const operation* op = find_operation(q->optype);
  if (!op) return 0;
  if (op->rights && !client_rights_allows(conn->access, op->rights)) return ERR_PERMISSION;
  return run_operation(op, q, conn);
}

// The code a client is sent for rc: the system's own codes pass; any other negative
// value is a library's (Berkeley DB's, Raptor's), which means nothing to a client.
int client_code(int rc) {
  switch (rc) {
    case ERR_UNRECOGNIZED_COMMAND:
    case ERR_SYNTAX:
    case ERR_NO_PATTERN:
    case ERR_FAILED:
    case ERR_NO_DATABASE:
    case ERR_PERMISSION:
    case ERR_UNCONSTRAINED:
    case ERR_UNRECOGNIZED_FORMAT:
    case ERR_DIRECTORY:
      return rc;
    default:
      return rc < 0 ? ERR_FAILED : rc;
  }
}

}  // namespace

// Waits after the reply to a failed login, so that guessing passwords on a connection
// is slow; a seam for tests.
void (*after_failed_login)() = [] { std::this_thread::sleep_for(FAILED_LOGIN_PAUSE); };

void (*before_login)(std::chrono::milliseconds wait) = [](std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
};

int handle_request(const char* text, connection* conn) {
  if (strcmp(text, "help") == 0) {
    sock_write(conn->io, kHelpText, static_cast<int32_t>(sizeof kHelpText - 1));
    sock_write(conn->io, "#0\n", 3);
    sock_flush(conn->io);
    return 0;
  }
  query* q = nullptr;
  int rc = client_code(execute_query(text, &q, conn));
  char line[STATUS_LINE_SIZE];
  int length = format_status_line(line, rc, q ? q->message : nullptr);
  bool failed_login = q && q->optype == OP_LOGIN && rc == ERR_FAILED;
  query_free(q);
  sock_write(conn->io, line, length);
  sock_flush(conn->io);
  if (failed_login) after_failed_login();
  return 0;
}
