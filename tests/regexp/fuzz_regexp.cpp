// Fuzz entry for the regular-expression engine: the bytes before the first NUL are the
// expression, the bytes behind it the subject (up to its own first NUL). Every compiled
// expression is searched twice, with and without its hints, each answer is checked
// against what a search promises, and on short subjects the answer must equal that of
// a plain recursive walk of the program, which has neither the engine's backtracking
// stack nor its memo of failed positions.
#include "regexp/regexp.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "regexp fuzz check failed: %s\n", what);
  std::abort();
}

bool within(const char* p, const char* subject, size_t length) {
  return p >= subject && p <= subject + length;
}

// The group spans after a search that gave result.
void check_groups(const regexp* rx, int result, const char* subject, size_t length) {
  if (result != 1) {
    for (int n = 0; n < RX_GROUPS; n++) {
      require(rx->group_start[n] == nullptr && rx->group_end[n] == nullptr,
              "groups left set without a match");
    }
    return;
  }
  for (int n = 0; n < RX_GROUPS; n++) {
    const char* start = rx->group_start[n];
    const char* end = rx->group_end[n];
    require((start == nullptr) == (end == nullptr), "group with one end only");
    require(n > 0 || start != nullptr, "match without group 0");
    if (start == nullptr) continue;
    require(within(start, subject, length) && within(end, subject, length), "group outside the subject");
    require(start <= end, "group ends before it starts");
  }
}

// The plain recursive walk: program format and matching rules written out once more,
// small and slow, with a depth and a step bound of its own.
struct reference_walk {
  const char* subject;
  const char* input;
  const char* groups[2 * RX_GROUPS];
  long steps;
  bool gave_up;
};

constexpr int kReferenceDepth = 1000;
constexpr long kReferenceSteps = 100000;
constexpr size_t kReferenceSubject = 64;

int op_of(const char* node) { return static_cast<unsigned char>(*node); }

const char* reference_next(const char* node) {
  int offset = (static_cast<unsigned char>(node[1]) << 8) | static_cast<unsigned char>(node[2]);
  if (offset == 0) return nullptr;
  return op_of(node) == 7 ? node - offset : node + offset;
}

bool reference_simple(const char* node, char c) {
  const char* text = node + 3;
  switch (op_of(node)) {
    case 3: return c != '\0';
    case 4: return c != '\0' && std::strchr(text, c) != nullptr;
    case 5: return c != '\0' && std::strchr(text, c) == nullptr;
    default: return c == *text;  // a one-character literal
  }
}

bool reference_match(reference_walk* w, const char* node, int depth) {
  if (depth > kReferenceDepth) w->gave_up = true;
  for (const char* scan = node; scan != nullptr && !w->gave_up;) {
    if (++w->steps > kReferenceSteps) w->gave_up = true;
    const char* next = reference_next(scan);
    const char* text = scan + 3;
    int op = op_of(scan);
    if (op == 0) return true;
    if (op == 1 && w->input != w->subject) return false;
    if (op == 2 && *w->input != '\0') return false;
    if (op >= 3 && op <= 5) {
      if (!reference_simple(scan, *w->input)) return false;
      w->input++;
    }
    if (op == 8) {
      size_t len = std::strlen(text);
      if (std::strncmp(text, w->input, len) != 0) return false;
      w->input += len;
    }
    if (op == 6 && next != nullptr && op_of(next) == 6) {
      for (const char* branch = scan; branch != nullptr && op_of(branch) == 6;
           branch = reference_next(branch)) {
        const char* save = w->input;
        if (reference_match(w, branch + 3, depth + 1)) return true;
        w->input = save;
      }
      return false;
    }
    if (op == 6) next = text;
    if (op == 10 || op == 11) {
      char look_ahead = next != nullptr && op_of(next) == 8 ? next[3] : '\0';
      const char* start = w->input;
      long count = 0;
      while (start[count] != '\0' && reference_simple(text, start[count])) count++;
      for (; count >= (op == 11 ? 1 : 0); count--) {
        w->input = start + count;
        if ((look_ahead == '\0' || *w->input == look_ahead) && reference_match(w, next, depth + 1)) {
          return true;
        }
      }
      return false;
    }
    if ((op > 20 && op < 30) || (op > 30 && op < 40)) {
      int slot = op > 30 ? op - 30 + RX_GROUPS : op - 20;
      const char* here = w->input;
      if (!reference_match(w, next, depth + 1)) return false;
      if (w->groups[slot] == nullptr) w->groups[slot] = here;
      return true;
    }
    scan = next;
  }
  return false;
}

// 1 or 0 as a search without hints gives, with the groups of the match; -1 when the
// walk met its own bounds.
int reference_search(reference_walk* w, const regexp* rx) {
  for (const char* start = w->subject;; start++) {
    w->input = start;
    for (const char*& g : w->groups) g = nullptr;
    if (reference_match(w, rx->program + 1, 0)) {
      w->groups[0] = start;
      w->groups[RX_GROUPS] = w->input;
      return 1;
    }
    if (w->gave_up) return -1;
    if (*start == '\0') return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(std::memchr(bytes, 0, size));
  std::string expression(bytes, nul != nullptr ? static_cast<size_t>(nul - bytes) : size);
  std::string subject = nul != nullptr ? std::string(nul + 1, bytes + size) : std::string();
  const char* text = subject.c_str();
  size_t length = std::strlen(text);

  regexp* rx = regexp_compile(expression.c_str());
  if (rx == nullptr) return 0;
  require(static_cast<unsigned char>(rx->program[0]) == 0x9C, "program without its magic byte");

  int result = regexp_search(rx, text);
  require(result == 1 || result == 0 || result == REGEXP_ABORTED, "unknown search result");
  check_groups(rx, result, text, length);
  const char* match_start = rx->group_start[0];
  const char* match_end = rx->group_end[0];
  if (result == 1) {
    require(!rx->anchored || match_start == text, "anchored match away from the start");
    require(rx->first_char == 0 || *match_start == rx->first_char, "match without first_char");
    if (rx->must_text != nullptr) {
      std::string matched(match_start, match_end);
      require(matched.find(std::string(rx->must_text, static_cast<size_t>(rx->must_len))) !=
                  std::string::npos,
              "match without must_text");
    }
  }

  // The hints only let a search skip work: without them it finds the same match.
  rx->first_char = 0;
  rx->anchored = 0;
  rx->must_text = nullptr;
  rx->must_len = 0;
  int plain = regexp_search(rx, text);
  check_groups(rx, plain, text, length);
  if (result != REGEXP_ABORTED && plain != REGEXP_ABORTED) {
    require(plain == result, "hints changed the answer");
    if (result == 1) {
      require(rx->group_start[0] == match_start && rx->group_end[0] == match_end,
              "hints changed the match");
    }
  }

  reference_walk walk{text, text, {}, 0, false};
  int reference = length <= kReferenceSubject && plain != REGEXP_ABORTED ? reference_search(&walk, rx) : -1;
  if (reference != -1) {
    require(reference == plain, "the recursive walk gives another answer");
    for (int n = 0; plain == 1 && n < RX_GROUPS; n++) {
      require(rx->group_start[n] == walk.groups[n] && rx->group_end[n] == walk.groups[RX_GROUPS + n],
              "the recursive walk records other groups");
    }
  }
  regexp_free(rx);
  return 0;
}
