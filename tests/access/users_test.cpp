// Permission lists, their printing, and the users file loader.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "access/access.h"
#include "access/access_internal.h"
#include "access_fixture.h"

namespace {

// Expected when "all" turns up anywhere but first, which includes the list behind "except": "all
// except all" gets this text. Neither message ends in a line feed, because the users file loader
// puts " (user=dave)" and the line feed after it.
const char kAllMsg[] =
    "The 'all' permission is only valid as the first permission (optionally followed by "
    "'except' and a list of permissions that aren't allowed).";
// Expected when "all" is first but the next word is not "except", as in "all read_db".
const char kAfterAllMsg[] =
    "The 'all' permission should not be followed by anything other than an optional "
    "'except' with a list of permissions behind it.";

// Words are split at blanks, tabs, vertical tabs, form feeds, carriage returns and line feeds, but
// not at commas, so "read_db,write_db" is one unknown word. Matching is case-sensitive, and an
// empty or blank list is valid and grants nothing.
TEST(ParsePermissions, Cases) {
  struct Case { const char* list; int ok; uint32_t mask; std::string log; };
  // The bits are connect 1, admin 2, read_db 4, write_db 8, read_url 16 and write_url 32, so
  // "read_db write_db" gives 12. "all" sets all 32 bits and "except" clears named ones: without
  // admin and write_url, 0xFFFFFFFF loses 2 + 32 and becomes 0xFFFFFFDD. Repeating a word changes
  // nothing, so bits are set or cleared, not added or subtracted.
  const Case cases[] = {
      {"", 1, 0, ""},
      {" \t ", 1, 0, ""},
      {" read_db write_db ", 1, 12, ""},
      {"read_db\twrite_db\vconnect\fadmin\rread_url\nwrite_url", 1, 63, ""},
      {"connect connect", 1, 1, ""},
      {"all", 1, 0xFFFFFFFF, ""},
      {"all except", 1, 0xFFFFFFFF, ""},
      {"all except admin write_url", 1, 0xFFFFFFDD, ""},
      {"all except connect connect", 1, 0xFFFFFFFE, ""},
      {"read_db,write_db", 0, 0, "Unrecognized permission: read_db,write_db."},
      {"Connect", 0, 0, "Unrecognized permission: Connect."},
      {"connect ALL", 0, 0, "Unrecognized permission: ALL."},
      {"except admin", 0, 0, "Unrecognized permission: except."},
      {"read_db all", 0, 0, kAllMsg},
      {"all except all", 0, 0, kAllMsg},
      {"all read_db", 0, 0, kAfterAllMsg},
      {"all except admin bogus", 0, 0, "Unrecognized permission: bogus."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    SettingsRun run({});
    // A start value that no case expects, so a parse that leaves the mask untouched fails the
    // test. The rejected lists expect 0, even "all except admin bogus", where valid words come
    // before the bad one.
    uint32_t mask = 0xABCD;
    EXPECT_EQ(parse_permissions(c.list, &mask), c.ok);
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(run.log(), c.log);
  }
}

TEST(PermissionsToString, NamedBitsInOrder) {
  // The order of the output follows the bit values, not the way the mask was put together: 32 | 2
  // prints as "admin write_url". Names are joined by single blanks, with none at the end.
  const struct { uint32_t mask; const char* text; } cases[] = {
      {0, ""},
      {0xFFFFFFC0, ""},  // bits above the six named ones are not printed
      {0xFFFFFFFF, "connect admin read_db write_db read_url write_url"},
      {0xFFFFFFDD, "connect read_db write_db read_url"},
      {PERM_WRITE_URL | PERM_ADMIN, "admin write_url"},
  };
  for (auto c : cases) EXPECT_STREQ(permissions_to_string(c.mask), c.text) << c.mask;
}

TEST(PasswordsEqual, WholeTextByteForByte) {
  // "secre" and "secrets" catch a comparison that stops at the end of the shorter text, and the
  // pairs with one empty side do the same at length zero. The \xE9 byte is negative where char is
  // signed, and must still match itself.
  const struct { const char* stored; const char* given; int equal; } cases[] = {
      {"secret", "secret", 1}, {"secret", "Secret", 0}, {"secret", "secre", 0},
      {"secret", "secrets", 0}, {"", "", 1},          {"", "a", 0},
      {"a", "", 0},             {"p:w d", "p:w d", 1}, {"ab\xE9", "ab\xE9", 1},
  };
  for (auto c : cases) {
    // The first operand has to be a std::string, since two C strings cannot be joined with +.
    SCOPED_TRACE(std::string(c.stored) + " / " + c.given);
    EXPECT_EQ(passwords_equal(c.stored, c.given), c.equal);
  }
}

struct StoredUser { const char* name; uint32_t mask; std::string password; };

// A 1500-character line whose tail, taken as a line of its own, would define the user
// v with part of u's password; then a good line that must not be reached.
std::string long_line_file() {
  // "u:connect:" is 10 characters, so with 1013 more the first 1023 end just before "v:admin:". A
  // reader that cut lines at the limit would take that tail as a fresh, well-formed line and grant
  // v admin rights.
  std::string line = "u:connect:" + std::string(1013, 'p') + "v:admin:";
  line += std::string(1500 - line.size(), 'q');
  return line + "\nw:read_db:pw\n";
}

TEST(LoadUsersFile, Cases) {
  // The failure count covers the bad line and, if no user was added before it, one more for the
  // missing users. A lone "alice:read_db" therefore gives 2, while the same mistake after a good
  // line gives 1. An empty users list means the table must be null afterwards, even if the log
  // reports users added before the error.
  struct Case {
    const char* name;
    std::string content;
    int failures;
    std::string log;  // "$F" stands for the file's path
    std::vector<StoredUser> users;
  };
  const std::string head = "Using users file: $F\n";
  const std::string no_users = "No users defined, this renders the server unuseable.\n";
  const std::string too_long = "Line too long in users file (more than 1023 characters).\n";
  // The first two colons split a line and later ones belong to the password; blanks around the
  // name and password are dropped, those inside the password stay. The log shows permissions as
  // printed names, so "all except admin write_url" appears as the four remaining ones. At the
  // limit, "w:read_db:" plus 1013 characters makes exactly 1023, with the line feed not counted.
  const std::vector<Case> cases = {
      {"good line", "alice: read_db write_db :secret\n", 0,
       head + "User added: alice:read_db write_db\n", {{"alice", 12, "secret"}}},
      {"colons and blanks in the password", "  bob :connect:  pa:ss word \t\n", 0,
       head + "User added: bob:connect\n", {{"bob", 1, "pa:ss word"}}},
      {"empty permission list", "carol::pw-carol", 0, head + "User added: carol:\n",
       {{"carol", 0, "pw-carol"}}},
      {"empty password", "dan:read_db:   \n", 0, head + "User added: dan:read_db\n",
       {{"dan", 4, ""}}},
      {"all except", "eve:all except admin write_url:pw-eve\nfay:all:pw-fay\n\n  \n", 0,
       head + "User added: eve:connect read_db write_db read_url\n"
              "User added: fay:connect admin read_db write_db read_url write_url\n",
       {{"eve", 0xFFFFFFDD, "pw-eve"}, {"fay", 0xFFFFFFFF, "pw-fay"}}},
      {"one colon", "alice:read_db\n", 2, head + "Syntax error in users file.\n" + no_users, {}},
      {"one colon after a user", "alice:read_db:pw\nbob:read_db\n", 1,
       head + "User added: alice:read_db\nSyntax error in users file.\n", {}},
      {"no name", ":read_db:pw\n", 2,
       head + "Username must contain some non-whitespace characters.\n" + no_users, {}},
      {"blank name", " \t :read_db:pw\n", 2,
       head + "Username must contain some non-whitespace characters.\n" + no_users, {}},
      {"no name, one colon", ":read_db\n", 2, head + "Syntax error in users file.\n" + no_users,
       {}},
      {"comma list", "dave:read_db,write_db:pw\n", 2,
       head + "Unrecognized permission: read_db,write_db. (user=dave)\n" + no_users, {}},
      {"capitalized word", "dave:Connect:pw\n", 2,
       head + "Unrecognized permission: Connect. (user=dave)\n" + no_users, {}},
      {"all not first", "dave:read_db all:pw\n", 2,
       head + kAllMsg + " (user=dave)\n" + no_users, {}},
      {"word behind all", "dave:all read_db:pw\n", 2,
       head + kAfterAllMsg + " (user=dave)\n" + no_users, {}},
      {"duplicate", "a:connect:x\nb:admin:y\na:admin:z\n", 1,
       head + "User added: a:connect\nUser added: b:admin\nUser defined more than once: a\n", {}},
      {"empty file", "", 1, head + no_users, {}},
      {"empty lines only", "\n   \n\t\r\n", 1, head + no_users, {}},
      {"over-long line refused whole", long_line_file(), 2, head + too_long + no_users, {}},
      {"over-long line after a user", "a:connect:x\n" + long_line_file(), 1,
       head + "User added: a:connect\n" + too_long, {}},
      {"over-long last line without a line feed", "a:connect:x\nb:admin:" + std::string(1100, 'y'), 1,
       head + "User added: a:connect\n" + too_long, {}},
      {"line of exactly the limit", "w:read_db:" + std::string(1013, 'x') + "\n", 0,
       head + "User added: w:read_db\n", {{"w", 4, std::string(1013, 'x')}}},
      {"line of exactly the limit, no line feed", "w:read_db:" + std::string(1013, 'x'), 0,
       head + "User added: w:read_db\n", {{"w", 4, std::string(1013, 'x')}}},
  };
  const std::string path = scratch_path("users");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.content);
    SettingsRun run({"USERS=" + path});
    EXPECT_EQ(load_users_file(), c.failures);
    // Kept in a variable because it is searched again below for passwords.
    std::string log = run.log();
    EXPECT_EQ(log, with_path(c.log, path));
    if (c.users.empty()) {
      EXPECT_EQ(users_table, nullptr);  // a failed file leaves no users at all
    } else {
      // ASSERT rather than EXPECT, as the lookups below need a table.
      ASSERT_NE(users_table, nullptr);
      for (const StoredUser& u : c.users) {
        SCOPED_TRACE(u.name);
        auto* info = static_cast<user_info*>(hash_get(users_table, u.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->permissions, u.mask);
        EXPECT_EQ(info->password, u.password);
        // Searching for an empty string succeeds at position 0, so dan's empty password would look
        // like a leak into the log.
        if (!u.password.empty()) {
          EXPECT_EQ(log.find(u.password), std::string::npos);
        }
      }
    }
    // The table is global and would carry over into the next case. This also runs after failed
    // loads, so releasing must cope with a null table, and it must reset the pointer.
    release_users_table();
    EXPECT_EQ(users_table, nullptr);
  }
  unlink(path.c_str());
}

// Both loaders meet a file that is not set, missing or a folder alike, and keep nothing.
TEST(LoadAccessFiles, FileProblems) {
  const std::string missing = scratch_path("no_such_file");
  const std::string folder = scratch_path("access_folder");
  // A folder can be opened for reading but not read. Its cases therefore log the "Using" line
  // first and then count two failures, the read error and the empty result, where a missing file
  // stops at one.
  mkdir(folder.c_str(), 0700);
  struct Case {
    const char* name;
    int (*load)();
    bool (*kept_nothing)();
    std::vector<std::string> settings;
    int failures;
    std::string log;
  };
  // Lambdas without captures convert to plain function pointers, which lets one table drive both
  // loaders. They look at the global when called, after the load, not when the table is built.
  bool (*no_users)() = [] { return users_table == nullptr; };
  bool (*no_ranges)() = [] { return ip_range_root == nullptr; };
  const Case cases[] = {
      {"users file not set", load_users_file, no_users, {}, 1, "Users file not set.\n"},
      {"users file missing", load_users_file, no_users, {"USERS=" + missing}, 1,
       "Unable to open users file: " + missing + "\n"},
      {"users file a folder", load_users_file, no_users, {"USERS=" + folder}, 2,
       "Using users file: " + folder +
           "\nError reading users file.\nNo users defined, this renders the server unuseable.\n"},
      {"IP ranges file not set", load_ip_ranges_file, no_ranges, {}, 1, "IP ranges file not set.\n"},
      {"IP ranges file missing", load_ip_ranges_file, no_ranges, {"IP_RANGES=" + missing}, 1,
       "Unable to open IP ranges file: " + missing + "\n"},
      {"IP ranges file a folder", load_ip_ranges_file, no_ranges, {"IP_RANGES=" + folder}, 2,
       "Using IP ranges file: " + folder +
           "\nError reading IP ranges file.\n"
           "No IP ranges defined, this renders the server unuseable.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRun run(c.settings);
    EXPECT_EQ(c.load(), c.failures);
    EXPECT_EQ(run.log(), c.log);
    EXPECT_TRUE(c.kept_nothing());
  }
  // rmdir removes just an empty folder, which holds here as nothing is written into it.
  rmdir(folder.c_str());
}

}  // namespace
