// Fuzz entry for the regular-expression engine: the bytes before the first NUL are the
// expression, the bytes behind it the subject (up to its own first NUL). Every compiled
// expression is searched twice, with and without its hints, and each answer is checked
// against what a search promises.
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
  regexp_free(rx);
  return 0;
}
