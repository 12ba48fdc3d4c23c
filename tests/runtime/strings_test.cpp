// String helpers: trimming, case-insensitive tests, ranges and the quoting writers.
#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Checks the string helpers against tables of literal inputs and results, with SCOPED_TRACE naming
// the text of a failing case in several of the loops. Helpers that hand out new memory are paired
// with free_memory, while trimming, copying and quoting work in buffers that the test itself
// provides.
TEST(Strings, TrimSpaces) {
  struct Case { std::string in, out; int removed; };
  const Case cases[] = {
      {"", "", 0},
      {"  ab  c \t", "ab  c", 4},
      {"   ", "", 3},
      {"\v\f\r\nx\n", "x", 5},
      {"\xA0x\xA0", "\xA0x\xA0", 0},  // bytes from 0x80 up are not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // trim_spaces edits its argument in place, so each case works on a copy. In "  ab  c \t" two
    // leading and two trailing bytes go, which makes 4, and the inner blanks stay.
    std::string text = c.in;
    EXPECT_EQ(trim_spaces(text.data()), c.removed);
    EXPECT_STREQ(text.c_str(), c.out.c_str());
  }
}

TEST(Strings, CaseInsensitiveTests) {
  EXPECT_EQ(starts_with_nocase("SELECT ", "select"), 1);
  EXPECT_EQ(starts_with_nocase("sel", "select"), 0);
  EXPECT_EQ(starts_with_nocase("anything", ""), 1);
  EXPECT_EQ(starts_with_nocase("\xC9", "\xE9"), 0);  // only A-Z and a-z fold
  EXPECT_EQ(starts_with_nocase("[", "{"), 0);        // 0x5B and 0x7B differ by 0x20 but are no letters
  EXPECT_EQ(starts_with_nocase_after_spaces("\t Loader", "load"), 1);
  EXPECT_EQ(ends_with_nocase("abc</>", "</>"), 1);
  EXPECT_EQ(ends_with_nocase("/>", "</>"), 0);
  EXPECT_EQ(ends_with_nocase("xABC", "abc"), 1);
}

TEST(Strings, IntTextLength) {
  const struct { int32_t value; int length; } cases[] = {
      {0, 1}, {9, 1}, {-5, 2}, {10, 2}, {-9, 2}, {99, 2}, {2147483647, 10}, {INT32_MIN, 11}};
  // The minus sign counts as a character, so INT32_MIN has 10 digits and length 11. Its magnitude
  // does not fit an int32_t, which makes it the edge case for any counting by negation.
  for (auto c : cases) EXPECT_EQ(int_text_length(c.value), c.length) << c.value;
}

TEST(Strings, CompareRange) {
  struct Case { const char* text; std::string range; int result; };
  const Case cases[] = {
      {"ab", "abc", -1}, {"abc", "ab", 1}, {"", "", 0}, {"b", "a", 1},
      {"\xE9", "a", -1},  // signed bytes: 0xE9 sorts below 'a'
      {"abc", "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The range ends at a pointer, not at a terminator, and a text that ends first sorts lower.
    EXPECT_EQ(compare_range(c.text, c.range.data(), c.range.data() + c.range.size()), c.result);
  }
}

TEST(Strings, Copies) {
  char out[10];
  // The last argument is the room in out with the terminator: 4 leaves three letters, 1 leaves
  // none.
  copy_upper(out, "abcdef", 4);
  EXPECT_STREQ(out, "ABC");
  copy_upper(out, "a-b", 10);
  EXPECT_STREQ(out, "A-B");
  copy_upper(out, "abc", 1);
  EXPECT_STREQ(out, "");

  const char range[] = "xy\0z";
  char* copy = copy_range_zeroed(range, range + 2);
  EXPECT_STREQ(copy, "xy");
  free_memory(copy);
  char* joined = concat_new("ab", "cd");
  EXPECT_STREQ(joined, "abcd");
  free_memory(joined);

  EXPECT_EQ(find_byte(range, 'x', 0), nullptr);
  // The search goes by length, so a NUL is found like any other byte.
  EXPECT_EQ(find_byte(range, '\0', 4), range + 2);
  EXPECT_EQ(find_byte(range, 'q', 4), nullptr);
}

TEST(Strings, EnsureCapacityGrowsExactly) {
  char* buffer = nullptr;
  size_t capacity = 0;
  ASSERT_EQ(ensure_capacity(&buffer, &capacity, 10), 1);
  EXPECT_EQ(capacity, 10u);
  char* before = buffer;
  EXPECT_EQ(ensure_capacity(&buffer, &capacity, 10), 1);
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(ensure_capacity(&buffer, &capacity, 11), 1);
  // Growth is to the exact size asked for, without rounding up.
  EXPECT_EQ(capacity, 11u);
  free_memory(buffer);
}

TEST(Strings, Quoting) {
  struct Case { const char* text; const char* escaped; const char* doubled; };
  const Case cases[] = {
      {"", "\"\"", "\"\""},
      {"\"", "\"\\\"\"", "\"\"\"\""},
      {"a\tb\nc\rd\\e", "\"a\\tb\\nc\\rd\\\\e\"", "\"a\tb\nc\rd\\e\""},
      {"\v\xE9\x01", "\"\v\xE9\x01\"", "\"\v\xE9\x01\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The writers rely on the caller's 2n + 3 bytes; give exactly that.
    size_t need = 2 * strlen(c.text) + 3;
    char* out = static_cast<char*>(malloc(need));
    char* end = quote_escaped(c.text, out);
    EXPECT_STREQ(out, c.escaped);
    // The returned pointer stands on the terminator, where a caller can go on writing.
    EXPECT_EQ(end, out + strlen(c.escaped));
    end = quote_doubled(c.text, out);
    EXPECT_STREQ(out, c.doubled);
    EXPECT_EQ(*end, '\0');
    free(out);
  }
}
