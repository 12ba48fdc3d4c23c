// The IP-ranges file, its forest of nested address intervals, and the subsystem's
// initializer and deinitializer.
#include <cstring>

#include "access/access.h"
#include "access/access_internal.h"
#include "runtime/config.h"
#include "runtime/strings.h"

ip_range* ip_range_root = nullptr;

namespace {

constexpr uint32_t kFieldMax = 255;

// Wildcard masks of a '*' in the first, second, third and fourth field.
constexpr uint32_t kWildcardMasks[4] = {0xFFFFFFFF, 0x00FFFFFF, 0x0000FFFF, 0x000000FF};

const char* skip_spaces(const char* p) {
  while (is_space(*p)) p++;
  return p;
}

// A field: optional white space and sign, then decimal digits, read the way strtoul
// reads them. Without digits the value is 0 and the position stays where it was.
// The value saturates one above kFieldMax, and a negative one is taken as out of
// range, so nothing wraps into a valid byte.
const char* read_field(const char* text, uint32_t* value) {
  const char* p = skip_spaces(text);
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') {
    *value = 0;
    return text;
  }
  uint32_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + uint32_t(*p - '0');
    if (v > kFieldMax) v = kFieldMax + 1;
  }
  *value = negative && v != 0 ? kFieldMax + 1 : v;
  return p;
}

// The list of parent's children, or the top level when there is no parent.
ip_range** list_head(ip_range* parent) { return parent ? &parent->child : &ip_range_root; }

// Inserts [lo, hi] into the list at *head, none of whose intervals contains it.
int insert_into_list(ip_range** head, uint32_t lo, uint32_t hi, uint32_t permissions) {
  ip_range** link = head;
  for (ip_range* c = *head; c; c = c->next) {
    if (hi < c->lo) {
      ip_range* added = ip_range_new(lo, hi, permissions);
      if (!added) return 0;
      added->next = c;
      *link = added;
      return 1;
    }
    if (lo <= c->lo && hi >= c->hi) {
      ip_range* last = c;
      while (last->next && last->next->hi <= hi) last = last->next;
      ip_range* rest = last->next;
      if (rest && rest->lo <= hi) return 0;  // overlaps the new interval's end
      ip_range* added = ip_range_new(lo, hi, permissions);
      if (!added) return 0;
      last->next = nullptr;
      added->child = c;
      added->next = rest;
      *link = added;
      return 1;
    }
    if (lo > c->hi) {
      if (!c->next) {
        ip_range* added = ip_range_new(lo, hi, permissions);
        if (!added) return 0;
        c->next = added;
        return 1;
      }
      link = &c->next;
      continue;
    }
    return 0;  // partial overlap with c
  }
  return 0;
}

// One trimmed, non-empty line "range:permissions". 1 when the interval was added;
// 0 after logging why not (nothing for a line without ':').
int add_ip_range_line(char* line, int* range_count) {
  char* colon = strchr(line, ':');
  if (!colon) return 0;
  *colon = '\0';
  char* range = line;
  trim_spaces(range);
  uint32_t lo = 0, hi = 0, mask = 0;
  if (!parse_ip_range(range, &lo, &hi) || !parse_permissions(colon + 1, &mask)) {
    log_output(LOG_ERROR, "(IP range=%s)\n", range);
    return 0;
  }
  if (!ip_range_add(lo, hi, mask)) {
    log_output(LOG_ERROR, "Error setting IP range: %s:%s\n", ip_range_to_string(lo, hi),
               permissions_to_string(mask));
    return 0;
  }
  ++*range_count;
  log_output(LOG_INFO, "IP range added: %s:%s\n", ip_range_to_string(lo, hi),
             permissions_to_string(mask));
  return 1;
}

}  // namespace

const char* parse_ip_address(const char* text, uint32_t* address, uint32_t* mask) {
  *address = 0;
  *mask = 0;
  const char* p = text;
  for (int field = 0; field < 4; field++) {
    uint32_t value = 0;
    p = read_field(p, &value);
    if (*p == '*') {
      *mask = kWildcardMasks[field];
      return p + 1;
    }
    if (value > kFieldMax) return nullptr;
    *address |= value << (8 * (3 - field));
    if (field == 3) return p;
    if (*p != '.') return nullptr;
    p++;
  }
  return p;
}

