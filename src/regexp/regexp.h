// A compact backtracking regular-expression engine: compile once, search many times.
#pragma once

#include <cstdint>

constexpr int RX_GROUPS = 10;

// One heap block: these fields, then the node program. Release with regexp_free.
struct regexp {
  const char* group_start[RX_GROUPS];  // of the last successful search; [0] is the match
  const char* group_end[RX_GROUPS];
  char first_char;    // every match begins with it; 0 when not fixed
  char anchored;      // 1 when every match begins at the subject's start
  const char* must_text;  // a literal every match contains, inside program, or nullptr
  int32_t must_len;
  char program[1];    // RX_MAGIC, then the nodes
};

// Result of a search that gave up at its step or depth bound: neither a match nor
// a proof that there is none.
constexpr int REGEXP_ABORTED = -1;

// Compiles expression; nullptr after an error (reported through regexp_error_hook).
regexp* regexp_compile(const char* expression);
void regexp_free(regexp* rx);

// 1 when rx matches somewhere in subject, 0 when it does not or on an error,
// REGEXP_ABORTED when the search met its bound. One thread at a time per record.
int regexp_search(regexp* rx, const char* subject);

// Called with every engine error text when set; nothing in the server sets it.
extern void (*regexp_error_hook)(const char* message);
