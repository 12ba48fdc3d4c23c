// The regular-expression engine: one table of expressions, subjects and outcomes,
// then the program layout, the hints, the size limit, the search bounds and the
// kept fuzz cases.
#include "regexp/regexp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string last_error;
void remember_error(const char* message) { last_error = message; }

// Installs the error hook for one test and clears what it caught.
class Regexp : public ::testing::Test {
 protected:
  void SetUp() override {
    last_error.clear();
    regexp_error_hook = remember_error;
  }
  void TearDown() override { regexp_error_hook = nullptr; }
};

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += text;
  return out;
}

// "error: <text>", "no match", "aborted", or "match" followed by the span of group 0
// and of every group up to the last one set ("-" for a group without one).
std::string outcome(const std::string& expression, const std::string& subject) {
  last_error.clear();
  regexp* rx = regexp_compile(expression.c_str());
  if (rx == nullptr) return "error: " + last_error;
  const char* text = subject.c_str();
  int rc = regexp_search(rx, text);
  std::string out;
  if (rc == REGEXP_ABORTED) {
    out = "aborted";
  } else if (rc == 0) {
    out = "no match";
  } else {
    int last = 0;
    for (int n = 0; n < RX_GROUPS; n++) {
      if (rx->group_start[n] != nullptr) last = n;
    }
    out = "match";
    for (int n = 0; n <= last; n++) {
      if (rx->group_start[n] == nullptr) {
        out += " -";
      } else {
        out += " " + std::to_string(rx->group_start[n] - text) + "-" +
               std::to_string(rx->group_end[n] - text);
      }
    }
  }
  if (rc != 1) {
    for (int n = 0; n < RX_GROUPS; n++) {
      if (rx->group_start[n] != nullptr || rx->group_end[n] != nullptr) out += " (groups left set)";
    }
  }
  regexp_free(rx);
  return out;
}