int parse_ip_range(const char* text, uint32_t* lo, uint32_t* hi) {
  uint32_t mask = 0;
  const char* p = parse_ip_address(skip_spaces(text), lo, &mask);
  if (!p) {
    log_output(LOG_ERROR, "Syntax error in IP range: %s.", text);
    return 0;
  }
  *hi = *lo;
  p = skip_spaces(p);
  if (*p == '-') {
    if (mask) {
      log_output(LOG_ERROR, "An IP address with a wildcard in it can't be part of a range.");
      return 0;
    }
    uint32_t second_mask = 0;
    p = parse_ip_address(skip_spaces(p + 1), hi, &second_mask);
    if (p && second_mask) {
      log_output(LOG_ERROR, "An IP address with a wildcard in it can't be part of a range.");
      return 0;
    }
    if (!p) return 0;
  } else {
    *hi |= mask;
  }
  p = skip_spaces(p);
  if (*p) {
    log_output(LOG_ERROR, "Unrecognized tail in IP range: %s.", p);
    return 0;
  }
  return 1;
}

ip_range* ip_range_new(uint32_t lo, uint32_t hi, uint32_t permissions) {
  if (lo > hi) return nullptr;
  ip_range* range = static_cast<ip_range*>(zalloc(sizeof(ip_range)));
  if (!range) return nullptr;
  range->lo = lo;
  range->hi = hi;
  range->permissions = permissions;
  return range;
}

ip_range* ip_range_find(uint32_t lo, uint32_t hi) {
  ip_range* result = nullptr;
  ip_range* r = ip_range_root;
  while (r) {
    if (lo > r->hi) {
      r = r->next;
      continue;
    }
    if (hi < r->lo) break;
    if (lo == r->lo && hi == r->hi) return r;
    if (lo < r->lo || hi > r->hi) break;
    result = r;
    r = r->child;
  }
  return result;
}

int ip_range_add(uint32_t lo, uint32_t hi, uint32_t permissions) {
  if (!ip_range_root) {
    ip_range_root = ip_range_new(lo, hi, permissions);
    return ip_range_root ? 1 : 0;
  }
  ip_range* found = ip_range_find(lo, hi);
  if (found && found->lo == lo && found->hi == hi) {
    found->permissions = permissions;
    return 1;
  }
  if (found && !found->child) {
    found->child = ip_range_new(lo, hi, permissions);
    return found->child ? 1 : 0;
  }
  return insert_into_list(list_head(found), lo, hi, permissions);
}

uint32_t ip_permissions(uint32_t ip) {
  const ip_range* r = ip_range_find(ip, ip);
  return r ? r->permissions : 0;
}

void ip_ranges_free(ip_range* first) {
  // Each child is lifted in front of its parent before the parent goes, so the walk
  // needs no stack however deep the nesting is.
  ip_range* r = first;
  while (r) {
    if (ip_range* c = r->child) {
      r->child = c->next;
      c->next = r;
      r = c;
      continue;
    }
    ip_range* next = r->next;
    free_memory(r);
    r = next;
  }
}

void format_ip(char* buffer, uint32_t address) {
  snprintf(buffer, 16, "%i.%i.%i.%i", int(address >> 24), int((address >> 16) & 0xFF),
           int((address >> 8) & 0xFF), int(address & 0xFF));
}

const char* ip_range_to_string(uint32_t lo, uint32_t hi) {
  static char buffer[32];  // two dotted addresses of 15 bytes and the '-'
  format_ip(buffer, lo);
  if (lo != hi) {
    size_t length = strlen(buffer);
    buffer[length] = '-';
    format_ip(buffer + length + 1, hi);
  }
  return buffer;
}

int load_ip_ranges_file() {
  ip_ranges_free(ip_range_root);
  ip_range_root = nullptr;
  const char* path = get_setting("IP_RANGES");
  if (!path) {
    log_output(LOG_ERROR, "IP ranges file not set.\n");
    return 1;
  }
  file_ptr file(fopen(path, "r"));
  if (!file) {
    log_output(LOG_ERROR, "Unable to open IP ranges file: %s\n", path);
    return 1;
  }
  log_output(LOG_INFO, "Using IP ranges file: %s\n", path);
  int range_count = 0;
  int failures = read_access_file(file.get(), "IP ranges file",
                                  add_ip_range_line, &range_count);
  file.reset();
  if (range_count == 0) {
    log_output(LOG_ERROR, "No IP ranges defined, this renders the server unuseable.\n");
    failures++;
  }
  if (failures) {
    ip_ranges_free(ip_range_root);
    ip_range_root = nullptr;
  }
  return failures;
}

int access_init() {
  int failures = load_users_file();
  return failures + load_ip_ranges_file();
}

int access_deinit() {
  release_users_table();
  ip_ranges_free(ip_range_root);
  ip_range_root = nullptr;
  forget_failed_logins();
  return 0;
}
