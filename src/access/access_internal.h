// Access control's own tables and steps, shared by its files and its tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "runtime/hash.h"

// The longest line of the users and IP-ranges files; a longer one is refused whole.
constexpr int ACCESS_LINE_LIMIT = 1023;

struct file_closer {
  void operator()(FILE* file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Hands each trimmed, non-empty line of file to handle, which returns 1 to go on or
// 0 (after logging why) to stop. Returns 0 at the end of the file, 1 after a refused
// line, a line longer than ACCESS_LINE_LIMIT (logged without its text, and never
// handed on in pieces) or a read error; what names the file in those messages
// ("users file"). The line buffer is wiped before the return: a users line holds a
// password.
int read_access_file(FILE* file, const char* what, int (*handle)(char* line, int* count), int* count);

// ---- Users ----

struct user_info {
  char* password;        // own copy, wiped when freed
  uint32_t permissions;
};

// User name -> user_info, 64 buckets; nullptr before loading, after a failed users
// file and after access_deinit.
extern hash_table* users_table;

// Builds users_table from the file named by USERS; returns 0, 1 or 2 failures.
int load_users_file();

// Frees every user_info, then the table; nothing happens when there is none.
void release_users_table();

// Parses a list of permission words into *mask. 1 on success; 0 after logging an
// error text without a line end, which the caller completes (the mask is then 0).
int parse_permissions(const char* text, uint32_t* mask);

// The words of mask's six named bits joined by single spaces. The text lives in a
// buffer of the function's own until the next call; start-up use only.
const char* permissions_to_string(uint32_t mask);

// A new record with its own copy of password; nullptr when password is nullptr or
// memory ran out.
user_info* user_info_new(const char* password, uint32_t permissions);
void user_info_free(user_info* info);

// 1 when the two texts are equal; takes the same time wherever they differ.
int passwords_equal(const char* stored, const char* given);

// Forgets every failed login; access_deinit calls it.
void forget_failed_logins();

// ---- IP ranges ----

// One interval of the forest: siblings are disjoint and ascending, children lie
// inside their parent, no two intervals are equal.
struct ip_range {
  ip_range* next;
  ip_range* child;
  uint32_t lo;  // first address, included
  uint32_t hi;  // last address, included; lo <= hi
  uint32_t permissions;  // of the addresses that no child takes
};

// The first top-level interval; nullptr when the forest is empty.
extern ip_range* ip_range_root;

// Builds the forest from the file named by IP_RANGES; returns 0, 1 or 2 failures.
int load_ip_ranges_file();

// Parses "a.b.c.d", "a.b.c.d - e.f.g.h" or a wildcard address into [*lo, *hi].
// 1 on success; 0 after logging an error text without a line end (or nothing, for
// a faulty second address).
int parse_ip_range(const char* text, uint32_t* lo, uint32_t* hi);

// Parses one dotted address, possibly ending in '*'. Returns the position behind it
// (behind the '*' for a wildcard) with *address and *mask set, or nullptr.
const char* parse_ip_address(const char* text, uint32_t* address, uint32_t* mask);

// Adds [lo, hi] to the forest, or replaces the permissions of an equal interval.
// 1 on success; 0 when refused (lo above hi, partial overlap, no memory), with the
// forest unchanged.
int ip_range_add(uint32_t lo, uint32_t hi, uint32_t permissions);

// A new unlinked interval, or nullptr when lo is above hi or memory ran out.
ip_range* ip_range_new(uint32_t lo, uint32_t hi, uint32_t permissions);

// The interval equal to [lo, hi], else the innermost one containing it, else nullptr.
ip_range* ip_range_find(uint32_t lo, uint32_t hi);

// The permissions of the innermost interval containing ip, or 0.
uint32_t ip_permissions(uint32_t ip);

// Frees the intervals of a level from first on, with everything nested in them.
void ip_ranges_free(ip_range* first);

// "lo" or "lo-hi" in dotted form, in a buffer of the function's own until the next
// call; start-up use only.
const char* ip_range_to_string(uint32_t lo, uint32_t hi);

// Writes address as "a.b.c.d" into buffer, which holds at least 16 bytes.
void format_ip(char* buffer, uint32_t address);

// ---- Failed logins ----

// A failure counts with the one before it when it comes within this window; a window
// without a failure clears an address's count.
constexpr std::chrono::milliseconds LOGIN_FAILURE_WINDOW{60000};

// The clock of the failure counts; a seam for tests, steady_clock::now otherwise.
extern std::chrono::steady_clock::time_point (*login_clock)();