struct Case {
  std::string expression;
  std::string subject;
  std::string expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Literals, runs cut before a repeat, and the characters that are not special.
      {"", "", "match 0-0"},
      {"", "abc", "match 0-0"},
      {"abc", "xabcx", "match 1-4"},
      {"ab*c", "ac", "match 0-2"},
      {"ab*c", "abbbc", "match 0-5"},
      {"ab+c", "ac", "no match"},
      {"ab+c", "xabbc", "match 1-5"},
      {"ab?c", "ac", "match 0-2"},
      {"ab?c", "abbc", "no match"},
      {"ABC", "abc", "no match"},
      {"a{2}", "aa", "no match"},
      {"a{2}-}", "a{2}-}", "match 0-6"},
      {"a.c", "abc", "match 0-3"},
      {"a.c", "ac", "no match"},
      {"a.c", "a\nc", "match 0-3"},
      {"\\n", "\n", "no match"},  // no escape letters: the letter n
      {"\\n", "n", "match 0-1"},
      {"\\^a", "x^a", "match 1-3"},
      {"a\\*", "aa*", "match 1-3"},
      {"\xE9+", "x\xE9\xE9y", "match 1-3"},
      {"b*", "abbb", "match 0-0"},  // the leftmost position beats a longer match
      {"a+", "caaa", "match 1-4"},
      {"a*bcd", "abcxbc", "no match"},
      // Sets: ranges, ']' and '-' first, negation, no escapes inside.
      {"[a-c]+", "xxbcay", "match 2-5"},
      {"[a-a]", "b", "no match"},
      {"[a-a]", "a", "match 0-1"},
      {"[]a]+", "a]]x", "match 0-3"},
      {"[a-]+", "x-a-", "match 1-4"},
      {"[]-a]+", "]^_`ab", "match 0-5"},
      {"[]-a]", "\\", "no match"},
      {"[a-c-e]+", "abcde-", "match 0-5"},
      {"[^a]", "", "no match"},
      {"[^a]", "aab", "match 2-3"},
      {"[^]a]", "]ab", "match 2-3"},
      {"[^-]+", "-x-", "match 1-2"},
      {"[\\]]", "\\]", "match 0-2"},
      {"[\\]]", "]", "no match"},
      {"[x^[]+", "^[x", "match 0-3"},
      {"[\x01-\xFF]+", "a\xFFz", "match 0-3"},  // ranges by unsigned byte value
      // a match opens with a member of the leading set: the positions before it and a
      // member where no match begins are passed over, an alternation tries every place
      {"[LR]ake", "Rak Lake", "match 4-8"},
      {"[LR]ake", "Rake", "match 0-4"},
      {"[LR]ake", "lake", "no match"},
      {"[ab]c|d", "xd", "match 1-2"},
      {"([ab])c", "aac", "match 1-3 1-2"},
      {"[b-a]", "", "error: invalid [] range"},
      {"[]", "", "error: unmatched []"},
      {"[abc", "", "error: unmatched []"},
      {"[a-", "", "error: unmatched []"},
      // Anchors refer to the whole subject.
      {"^abc", "xabc", "no match"},
      {"^abc", "abcx", "match 0-3"},
      {"abc$", "abcx", "no match"},
      {"abc$", "xabc", "match 1-4"},
      {"a$", "a\nb", "no match"},
      {"a^b", "a^b", "no match"},
      {"^$", "", "match 0-0"},
      {"^$", "x", "no match"},
      {"b|^a", "ca", "no match"},
      {"^?a", "ba", "match 1-2"},
      // Alternation, empty branches and the first alternative that completes.
      {"a|", "xyz", "match 0-0"},
      {"|b", "b", "match 0-0"},
      {"a|b", "xb", "match 1-2"},
      {"x(a|)c", "xc", "match 0-2 1-1"},
      {"x(a|ab)c", "xabc", "match 0-4 1-3"},
      {"(a|ab)(c|bcd)", "abcd", "match 0-4 0-1 1-4"},
      {"(a)|(b)", "b", "match 0-1 - 0-1"},
      // Groups record their last pass; a group the match does not pass stays none.
      {"(ab)*c", "ababc", "match 0-5 2-4"},
      {"(ab)*cd", "xcd", "match 1-3"},
      {"(a*b)*c", "aabac", "match 4-5"},
      {"((a)(b))+", "abab", "match 0-4 2-4 2-3 3-4"},
      {"(a+|b)+", "ab", "match 0-2 1-2"},
      {"(ab*)*", "abbab", "match 0-5 3-5"},
      {"()?x", "x", "match 0-1 0-0"},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)", "abcdefghi", "match 0-9 0-1 1-2 2-3 3-4 4-5 5-6 6-7 7-8 8-9"},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "", "error: too many ()"},
      {"((((((((((a))))))))))", "a", "error: too many ()"},
      // Repeats and their errors.
      {"x**", "", "error: nested *?+"},
      {"a+?", "", "error: nested *?+"},
      {"(a)?*", "", "error: nested *?+"},
      {"*x", "", "error: ?+* follows nothing"},
      {"a|*b", "", "error: ?+* follows nothing"},
      {"(*a)", "", "error: ?+* follows nothing"},
      {"^*", "", "error: *+ operand could be empty"},
      {"$+", "", "error: *+ operand could be empty"},
      {"()*", "", "error: *+ operand could be empty"},
      {"(a|)*", "", "error: *+ operand could be empty"},
      {"(a|b*)*", "", "error: *+ operand could be empty"},
      {"(a*)*", "", "error: *+ operand could be empty"},
      {"(a*)+", "", "error: *+ operand could be empty"},
      {"\\", "", "error: trailing \\"},
      {"ab\\", "", "error: trailing \\"},
      {"a)", "", "error: unmatched ()"},
      {")", "", "error: unmatched ()"},
      {"(a", "", "error: unmatched ()"},
      {"((a)", "", "error: unmatched ()"},
      // Nested repeats that backtracking alone takes exponential time over end quickly
      // with the right answer; past what the memo of failed positions covers, with
      // "aborted", never with a wrong "no match".
      {"(a+)+b", repeat("a", 40), "no match"},
      {"(a+)+b", repeat("a", 2000), "no match"},
      {"(a+)+b", repeat("a", 40) + "b", "match 0-41 0-40"},
      {"(.+)+x", repeat("ab", 20), "no match"},
      {"(a|aa)+x", repeat("a", 60), "no match"},
      {"(x+x+)+y", repeat("x", 40), "no match"},
      {"(x+x+)+y", repeat("x", 40) + "y", "match 0-41 0-40"},
      {"(a|aa)*c", repeat("a", 60), "no match"},
      {"x(a|ab)(c|bcd)(d*)", "xabcd", "match 0-5 1-2 2-5 5-5"},
      {repeat("a*", 300) + "[b]", repeat("a", 40), "aborted"},
      {repeat("a*", 300) + "[b]", repeat("a", 40) + "b", "match 0-41"},
      // Long subjects do not nest the walk on the machine stack.
      {"(ab)*c", repeat("ab", 8000) + "c", "match 0-16001 15998-16000"},
      {"(a|b)*c", repeat("ab", 8191) + "c", "match 0-16383 16381-16382"},
  };
  return table;
}

