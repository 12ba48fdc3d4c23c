// IP-range parsing, the forest of nested intervals, and the IP-ranges file loader.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "access/access.h"
#include "access/access_internal.h"
#include "access_fixture.h"

namespace {

// The first field lands in the top byte, so comparing two results as unsigned numbers orders them
// like addresses: ip(10, 0, 0, 5) is 0x0A000005. Each field is cast before the shift because 192
// << 24 does not fit a signed int. Fields must lie in 0 to 255, since nothing masks them and a
// larger one would spill into its neighbour.
uint32_t ip(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

std::string dotted(uint32_t address) {
  char buffer[16];
  format_ip(buffer, address);
  return buffer;
}

// The forest as "lo-hi=mask{children},next...", to compare whole shapes.
std::string dump(const ip_range* r) {
  // Siblings are walked by the loop and only children by recursion, so stack use grows with
  // nesting depth alone. A null forest gives "", which is how the tests below recognise an empty
  // one.
  std::string out;
  for (; r; r = r->next) {
    if (!out.empty()) out += ",";
    out += ip_range_to_string(r->lo, r->hi);
    // Masks print as unsigned decimals, so a mask with every bit set reads 4294967295 in the
    // expected shapes.
    out += "=" + std::to_string(r->permissions);
    if (r->child) out += "{" + dump(r->child) + "}";
  }
  return out;
}

// Shared by both tables: parse_ip_range logs exactly this text, and in the loader's log it is
// followed by the range in parentheses and a newline.
const char kWildcardMsg[] = "An IP address with a wildcard in it can't be part of a range.";

TEST(ParseIpRange, Cases) {
  // In the rows with ok 0, lo and hi are mere fillers, because the bounds are compared only after
  // a successful parse.
  struct Case { const char* text; int ok; uint32_t lo, hi; std::string log; };
  const Case cases[] = {
      {"127.0.0.1", 1, ip(127, 0, 0, 1), ip(127, 0, 0, 1), ""},
      {"10.*", 1, ip(10, 0, 0, 0), ip(10, 255, 255, 255), ""},
      {"10.1*", 1, ip(10, 0, 0, 0), ip(10, 255, 255, 255), ""},  // digits before '*' do not count
      {"*", 1, 0, 0xFFFFFFFF, ""},
      {"12*", 1, 0, 0xFFFFFFFF, ""},
      {"192.168.*", 1, ip(192, 168, 0, 0), ip(192, 168, 255, 255), ""},
      {"192.168.1.*", 1, ip(192, 168, 1, 0), ip(192, 168, 1, 255), ""},
      {"1.2.3.4-1.2.3.9", 1, ip(1, 2, 3, 4), ip(1, 2, 3, 9), ""},
      {" 1.2.3.4 - 1.2.3.9 ", 1, ip(1, 2, 3, 4), ip(1, 2, 3, 9), ""},
      {"1.2.3.9-1.2.3.4", 1, ip(1, 2, 3, 9), ip(1, 2, 3, 4), ""},  // refused only when added
      {"255.255.255.255", 1, 0xFFFFFFFF, 0xFFFFFFFF, ""},
      {"1. 2.+3.4", 1, ip(1, 2, 3, 4), ip(1, 2, 3, 4), ""},  // a field may have blanks and a sign
      {"1..3.4", 1, ip(1, 0, 3, 4), ip(1, 0, 3, 4), ""},     // an empty field reads as 0
      {"1.2.3.4-1.2.3.*", 0, 0, 0, kWildcardMsg},
      {"1.2.*-1.3.0.0", 0, 0, 0, kWildcardMsg},
      {"1.2.3", 0, 0, 0, "Syntax error in IP range: 1.2.3."},
      {"1.2.3.256", 0, 0, 0, "Syntax error in IP range: 1.2.3.256."},
      {"1.2.3.4.5", 0, 0, 0, "Unrecognized tail in IP range: .5."},
      {"1.2.3.4 - 5.6.7.8x", 0, 0, 0, "Unrecognized tail in IP range: x."},
      {"1.2.3.4-", 0, 0, 0, ""},  // a faulty second address has no message of its own
      {"1.2.3.4-1.2.3.999", 0, 0, 0, ""},
      {"1. *", 0, 0, 0, "Syntax error in IP range: 1. *."},
      {"", 0, 0, 0, "Syntax error in IP range: ."},
      // Each field is checked as read, before it becomes a byte: nothing wraps.
      {"256.0.0.1", 0, 0, 0, "Syntax error in IP range: 256.0.0.1."},
      {"1.2.3.4294967297", 0, 0, 0, "Syntax error in IP range: 1.2.3.4294967297."},
      {"1.2.3.18446744073709551617", 0, 0, 0,
       "Syntax error in IP range: 1.2.3.18446744073709551617."},
      {"1.-1.0.0", 0, 0, 0, "Syntax error in IP range: 1.-1.0.0."},
      {"1.2.3.-255", 0, 0, 0, "Syntax error in IP range: 1.2.3.-255."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new run per case starts with no log file, so the text checked below comes from this one
    // parse.
    SettingsRun run({});
    uint32_t lo = 0, hi = 0;
    EXPECT_EQ(parse_ip_range(c.text, &lo, &hi), c.ok);
    if (c.ok) {
      EXPECT_EQ(dotted(lo), dotted(c.lo));
      EXPECT_EQ(dotted(hi), dotted(c.hi));
    }
    // Checked for accepted texts too, which must log nothing. The expected messages carry no
    // newline, since the loader continues the same line with the range it was reading.
    EXPECT_EQ(run.log(), c.log);
  }
}

TEST(IpRangeToString, OneAddressOrTwo) {
  EXPECT_STREQ(ip_range_to_string(ip(127, 0, 0, 1), ip(127, 0, 0, 1)), "127.0.0.1");
  EXPECT_STREQ(ip_range_to_string(0, 0xFFFFFFFF), "0.0.0.0-255.255.255.255");
  EXPECT_STREQ(ip_range_to_string(ip(192, 168, 1, 0), ip(10, 0, 0, 0)), "192.168.1.0-10.0.0.0");
}

// One ip_range_add call and its expected result: 1 when the interval is stored or replaces an
// equal one, 0 when it is refused.
struct Add { uint32_t lo, hi, mask; int ok; };

TEST(IpRangeAdd, InsertionAndRefusal) {
  struct Case { const char* name; std::vector<Add> adds; std::string forest; };
  const Case cases[] = {
      {"siblings sorted whatever the order",
       {{ip(3, 0, 0, 0), ip(3, 0, 0, 0), 1, 1},
        {ip(1, 0, 0, 0), ip(1, 0, 0, 0), 1, 1},
        {ip(2, 0, 0, 0), ip(2, 0, 0, 0), 1, 1},
        {ip(4, 0, 0, 0), ip(4, 0, 0, 0), 1, 1}},
       "1.0.0.0=1,2.0.0.0=1,3.0.0.0=1,4.0.0.0=1"},
      {"equal interval replaces the permissions",
       {{ip(1, 2, 3, 4), ip(1, 2, 3, 4), 1, 1}, {ip(1, 2, 3, 4), ip(1, 2, 3, 4), 2, 1}},
       "1.2.3.4=2"},
      {"enclosing interval adopts a run and keeps the next one as sibling",
       {{ip(1, 0, 0, 5), ip(1, 0, 0, 5), 1, 1},
        {ip(1, 0, 0, 7), ip(1, 0, 0, 7), 1, 1},
        {ip(1, 0, 0, 9), ip(1, 0, 0, 9), 1, 1},
        {ip(1, 0, 0, 0), ip(1, 0, 0, 8), 2, 1}},
       "1.0.0.0-1.0.0.8=2{1.0.0.5=1,1.0.0.7=1},1.0.0.9=1"},
      {"enclosure inside a parent's children",
       {{ip(10, 0, 0, 0), ip(10, 255, 255, 255), 1, 1},
        {ip(10, 0, 0, 5), ip(10, 0, 0, 5), 4, 1},
        {ip(10, 0, 0, 0), ip(10, 0, 0, 255), 2, 1},
        {ip(10, 0, 0, 9), ip(10, 0, 0, 9), 8, 1}},
       "10.0.0.0-10.255.255.255=1{10.0.0.0-10.0.0.255=2{10.0.0.5=4,10.0.0.9=8}}"},
      {"overlap at the start is refused",
       {{ip(10, 0, 0, 100), ip(10, 0, 0, 255), 1, 1}, {ip(10, 0, 0, 0), ip(10, 0, 0, 200), 1, 0}},
       "10.0.0.100-10.0.0.255=1"},
      {"overlap at the end is refused",
       {{ip(10, 0, 0, 0), ip(10, 0, 0, 100), 1, 1}, {ip(10, 0, 0, 50), ip(10, 0, 0, 200), 1, 0}},
       "10.0.0.0-10.0.0.100=1"},
      {"enclosure that cuts into the next interval is refused, both stay",
       {{ip(10, 0, 0, 10), ip(10, 0, 0, 20), 1, 1},
        {ip(10, 0, 0, 30), ip(10, 0, 0, 40), 2, 1},
        {ip(10, 0, 0, 0), ip(10, 0, 0, 35), 4, 0}},
       "10.0.0.10-10.0.0.20=1,10.0.0.30-10.0.0.40=2"},
      {"overlap among children is refused",
       {{ip(10, 0, 0, 0), ip(10, 255, 255, 255), 1, 1},
        {ip(10, 0, 0, 10), ip(10, 0, 0, 20), 2, 1},
        {ip(10, 0, 0, 15), ip(10, 0, 0, 25), 4, 0}},
       "10.0.0.0-10.255.255.255=1{10.0.0.10-10.0.0.20=2}"},
      {"first above last is refused, empty forest or not",
       {{ip(1, 2, 3, 9), ip(1, 2, 3, 4), 1, 0},
        {ip(1, 0, 0, 0), ip(1, 255, 255, 255), 1, 1},
        {ip(1, 2, 3, 9), ip(1, 2, 3, 4), 1, 0}},
       "1.0.0.0-1.255.255.255=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Add& a : c.adds) EXPECT_EQ(ip_range_add(a.lo, a.hi, a.mask), a.ok);
    EXPECT_EQ(dump(ip_range_root), c.forest);
    // The forest is global and outlives the case. Without both steps the next row would add to
    // this row's intervals, or start from a root that points at freed nodes.
    ip_ranges_free(ip_range_root);
    ip_range_root = nullptr;
  }
}

// Regression: freeing must not recurse once per level of nesting.
TEST(IpRangesFree, DeepNestingNeedsNoStack) {
  // Level k spans k to 0xFFFFFFFF - k, so each level lies strictly inside the one before it and no
  // two are equal. The count must stay well below 2^31, where the two ends would meet.
  constexpr uint32_t kLevels = 1000000;
  // Adding the outer intervals last makes each one adopt the previous top level.
  for (uint32_t k = kLevels; k-- > 0;) ASSERT_EQ(ip_range_add(k, 0xFFFFFFFF - k, k), 1);
  // Address 999999 lies in all the million intervals, and the innermost must win. Each mask equals
  // its level number, so the result tells which level answered. Address 0 lies in the outermost
  // interval alone, whose mask is 0.
  EXPECT_EQ(ip_permissions(kLevels - 1), kLevels - 1);
  EXPECT_EQ(ip_permissions(0), 0u);
  ip_ranges_free(ip_range_root);
  ip_range_root = nullptr;
}

// The mask is the one of the innermost interval holding the address, or 0 if no interval holds it.
struct Probe { const char* address; uint32_t mask; };

uint32_t parse_probe(const char* text) {
  uint32_t address = 0, mask = 0;
  // A null result means the text did not parse. The check records a failure with the text but does
  // not stop the test. The mask is filled only because the call asks for it.
  EXPECT_NE(parse_ip_address(text, &address, &mask), nullptr) << text;
  return address;
}

TEST(LoadIpRangesFile, Cases) {
  struct Case {
    const char* name;
    std::string content;
    // What the loader returns. In these rows a faulty line counts one, and a file that never added
    // a range counts one more: a lone bad line gives 2, an empty file 1, and a bad line after a
    // good one 1.
    int failures;
    std::string log;  // "$F" stands for the file's path
    // Empty whenever failures is not 0, even if earlier lines were logged as added.
    std::string forest;
    std::vector<Probe> probes;
  };
  const std::string head = "Using IP ranges file: $F\n";
  // Expected only if no range was added at all. A file whose first line succeeded and whose second
  // failed does not log it.
  const std::string none = "No IP ranges defined, this renders the server unuseable.\n";
  // The word "all" is logged as these six names, yet the stored mask has all 32 bits set. The rows
  // fix the first four bits: connect 1, admin 2, read_db 4 and write_db 8, so "connect read_db" is
  // 5.
  const std::string all_words = "connect admin read_db write_db read_url write_url";
  const std::vector<Case> cases = {
      {"one address", "127.0.0.1:connect read_db\n", 0,
       head + "IP range added: 127.0.0.1:connect read_db\n", "127.0.0.1=5",
       {{"127.0.0.1", 5}, {"127.0.0.2", 0}, {"127.0.0.0", 0}}},
      {"wildcard with all", "10.*:all\n", 0,
       head + "IP range added: 10.0.0.0-10.255.255.255:" + all_words + "\n",
       "10.0.0.0-10.255.255.255=4294967295",
       {{"10.0.0.0", PERM_ALL}, {"10.255.255.255", PERM_ALL}, {"11.0.0.0", 0}, {"9.255.255.255", 0}}},
      {"everything", "*:connect", 0, head + "IP range added: 0.0.0.0-255.255.255.255:connect\n",
       "0.0.0.0-255.255.255.255=1", {{"0.0.0.0", 1}, {"255.255.255.255", 1}, {"128.0.0.1", 1}}},
      {"high addresses compare unsigned", "192.168.1.*:connect\n", 0,
       head + "IP range added: 192.168.1.0-192.168.1.255:connect\n", "192.168.1.0-192.168.1.255=1",
       {{"192.168.1.0", 1}, {"192.168.1.255", 1}, {"192.168.0.255", 0}, {"192.168.2.0", 0},
        {"64.168.1.1", 0}}},
      {"nested file",
       "10.*:connect\n10.0.0.*:connect read_db\n192.168.1.5:all\n"
       "10.0.1.0-10.0.1.127:connect write_db\n",
       0,
       head + "IP range added: 10.0.0.0-10.255.255.255:connect\n"
              "IP range added: 10.0.0.0-10.0.0.255:connect read_db\n"
              "IP range added: 192.168.1.5:" + all_words + "\n"
              "IP range added: 10.0.1.0-10.0.1.127:connect write_db\n",
       "10.0.0.0-10.255.255.255=1{10.0.0.0-10.0.0.255=5,10.0.1.0-10.0.1.127=9},"
       "192.168.1.5=4294967295",
       {{"10.0.0.7", 5}, {"10.1.0.1", 1}, {"11.0.0.1", 0}, {"10.0.1.100", 9}, {"10.0.1.200", 1},
        {"192.168.1.5", PERM_ALL}, {"192.168.1.6", 0}, {"9.255.255.255", 0}}},
      {"inner lines first", "10.0.0.*:read_db\n10.0.1.*:admin\n10.*:connect\n", 0,
       head + "IP range added: 10.0.0.0-10.0.0.255:read_db\n"
              "IP range added: 10.0.1.0-10.0.1.255:admin\n"
              "IP range added: 10.0.0.0-10.255.255.255:connect\n",
       "10.0.0.0-10.255.255.255=1{10.0.0.0-10.0.0.255=4,10.0.1.0-10.0.1.255=2}",
       {{"10.0.0.1", 4}, {"10.0.1.1", 2}, {"10.0.2.1", 1}}},
      {"outer line first", "10.*:connect\n10.0.0.*:read_db\n10.0.1.*:admin\n", 0,
       head + "IP range added: 10.0.0.0-10.255.255.255:connect\n"
              "IP range added: 10.0.0.0-10.0.0.255:read_db\n"
              "IP range added: 10.0.1.0-10.0.1.255:admin\n",
       "10.0.0.0-10.255.255.255=1{10.0.0.0-10.0.0.255=4,10.0.1.0-10.0.1.255=2}", {}},
      {"same interval twice", "1.2.3.4:connect\n1.2.3.4:admin\n", 0,
       head + "IP range added: 1.2.3.4:connect\nIP range added: 1.2.3.4:admin\n", "1.2.3.4=2",
       {{"1.2.3.4", 2}}},
      {"blanks around everything", "  1.2.3.4 - 1.2.3.9 : connect \n\n", 0,
       head + "IP range added: 1.2.3.4-1.2.3.9:connect\n", "1.2.3.4-1.2.3.9=1",
       {{"1.2.3.3", 0}, {"1.2.3.4", 1}, {"1.2.3.9", 1}, {"1.2.3.10", 0}}},
      {"empty permission list", "1.2.3.4:\n", 0, head + "IP range added: 1.2.3.4:\n",
       "1.2.3.4=0", {{"1.2.3.4", 0}}},
      {"partial overlap",
       "10.0.0.100-10.0.0.255:connect\n10.0.0.0-10.0.0.200:connect\n", 1,
       head + "IP range added: 10.0.0.100-10.0.0.255:connect\n"
              "Error setting IP range: 10.0.0.0-10.0.0.200:connect\n",
       "", {{"10.0.0.150", 0}}},
      {"enclosure cutting into a sibling",
       "10.0.0.10-10.0.0.20:connect\n10.0.0.30-10.0.0.40:connect\n10.0.0.0-10.0.0.35:admin\n", 1,
       head + "IP range added: 10.0.0.10-10.0.0.20:connect\n"
              "IP range added: 10.0.0.30-10.0.0.40:connect\n"
              "Error setting IP range: 10.0.0.0-10.0.0.35:admin\n",
       "", {}},
      {"first above last", "1.2.3.9-1.2.3.4:connect\n", 2,
       head + "Error setting IP range: 1.2.3.9-1.2.3.4:connect\n" + none, "", {}},
      {"no colon first", "1.2.3.4 connect\n", 2, head + none, "", {}},
      {"no colon later", "1.2.3.4:connect\n1.2.3.5\n1.2.3.6:connect\n", 1,
       head + "IP range added: 1.2.3.4:connect\n", "", {{"1.2.3.4", 0}}},
      {"short address", "1.2.3:connect\n", 2,
       head + "Syntax error in IP range: 1.2.3.(IP range=1.2.3)\n" + none, "", {}},
      {"field above 255", "1.2.3.256:connect\n", 2,
       head + "Syntax error in IP range: 1.2.3.256.(IP range=1.2.3.256)\n" + none, "", {}},
      {"tail", "1.2.3.4.5:connect\n", 2,
       head + "Unrecognized tail in IP range: .5.(IP range=1.2.3.4.5)\n" + none, "", {}},
      {"wildcard in a range", "1.2.3.4-1.2.3.* : connect\n", 2,
       head + kWildcardMsg + "(IP range=1.2.3.4-1.2.3.*)\n" + none, "", {}},
      {"faulty second address", "1.2.3.4-:connect\n", 2, head + "(IP range=1.2.3.4-)\n" + none,
       "", {}},
      {"bad permission word", "1.2.3.4:connect bogus\n", 2,
       head + "Unrecognized permission: bogus.(IP range=1.2.3.4)\n" + none, "", {}},
      {"empty file", "", 1, head + none, "", {}},
      {"empty lines only", "\n \t \n", 1, head + none, "", {}},
      // Without the refusal, the tail would grant every right to 127.0.0.1.
      {"over-long line refused whole",
       "1.2.3.4:connect" + std::string(1008, ' ') + "127.0.0.1:all\n", 2,
       head + "Line too long in IP ranges file (more than 1023 characters).\n" + none, "",
       {{"127.0.0.1", 0}}},
  };
  // One file serves all cases and is rewritten for each. Its name contains the process id, so test
  // processes running side by side do not share it.
  const std::string path = scratch_path("ip_ranges");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.content);
    // The loader takes no path argument and finds the file through this setting, so the run must
    // exist before the load and last until the log has been read.
    SettingsRun run({"IP_RANGES=" + path});
    EXPECT_EQ(load_ip_ranges_file(), c.failures);
    EXPECT_EQ(run.log(), with_path(c.log, path));
    EXPECT_EQ(dump(ip_range_root), c.forest);  // a failed file leaves an empty forest
    for (const Probe& p : c.probes) EXPECT_EQ(ip_permissions(parse_probe(p.address)), p.mask) << p.address;
    // After a failed load the root is already null, so ip_ranges_free must accept null.
    ip_ranges_free(ip_range_root);
    ip_range_root = nullptr;
  }
  unlink(path.c_str());
}

}  // namespace
