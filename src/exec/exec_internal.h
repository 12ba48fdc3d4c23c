// Query execution inside the subsystem: reply writers, planner and join, and the
// namespace rewrite, shared by the files of src/exec/ and their tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exec/exec.h"
#include "query/query.h"

// One cell is built in a buffer of this size; longer values go out in several pieces.
constexpr size_t RESULT_CELL_SIZE = 4048;
// A status line: sign, ten digits, colon, 255 message characters, line feed, NUL.
constexpr size_t STATUS_LINE_SIZE = 287;

// ---- Reply ----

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

// The search behind =~ and !~; a seam for tests, regexp_search otherwise.
extern int (*condition_search)(regexp* program, const char* subject);

// 1 when (type, value) passes every condition on v, 0 when one fails, ERR_FAILED when
// a match search gave up before it could decide. value.text is NUL-terminated for
// resources and literals; an absent candidate fails every condition on v.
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