TEST_F(Regexp, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE("expression '" + c.expression + "' on '" + c.subject.substr(0, 40) + "'");
    EXPECT_EQ(outcome(c.expression, c.subject), c.expected);
  }
}

// Bytes of the program up to and including RX_END, which is always emitted last.
std::string program_hex(const regexp* rx) {
  std::string hex;
  const char* p = rx->program;
  auto append = [&hex](char byte) {
    char buffer[4];
    std::snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned char>(byte));
    hex += buffer;
  };
  append(*p++);
  for (;;) {
    unsigned char op = static_cast<unsigned char>(*p);
    for (int i = 0; i < 3; i++) append(*p++);
    if (op == 0) break;
    if (op == 4 || op == 5 || op == 8) {  // a set or a literal: its text and NUL
      do append(*p); while (*p++ != '\0');
    }
  }
  hex.pop_back();
  return hex;
}

TEST_F(Regexp, ProgramLayout) {
  struct Layout { const char* expression; const char* program; };
  const Layout layouts[] = {
      {"", "9C 06 00 06 09 00 03 00 00 00"},
      {"abc", "9C 06 00 0A 08 00 07 61 62 63 00 00 00 00"},
      {"ab*c", "9C 06 00 15 08 00 05 61 00 0A 00 08 08 00 00 62 00 08 00 05 63 00 00 00 00"},
      {"(ab)*cd",
       "9C 06 00 24 06 00 15 15 00 03 06 00 09 08 00 06 61 62 00 1F 00 03 07 00 12 06 00 03 "
       "09 00 03 08 00 06 63 64 00 00 00 00"},
      {"[]-a]", "9C 06 00 0C 04 00 09 5D 5E 5F 60 61 00 00 00 00"},
      {"[a-c-e]", "9C 06 00 0C 04 00 09 61 62 63 64 65 00 00 00 00"},
      {"[\\]]", "9C 06 00 0D 04 00 05 5C 00 08 00 05 5D 00 00 00 00"},
      {"[^a-]", "9C 06 00 09 05 00 06 61 2D 00 00 00 00"},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.expression);
    regexp* rx = regexp_compile(l.expression);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(program_hex(rx), l.program);
    regexp_free(rx);
  }
}

TEST_F(Regexp, Hints) {
  struct Hint { const char* expression; char first_char; char anchored; const char* must; };
  const Hint hints[] = {
      {"", 0, 0, nullptr},
      {"abc", 'a', 0, nullptr},
      {"^ab", 0, 1, nullptr},
      {"a*bcd", 0, 0, "bcd"},
      {"(ab)*cd", 0, 0, "cd"},
      {"a?bc", 0, 0, "bc"},
      {"a*bc*de", 0, 0, "de"},
      {"a*bc*d", 0, 0, "d"},  // the later of two equally long literals
      {"a*(bcd)e", 0, 0, "e"},  // literals inside groups are no candidates
      {"^?", 0, 0, nullptr},
      {"(a|)?", 0, 0, nullptr},
      {"xa*bcd", 'x', 0, nullptr},
      {"a|b", 0, 0, nullptr},
      {"^a|b", 0, 0, nullptr},
  };
  for (const Hint& h : hints) {
    SCOPED_TRACE(h.expression);
    regexp* rx = regexp_compile(h.expression);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->first_char, h.first_char);
    EXPECT_EQ(rx->anchored, h.anchored);
    if (h.must == nullptr) {
      EXPECT_EQ(rx->must_text, nullptr);
      EXPECT_EQ(rx->must_len, 0);
    } else {
      ASSERT_NE(rx->must_text, nullptr);
      EXPECT_EQ(std::string(rx->must_text, static_cast<size_t>(rx->must_len)), h.must);
      EXPECT_EQ(rx->must_text[rx->must_len], '\0');
    }
    regexp_free(rx);
  }
}

