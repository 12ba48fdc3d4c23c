// The query language: the record of one parsed request and the dispatch that makes it.
#pragma once

#include <cstdint>

#include "runtime/status.h"

struct connection;  // the server's record of one client
struct regexp;      // a compiled regular expression (regexp/regexp.h)

// Operation codes; 1 to 11 come from the first keyword, 12, 13 and 15 from the
// insert and delete parsers. 14 is never produced.
enum optype {
  OP_SELECT = 1,
  OP_LOAD = 2,
  OP_UNLOAD = 3,
  OP_ENTER = 4,
  OP_LEAVE = 5,
  OP_INSERT = 6,
  OP_DELETE = 7,
  OP_CREATE = 8,
  OP_DROP = 9,
  OP_LOGIN = 10,
  OP_EXPORT = 11,
  OP_DELETE_WHERE = 12,
  OP_DELETE_FROM_SOURCE = 13,
  OP_INSERT_FROM_SOURCE = 15,
};

// The row format of a select or delete-where.
enum output_code {
  OUTPUT_NONE = 0,
  OUTPUT_RDF_XML = 1,
  OUTPUT_JAVASCRIPT = 2,
  OUTPUT_TAB_DELIMITED = 3,
  OUTPUT_VARIABLE_LIST = 4,
};

// Operators of a where-clause condition. 2 to 5 take a literal or resource (4 and 5
// as a regular expression), 11 to 16 an integer.
enum condition_op {
  COND_NE = 2,
  COND_EQ = 3,
  COND_MATCH = 4,
  COND_NO_MATCH = 5,
  COND_GT = 11,
  COND_LT = 12,
  COND_INT_EQ = 13,
  COND_INT_NE = 14,
  COND_LE = 15,
  COND_GE = 16,
};

// One scanned term. text is owned for TERM_RESOURCE, TERM_LITERAL and TERM_VARIABLE
// (a variable's text is its name without '?'); int_value holds a TERM_INTEGER.
struct term {
  int32_t type;
  int32_t int_value;
  char* text;
};

// The target of a pattern: owned text, or for TERM_INTEGER the number itself.
union pattern_target {
  char* text;
  int32_t integer;
};

// One triple pattern of a where clause, or one literal triple of insert or delete.
// The texts of resource, literal and variable positions are owned.
struct pattern {
  int32_t source_type;  // TERM_RESOURCE or TERM_VARIABLE
  char* source;
  int32_t arc_type;     // TERM_RESOURCE or TERM_VARIABLE
  char* arc;
  int32_t target_type;  // TERM_RESOURCE, TERM_INTEGER, TERM_LITERAL or TERM_VARIABLE
  pattern_target target;
  int32_t placed;       // the planner's
  int32_t cost;         // the planner's
  int32_t optional;     // 1 when written with a leading '?'
  pattern* next;        // parse order
  pattern* plan_next;   // plan order, set by the planner
};

// A variable's current binding: a text into the current result set (not owned),
// or for TERM_INTEGER the number itself.
union binding_value {
  const char* text;
  int32_t integer;
};

// One query variable: the select list's in written order, then those first met in
// patterns.
struct variable {
  int32_t selected;
  int32_t constrained;   // met in a pattern position
  char* name;            // owned, without '?'; may be empty
  int32_t bound_type;    // term_type of the binding, 0 when unbound
  binding_value bound_value;
  variable* next;
};

// An and-condition on one variable. program is the compiled literal of COND_MATCH and
// COND_NO_MATCH (released with regexp_free), else null.
struct condition {
  condition* next;
  char* name;      // owned, without '?'
  int32_t op;      // condition_op
  term literal;
  regexp* program;
};

// One namespace declaration; the same record serves the request's using list, a
// connection's entered namespaces and the global list.
struct namespace_entry {
  char* prefix;    // owned; empty for the default namespace
  char* uri;       // owned; the text between the angle brackets
  namespace_entry* next;
};

// Both owned; null until a login parses. The password is wiped before it is freed.
struct login_credentials {
  char* user;
  char* password;
};

constexpr int QUERY_MESSAGE_SIZE = 256;

// One parsed request. Starts zero-filled; pointers are owned unless noted.
struct query {
  char* text;                 // the whole request text; every offset counts from here
  char* db_name;
  int32_t optype;
  pattern* patterns;          // where clause: written order; insert/delete: reversed
  pattern* plan;              // the same records through plan_next; not owned
  variable* variables;
  int32_t select_all;         // 1 after "select *"
  char* xmlns;                // enter, leave: the token as written ("xmlns:dc")
  char* namespace_uri;        // enter: the URI token as written
  char* url;                  // the text between "<" and ">", or null
  int32_t format;             // format_code
  int32_t output;             // output_code
  int32_t client_gone;        // set by the join once a row could not be written
  struct connection* connection;  // not owned; set by execution
  condition* conditions;
  namespace_entry* namespaces;  // the request's using list, written order
  int32_t selected_bindings;  // the join's count on the current path
  login_credentials login;
  char message[QUERY_MESSAGE_SIZE];  // reply message; absent when it starts with NUL
  int32_t raw;                // export: 1 when "raw" was given
};

// Parses one NUL-terminated request text. -1 when no command keyword begins it: then
// no record is made and *out is untouched. Otherwise *out receives a new record, which
// the caller releases with query_free also when parsing failed, and the result is the
// command parser's: 0, or a negative status_code with any message in the record.
// ERR_FAILED when memory ran out (with no record when the record itself could not be
// made). Runs on any number of threads at once.
int parse_query(const char* text, query** out);

// Frees the record and everything it owns (null allowed). Wipes the login's password
// and a login's request text first.
void query_free(query* q);

// Frees every entry of a namespace list, its texts included (null allowed).
void free_namespace_list(namespace_entry* list);

// The query language's initializer and deinitializer: the command-parser table is a
// constant, so both only report 0.
int command_parsers_init();
int command_parsers_deinit();
