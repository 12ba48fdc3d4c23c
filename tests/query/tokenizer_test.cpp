// The lexical layer: keyword tokens, words, terms and triple patterns.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "describe.h"
#include "query/parse.h"
#include "runtime/strings.h"

namespace {

struct TokenCase {
  const char* text;
  int offset;
  int start;  // *offset afterwards
  int end;    // the result
};

const TokenCase kTokenCases[] = {
    {"  , ,  ", 0, 7, 0},       // only white space and commas: nothing left
    {",,abc def", 0, 2, 5},     // leading commas skipped
    {"a,b c", 0, 0, 3},         // a comma inside a token belongs to it
    {"abc", 3, 3, 0},           // at the end
    {"\t\n\v\f\rx y", 0, 5, 6},  // the six white-space bytes
    {"\x80 x", 0, 0, 1},         // 0x80 is no white space
    {"ab cd", 2, 3, 5},
};

TEST(NextToken, Cases) {
  for (const TokenCase& c : kTokenCases) {
    SCOPED_TRACE(c.text);
    int offset = c.offset;
    EXPECT_EQ(next_token(c.text, &offset), c.end);
    EXPECT_EQ(offset, c.start);
  }
}

TEST(TokenMatches, PrefixIgnoringCase) {
  const char* text = "a AN andy and";
  EXPECT_TRUE(token_matches(text, 0, 1, "and"));
  EXPECT_TRUE(token_matches(text, 2, 4, "and"));
  EXPECT_FALSE(token_matches(text, 5, 9, "and"));  // longer than the keyword
  EXPECT_TRUE(token_matches(text, 10, 13, "and"));
  EXPECT_FALSE(token_matches(text, 13, 0, "and"));  // no token left
}

struct WordCase {
  const char* text;
  const char* word;
  int cur;
  int cur2;
};

const WordCase kWordCases[] = {
    {"'abc'def", "abcdef", 0, 8},
    {"\"it's\"", "its", 0, 6},          // an apostrophe inside double quotes goes
    {"\"it\\'s\"", "it's", 0, 7},       // unless escaped
    {"\"a\\\"b\" c", "a\"b", 0, 6},     // an escaped quote does not close the run
    {"a\\qb", "a\\qb", 0, 4},           // unknown escape keeps both characters
    {"ab\\", "ab\\", 0, 3},             // a backslash that ends the text stays
    {"'a\\\nb'", "ab", 0, 6},           // backslash and line feed join the lines
    {"'a\\\r\nb'", "ab", 0, 7},
    {"\\n\\t\\r", "\n\t\r", 0, 6},
    {"'abc def", "abc def", 0, 8},      // an open run swallows the rest
    {"''", "", 0, 2},
    {"'x')", "x", 0, 3},                // ends before the delimiter
    {"a\\ b c", "a\\ b", 0, 4},         // an escaped blank does not end the word
    {"  word(x", "word", 2, 6},
    {"'(a b)'x=y", "(a b)x", 0, 8},     // delimiters inside a run do not end it
    {"=x", "", 0, 0},
    {"   ", "", 3, 3},
};

TEST(ScanWord, Cases) {
  for (const WordCase& c : kWordCases) {
    SCOPED_TRACE(c.text);
    scanner s = make_scanner(c.text, 0);
    char* word = scan_word(&s);
    ASSERT_NE(word, nullptr);
    EXPECT_STREQ(word, c.word);
    EXPECT_EQ(s.cur - s.start, c.cur);
    EXPECT_EQ(s.cur2 - s.start, c.cur2);
    free_memory(word);
  }
}

TEST(ScanAngleUri, Cases) {
  struct Case {
    const char* text;
    const char* uri;  // null: none read
    int cur2;
  };
  const Case cases[] = {
      {" <a b>c", "a b", 6}, {"<>", "", 2}, {"<abc", nullptr, 4}, {"  x<a>", nullptr, 2},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    scanner s = make_scanner(c.text, 0);
    char* uri = scan_angle_uri(&s);
    if (c.uri) {
      ASSERT_NE(uri, nullptr);
      EXPECT_STREQ(uri, c.uri);
    } else {
      EXPECT_EQ(uri, nullptr);
    }
    EXPECT_EQ(s.cur2 - s.start, c.cur2);
    free_memory(uri);
  }
}

struct TermCase {
  const char* text;
  int rc;
  int32_t type;
  int32_t int_value;
  const char* term_text;
  int cur;
  int cur2;
};

const TermCase kTermCases[] = {
    {"<a b>x", 1, TERM_RESOURCE, 0, "a b", 0, 5},
    {"<>", 1, TERM_RESOURCE, 0, "", 0, 2},
    {"<abc", 0, TERM_RESOURCE, 0, nullptr, 0, 4},
    {"?name,x y", 1, TERM_VARIABLE, 0, "name,x", 1, 7},
    {"?a?b'c", 1, TERM_VARIABLE, 0, "a?b'c", 1, 6},
    {"? x", 1, TERM_VARIABLE, 0, "", 1, 1},
    {"'lit' x", 1, TERM_LITERAL, 0, "lit", 0, 5},
    {"-", 1, TERM_INTEGER, 0, nullptr, 0, 1},
    {"-5", 1, TERM_INTEGER, -5, nullptr, 0, 2},
    {" 5)", 1, TERM_INTEGER, 5, nullptr, 1, 2},
    {"12a", 0, TERM_INTEGER, 0, nullptr, 0, 2},
    {"5,", 0, TERM_INTEGER, 0, nullptr, 0, 1},
    {"2147483648", 1, TERM_INTEGER, INT32_MIN, nullptr, 0, 10},
    {"4294967296", 1, TERM_INTEGER, 0, nullptr, 0, 10},
    {"-2147483648", 1, TERM_INTEGER, INT32_MIN, nullptr, 0, 11},
    {"+5", 0, TERM_NONE, 0, nullptr, 0, 0},
    {"abc", 0, TERM_NONE, 0, nullptr, 0, 0},
    {"  ", 0, TERM_NONE, 0, nullptr, 2, 2},
};

TEST(ScanTerm, Cases) {
  for (const TermCase& c : kTermCases) {
    SCOPED_TRACE(c.text);
    scanner s = make_scanner(c.text, 0);
    term t{};
    EXPECT_EQ(scan_term(&t, &s), c.rc);
    EXPECT_EQ(t.type, c.type);
    if (c.type == TERM_INTEGER && c.rc) {
      EXPECT_EQ(t.int_value, c.int_value);
    }
    if (c.term_text) {
      ASSERT_NE(t.text, nullptr);
      EXPECT_STREQ(t.text, c.term_text);
    } else {
      EXPECT_EQ(t.text, nullptr);
    }
    EXPECT_EQ(s.cur - s.start, c.cur);
    EXPECT_EQ(s.cur2 - s.start, c.cur2);
    free_memory(t.text);
  }
  scanner s = make_scanner("<a>", 0);
  EXPECT_EQ(scan_term(nullptr, &s), 0);
}

struct TripleCase {
  const char* text;
  int start;
  triple_result result;
  int end;
  const char* found;  // describe_pattern of the result
};

const TripleCase kTripleCases[] = {
    {"(<a> <b> <c>)", 0, PATTERN_FOUND, 13, "(R:a R:b R:c)"},
    {"(<a><b><c>)", 0, PATTERN_FOUND, 11, "(R:a R:b R:c)"},
    {" ?( ?x <b> 5 ) rest", 0, PATTERN_FOUND, 14, "?(V:x R:b I:5)"},
    {"(?s,?p <b> <c>)", 0, PATTERN_FOUND, 15, "(V:s,?p R:b R:c)"},
    {"(<a> <b> 'x y')", 0, PATTERN_FOUND, 15, "(R:a R:b L:x y)"},
    {"(<a> <b> -7)", 0, PATTERN_FOUND, 12, "(R:a R:b I:-7)"},
    {"xx (<a> <b> <c>)", 2, PATTERN_FOUND, 16, "(R:a R:b R:c)"},
    {"? (<a> <b> <c>)", 0, PATTERN_NONE, -1, nullptr},  // no blank after '?'
    {"?", 0, PATTERN_NONE, -1, nullptr},
    {"x (<a> <b> <c>)", 0, PATTERN_NONE, -1, nullptr},
    {"   ", 0, PATTERN_NONE, -1, nullptr},
    {"('a' <b> <c>)", 0, PATTERN_MALFORMED, 4, nullptr},  // a literal source
    {"(<a> 5 <c>)", 0, PATTERN_MALFORMED, 6, nullptr},    // an integer arc
    {"(<a>, <b> <c>)", 0, PATTERN_MALFORMED, 4, nullptr},  // a comma after a resource
    {"(<a> <b> 5,)", 0, PATTERN_MALFORMED, 10, nullptr},   // a comma after an integer
    {"(<a> <b> <c>", 0, PATTERN_MALFORMED, 12, nullptr},   // cut off: the text length
    {"(<a> <b> <c> <d>)", 0, PATTERN_MALFORMED, 13, nullptr},
    {"(<a> <b>)", 0, PATTERN_MALFORMED, 8, nullptr},
    {"(<a> <b <c>)", 0, PATTERN_MALFORMED, 11, nullptr},  // the arc runs to the first ">"
};

TEST(NextTriple, Cases) {
  for (const TripleCase& c : kTripleCases) {
    SCOPED_TRACE(c.text);
    int end = -1;
    pattern* p = nullptr;
    EXPECT_EQ(next_triple(c.text, c.start, &end, &p), c.result);
    EXPECT_EQ(end, c.end);
    if (c.found) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(describe_pattern(p), c.found);
      free_pattern_strings(p);
      free_memory(p);
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
}

TEST(IsWordDelimiter, Characters) {
  for (char c : std::string("()><=!~ \t\n\v\f\r")) EXPECT_EQ(is_word_delimiter(c), 1) << int(c);
  for (char c : std::string("?,'\"a0-+\x80")) EXPECT_EQ(is_word_delimiter(c), 0) << int(c);
}

}  // namespace