TEST_F(Regexp, SizeLimit) {
  struct Size { std::string expression; size_t program_bytes; };  // 0: "regexp too big"
  const Size sizes[] = {
      {repeat("a", 32755), 32766},
      {repeat("a", 32756), 0},
      {repeat("[ -~]", 330), 32677},
      {repeat("[ -~]", 331), 0},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.expression.size());
    last_error.clear();
    regexp* rx = regexp_compile(s.expression.c_str());
    if (s.program_bytes == 0) {
      EXPECT_EQ(rx, nullptr);
      EXPECT_EQ(last_error, "regexp too big");
      continue;
    }
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ((program_hex(rx).size() + 1) / 3, s.program_bytes);
    regexp_free(rx);
  }
}

TEST_F(Regexp, MissingArguments) {
  EXPECT_EQ(regexp_compile(nullptr), nullptr);
  EXPECT_EQ(last_error, "NULL argument");
  last_error.clear();
  EXPECT_EQ(regexp_search(nullptr, "a"), 0);
  EXPECT_EQ(last_error, "NULL parameter");
  regexp* rx = regexp_compile("a");
  ASSERT_NE(rx, nullptr);
  last_error.clear();
  EXPECT_EQ(regexp_search(rx, nullptr), 0);
  EXPECT_EQ(last_error, "NULL parameter");
  regexp_free(rx);
}

// A damaged program gives 0 with its error text rather than a stray read.
TEST_F(Regexp, DamagedPrograms) {
  struct Damage { const char* expression; int byte; char value; const char* subject; const char* error; int rc; };
  const Damage damages[] = {
      {"abc", 0, 0x00, "abc", "corrupted program", 0},
      {"abc", 4, 0x0F, "abc", "memory corruption", 0},  // no opcode
      {"abc", 6, 0x00, "abc", "corrupted pointers", 0},  // the literal no longer leads to the end
      {"ab*c", 12, 0x09, "abc", "internal foulup", 0},  // a repeat over a node that is not simple
      {"ab*c", 12, 0x09, "ac", "internal foulup", 1},   // ... counts 0 and goes on
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(std::string(d.expression) + " " + d.error);
    regexp* rx = regexp_compile(d.expression);
    ASSERT_NE(rx, nullptr);
    char* program = rx->program;
    program[d.byte] = d.value;
    last_error.clear();
    EXPECT_EQ(regexp_search(rx, d.subject), d.rc);
    EXPECT_EQ(last_error, d.error);
    regexp_free(rx);
  }
}

// The step budget leaves room for the quadratic searches of ordinary expressions on
// the largest stored value, and the backtracking memory for a deeply grouped repeat
// over it; past the memory bound the search reports "aborted".
TEST_F(Regexp, SearchBounds) {
  const std::string letters = repeat("a", 16383);
  EXPECT_EQ(outcome("[a-z]*[0-9]", letters), "no match");
  EXPECT_EQ(outcome("a.*b", letters), "no match");
  const char* nested = "(((((((((a)))))))))*$";
  EXPECT_EQ(outcome(nested, letters),
            "match 0-16383" + repeat(" 16382-16383", 9));
  EXPECT_EQ(outcome(nested, repeat("a", 200000)), "aborted");
}

// A thread's searches share their working memory: the failures one search remembered,
// the rows it sized for its subject and the memory an aborted search grew must not
// decide the next search, whichever program it runs. The rows run in order.
TEST_F(Regexp, SearchesInTurnKeepNothingOfTheLast) {
  struct Step {
    int program;
    std::string subject;
    int rc;
  };
  const char* expressions[] = {"(a|b)*c", "(b|a)*(c|d)", "(((((((((a)))))))))*$"};
  regexp* programs[3];
  for (int i = 0; i < 3; i++) ASSERT_NE(programs[i] = regexp_compile(expressions[i]), nullptr);
  const Step steps[] = {
      {0, repeat("ab", 300), 0},         // fails everywhere: every position remembered
      {0, repeat("ab", 300) + "c", 1},   // the same positions now lead to a match
      {1, repeat("ba", 300), 0},         // another program, the same slots' nodes
      {0, "abc", 1},                     // a shorter subject after a long one
      {2, repeat("a", 200000), REGEXP_ABORTED},
      {1, repeat("ab", 50) + "d", 1},    // after the aborted search's memory went back
      {0, repeat("ab", 50), 0},
      {2, "aaa", 1},
  };
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(regexp_search(programs[steps[i].program], steps[i].subject.c_str()), steps[i].rc);
  }
  for (regexp* rx : programs) regexp_free(rx);
}

}  // namespace
