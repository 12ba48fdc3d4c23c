// Query execution inside the subsystem: reply writers, planner and join, and the
// namespace rewrite, shared by the files of src/exec/ and their tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "exec/exec.h"
#include "query/query.h"
#include "runtime/spool.h"
#include "store/store.h"

// One cell is built in a buffer of this size; longer values go out in several pieces.
constexpr size_t RESULT_CELL_SIZE = 4048;
// A status line: sign, ten digits, colon, 255 message characters, line feed, NUL.
constexpr size_t STATUS_LINE_SIZE = 287;

// ---- Request handler ----

// How long a connection waits after the reply to a failed login.
constexpr std::chrono::milliseconds FAILED_LOGIN_PAUSE{1000};

// Called after the reply to a failed login, before the connection reads on: waits
// FAILED_LOGIN_PAUSE; a seam for tests.
extern void (*after_failed_login)();

// Waits before a login from an address whose logins failed often (login_wait); a seam
// for tests.
extern void (*before_login)(std::chrono::milliseconds wait);

// ---- Reply spool ----

// Reply bytes a spool keeps in memory; what the socket cannot take beyond them waits
// in an unnamed temporary file.
constexpr size_t SPOOL_MEMORY_SIZE = size_t{1} << 20;
// Bytes gathered in memory before the spool offers them to the socket again.
constexpr size_t SPOOL_SEND_CHUNK = size_t{16} << 10;

// Bytes one reply may keep in its temporary file: a client that reads nothing must not
// fill the disk. A reply that would pass it fails.
constexpr size_t SPOOL_FILE_LIMIT = size_t{1} << 30;

// The file bound in force, SPOOL_FILE_LIMIT; tests lower it.
extern size_t spool_file_limit;

// The reply of a request that runs under a database guard, which must never wait on
// the client's socket: bytes go to the socket only as far as it takes them at once,
// the rest is kept, and send() hands what was kept to the connection's writer once
// the guard is gone. Output order is kept.
class reply_spool {
 public:
  explicit reply_spool(connection* conn)
      : conn_(conn), overflow_("a reply", 0, spool_file_limit) {}
  reply_spool(const reply_spool&) = delete;
  reply_spool& operator=(const reply_spool&) = delete;
  ~reply_spool();

  // length; -1 once the client has gone; ERR_FAILED when the bytes cannot be kept
  // (logged), after which every write fails the same way.
  int write(const char* data, size_t length);

  // Offers what waits in memory to the socket, without waiting. true once a send has
  // shown that the client is gone.
  bool offer();

  // 0 when every byte written so far is kept for send(), else ERR_FAILED (logged): a
  // command that writes must then store nothing, since its reply would be short.
  int kept();

  // Sends what was kept through conn->io, waiting on the socket as long as it needs.
  // 0, or ERR_FAILED when a write of the spool had failed or the temporary file cannot
  // be read back: the reply is then short (ending on a line feed, so that the status
  // line still begins a line), and the request must not answer success.
  int send();

 private:
  int keep_in_file(const char* data, size_t length);
  int send_kept();
  // Hands bytes to the connection's writer; notes a client that has gone.
  void pass(const char* data, size_t length);
  static bool pass_kept(void* spool, const char* data, size_t length);

  connection* conn_;
  char* memory_ = nullptr;
  size_t capacity_ = 0;
  size_t start_ = 0;  // bytes of memory_ before start_ are sent
  size_t fill_ = 0;
  size_t offered_at_ = 0;  // fill_ when the socket was last offered the bytes
  byte_spool overflow_;    // once it holds bytes, every later byte goes there, after memory_
  char last_sent_ = '\0';   // the last byte the socket or the writer took
  bool gone_ = false;
  bool failed_ = false;
};

// What query execution keeps for the request under way on a connection.
struct request_state {
  reply_spool* spool = nullptr;  // while a guard is held, else null
  uint32_t candidates = 0;       // seen by the join; it looks up every JOIN_CHECK_INTERVAL
  int removal_failure = 0;       // a delete-where's first failed removal
  uint32_t counted = 0;          // statements the request counted under its guard
};

// ---- Reply ----

// Writes reply bytes for q: into the spool of the request under way, when there is
// one, else to the connection's writer. length, -1 when the client has gone, or
// ERR_FAILED when the spool failed.
int reply_write(const query* q, const char* data, size_t length);

// The header line of a tab-delimited result: "?name\t" per selected variable, "\n".
void write_result_header(query* q);

// One row from the current bindings of the selected variables. Sets client_gone when
// the row's line feed cannot be written.
void write_result_row(query* q);

// Formats the status line of result rc with message (null or empty for none) into
// line, which holds STATUS_LINE_SIZE bytes. Returns its length.
int format_status_line(char* line, int rc, const char* message);

// ---- Planner and join ----

// Recomputes every pattern's cost; the cheapest unplaced pattern (the first written
// of equal costs), or nullptr when all are placed.
pattern* choose_next_pattern(query* q);

// Orders the patterns into q->plan through plan_next; leaves every variable unbound.
void build_plan(query* q);

// Evaluates the plan from p on, writing rows (or removing matched statements for a
// delete-where). 0 when the walk ended normally, else a negative code: a look-up's,
// or ERR_FAILED for a variable missing from the list, a look-up without a result set,
// or a regular-expression search that gave up.
int join_patterns(query* q, pattern* p);

// The removal of a statement that a delete-where matched, with source id "0":
// INDEX_DONE (counted), INDEX_NO_CHANGE, INDEX_REFUSED or a negative code, as
// update_and_count's. A seam for tests.
extern int (*delete_where_removal)(const char* db_name, const char* subject, const char* arc,
                                   term_value target, int kind);

// The search behind =~ and !~; a seam for tests, regexp_search otherwise.
extern int (*condition_search)(regexp* program, const char* subject);

// Candidates the join walks between two looks at the client's socket and the stop flag.
constexpr uint32_t JOIN_CHECK_INTERVAL = 4096;

// 1 when (type, value) passes every condition on v, 0 when one fails, ERR_FAILED when
// a match search gave up before it could decide (with the query's message saying so).
// value.text is NUL-terminated for resources and literals; an absent candidate fails
// every condition on v.
int check_conditions(query* q, const variable* v, int32_t type, binding_value value);

// ---- Namespaces ----

// The global list from NAMESPACES, in setting order; empty before the initializer.
namespace_entry* global_namespace_list();

// Pushes a copy of (prefix, uri) at the head of the connection's list; on memory
// failure the list stays as it was.
void namespace_enter(connection* conn, const char* prefix, const char* uri);

// Removes the newest entry whose prefix equals prefix exactly; none, nothing changes.
void namespace_leave(connection* conn, const char* prefix);

// 1 when text is "prefix:..." for the entry's prefix, or, for the default namespace
// (empty prefix), when text holds no colon at all.
int qname_has_prefix(const char* text, const namespace_entry* entry);

// A new heap text: the entry's URI, then text after its first colon (or the whole
// text when it has none). nullptr when memory ran out.
char* expand_qname(const char* text, const namespace_entry* entry);

// Rewrites the resource texts of q's patterns and conditions through q's using list,
// then the connection's list, then the global list.
void expand_query_namespaces(query* q, connection* conn);
