// The subsystem's initializer, client rights from an address, login and the check.
#include <string>
#include <vector>

#include "access/access.h"
#include "access/access_internal.h"
#include "access_fixture.h"

namespace {

// Packs the four parts with the first in the top byte, so ip(10, 0, 0, 7) is 0x0A000007. The casts
// come before the shifts because 192 << 24 does not fit a signed int. Each part has to be 0 to
// 255, or its bits run into the next part's.
uint32_t ip(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// Each line is name, permission list and password. The root entry spells out all six named
// permissions, so its mask is 63, while "all" for alice sets every bit of the 32.
const char kUsers[] =
    "alice:all:secret\n"
    "bob:read_db write_db:pw\n"
    "carl:read_db:\n"
    "root:connect admin read_db write_db read_url write_url:toor\n";

// The intervals nest on purpose: 10.0.0.* lies in 10.* and adds a right, 172.16.0.* lies in
// 172.16.* and drops connect. The second pair tells "the innermost interval decides" apart from
// "the rights of all matching intervals are joined".
const char kRanges[] =
    "10.*:connect\n"
    "10.0.0.*:connect read_db\n"
    "192.168.1.5:all\n"
    "172.16.*:connect\n"
    "172.16.0.*:read_db\n";

// Both files loaded through access_init, released through access_deinit.
class AccessTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both files have to be on disk, and the settings that name them in force, before access_init
    // runs, since that call reads them.
    write_file(users_path_, kUsers);
    write_file(ranges_path_, kRanges);
    run_ = std::make_unique<SettingsRun>(
        std::vector<std::string>{"USERS=" + users_path_, "IP_RANGES=" + ranges_path_});
    // A fatal failure here skips the test body, but TearDown still runs and cleans up.
    ASSERT_EQ(access_init(), 0);
  }
  void TearDown() override {
    // The tables go first, while the settings run still exists. EXPECT rather than ASSERT lets the
    // remaining cleanup happen even when this check fails.
    EXPECT_EQ(access_deinit(), 0);
    run_.reset();
    unlink(users_path_.c_str());
    unlink(ranges_path_.c_str());
  }

  std::string users_path_ = scratch_path("rights_users");
  std::string ranges_path_ = scratch_path("rights_ranges");
  std::unique_ptr<SettingsRun> run_;
};

TEST_F(AccessTest, NewRecordHoldsAtMostConnect) {
  const struct { uint32_t address; uint32_t rights; } cases[] = {
      {ip(10, 1, 0, 1), PERM_CONNECT},
      {ip(10, 0, 0, 7), PERM_CONNECT},  // read_db of the address waits for a login
      {ip(192, 168, 1, 5), PERM_CONNECT},
      {ip(11, 0, 0, 1), 0},             // outside every interval
      {ip(172, 16, 0, 1), 0},           // the innermost interval lacks connect
      {ip(172, 16, 1, 1), PERM_CONNECT},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.address);
    client_rights* r = client_rights_new(c.address);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ip, c.address);
    EXPECT_EQ(r->rights, c.rights);
    // The expected rights are either 0 or PERM_CONNECT, so testing them for non-zero gives the
    // expected answer of the check.
    EXPECT_EQ(client_rights_allows(r, PERM_CONNECT), c.rights ? 1 : 0);
    client_rights_free(r);
  }
}

TEST_F(AccessTest, LoginIntersectsUserAndAddress) {
  struct Case { uint32_t address; const char* user; const char* password; int ok; uint32_t rights; };
  const Case cases[] = {
      {ip(10, 0, 0, 7), "alice", "secret", 1, PERM_CONNECT | PERM_READ_DB},
      {ip(10, 1, 0, 1), "alice", "secret", 1, PERM_CONNECT},
      {ip(192, 168, 1, 5), "alice", "secret", 1, PERM_ALL},
      {ip(192, 168, 1, 5), "bob", "pw", 1, PERM_READ_DB | PERM_WRITE_DB},  // loses connect
      {ip(192, 168, 1, 5), "root", "toor", 1, 63},
      {ip(10, 0, 0, 7), "carl", "", 1, PERM_READ_DB},  // an empty password is a password
      {ip(10, 0, 0, 7), "carl", nullptr, 0, PERM_CONNECT},
      {ip(10, 0, 0, 7), "alice", "Secret", 0, PERM_CONNECT},
      {ip(10, 0, 0, 7), "alice", "secre", 0, PERM_CONNECT},
      {ip(10, 0, 0, 7), "alice", "secrets", 0, PERM_CONNECT},
      {ip(10, 0, 0, 7), "alice", "", 0, PERM_CONNECT},
      {ip(10, 0, 0, 7), "Alice", "secret", 0, PERM_CONNECT},
      {ip(10, 0, 0, 7), "mallory", "secret", 0, PERM_CONNECT},
      {ip(10, 0, 0, 7), nullptr, "secret", 0, PERM_CONNECT},
  };
  for (const Case& c : cases) {
    // A null user or password is replaced by a label first, because building a std::string from a
    // null pointer is undefined.
    SCOPED_TRACE(std::string(c.user ? c.user : "(none)") + " / " + (c.password ? c.password : "(none)"));
    client_rights* r = client_rights_new(c.address);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(client_rights_login(r, c.user, c.password), c.ok);
    EXPECT_EQ(r->rights, c.rights);
    client_rights_free(r);
  }
  EXPECT_EQ(client_rights_login(nullptr, "alice", "secret"), 0);
}

TEST_F(AccessTest, FailedSecondLoginKeepsEarlierRights) {
  // This address is allowed everything, so it masks nothing out and the rights seen below are the
  // user's own.
  client_rights* r = client_rights_new(ip(192, 168, 1, 5));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(client_rights_login(r, "alice", "secret"), 1);
  EXPECT_EQ(r->rights, PERM_ALL);
  EXPECT_EQ(client_rights_login(r, "bob", "wrong"), 0);
  EXPECT_EQ(r->rights, PERM_ALL);
  // A later successful login replaces the rights, even by fewer.
  EXPECT_EQ(client_rights_login(r, "bob", "pw"), 1);
  EXPECT_EQ(r->rights, PERM_READ_DB | PERM_WRITE_DB);
  client_rights_free(r);
}

TEST_F(AccessTest, LoginNeverLogsThePassword) {
  client_rights* r = client_rights_new(ip(10, 0, 0, 7));
  ASSERT_NE(r, nullptr);
  client_rights_login(r, "alice", "secret");
  client_rights_login(r, "alice", "guess-one");
  client_rights_free(r);
  // The log has to be read here, as TearDown destroys the run that holds it.
  std::string log = run_->log();
  // Shows that the log was really captured; with an empty log the searches below would pass
  // without proving anything.
  EXPECT_NE(log.find("User added: alice:"), std::string::npos);
  // The words cover different paths: "guess-one" is seen only by a failed login, "toor" only by
  // the loading of the users file, and "secret" by both the loader and a login.
  for (const char* word : {"secret", "guess-one", "toor"}) EXPECT_EQ(log.find(word), std::string::npos) << word;
}

TEST(ClientRightsAllows, EveryOperationsMask) {
  // The masks the executor asks for, by operation.
  const struct { const char* operation; uint32_t mask; } ops[] = {
      {"select", PERM_READ_DB},
      {"delete with where", PERM_READ_DB | PERM_WRITE_DB},
      {"load, unload, insert or delete with a document", PERM_WRITE_DB | PERM_READ_URL},
      {"export", PERM_READ_DB | PERM_WRITE_URL},
      {"create database", PERM_ADMIN},
      {"insert or delete", PERM_WRITE_DB},
      {"enter, leave, login, drop", 0},
  };
  // Whether each holder may run each operation, in the order of ops.
  const struct { const char* holder; uint32_t rights; int allowed[7]; } holders[] = {
      {"connect only", PERM_CONNECT, {0, 0, 0, 0, 0, 0, 1}},
      {"connect read_db", PERM_CONNECT | PERM_READ_DB, {1, 0, 0, 0, 0, 0, 1}},
      {"read_db write_db", PERM_READ_DB | PERM_WRITE_DB, {1, 1, 0, 0, 0, 1, 1}},
      {"write_db read_url", PERM_WRITE_DB | PERM_READ_URL, {0, 0, 1, 0, 0, 1, 1}},
      {"read_db write_url", PERM_READ_DB | PERM_WRITE_URL, {1, 0, 0, 1, 0, 0, 1}},
      {"admin", PERM_ADMIN, {0, 0, 0, 0, 1, 0, 1}},
      {"nothing", 0, {0, 0, 0, 0, 0, 0, 1}},
      {"all but write_db", ~uint32_t(PERM_WRITE_DB), {1, 0, 0, 1, 1, 0, 1}},
      {"all", PERM_ALL, {1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& h : holders) {
    // Filled in directly, because client_rights_new grants at most connect and could not produce
    // most of these masks.
    client_rights record{0, h.rights};
    // Each allowed array has seven entries, one per operation, so a new operation needs a new
    // column in every holder; otherwise this loop reads past the array.
    for (size_t i = 0; i < std::size(ops); i++) {
      SCOPED_TRACE(std::string(h.holder) + ": " + ops[i].operation);
      // Every bit of the mask must be held: read_db alone (4) fails the mask 12 of a delete with
      // where, since 4 & 12 is not 12. A mask of 0 asks for nothing and passes even with no
      // rights.
      EXPECT_EQ(client_rights_allows(&record, ops[i].mask), h.allowed[i]);
    }
  }
  // Without a record even the empty mask is refused, unlike for a record with rights 0.
  EXPECT_EQ(client_rights_allows(nullptr, 0), 0);
  EXPECT_EQ(client_rights_allows(nullptr, PERM_READ_DB), 0);
}

// access_init returns the failures of both loaders added up, and one loader's failure does not
// keep the other from running. A users file that fails on its first line counts 2, the bad line
// and the lack of users, so the case expecting 4 leaves 2 for the ranges.
TEST(AccessInit, CountsBothHalves) {
  const std::string users = scratch_path("init_users");
  const std::string ranges = scratch_path("init_ranges");
  struct Case { const char* name; const char* users; const char* ranges; int failures; };
  const Case cases[] = {
      {"both good", "a:connect:x\n", "1.2.3.4:connect\n", 0},
      {"users empty", "", "1.2.3.4:connect\n", 1},
      {"ranges empty", "a:connect:x\n", "", 1},
      {"both fail on the first line", "a:connect\n", "1.2.3\n", 4},
      {"users fail later, ranges good", "a:connect:x\na:admin:y\n", "*:connect\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(users, c.users);
    write_file(ranges, c.ranges);
    SettingsRun run({"USERS=" + users, "IP_RANGES=" + ranges});
    EXPECT_EQ(access_init(), c.failures);
    if (c.failures == 0) {
      EXPECT_NE(users_table, nullptr);
      EXPECT_NE(ip_range_root, nullptr);
    }
    EXPECT_EQ(access_deinit(), 0);
    // Both roots must be null again after a failed start as well, so that the next case begins
    // with nothing loaded.
    EXPECT_EQ(users_table, nullptr);
    EXPECT_EQ(ip_range_root, nullptr);
  }
  {
    SettingsRun run({});
    EXPECT_EQ(access_init(), 2);  // neither file is set
    // After a failed start nobody is let in, and nobody can log in.
    client_rights* r = client_rights_new(ip(1, 2, 3, 4));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rights, 0u);
    EXPECT_EQ(client_rights_login(r, "a", "x"), 0);
    client_rights_free(r);
    EXPECT_EQ(access_deinit(), 0);
    EXPECT_EQ(access_deinit(), 0);  // safe to repeat
  }
  unlink(users.c_str());
  unlink(ranges.c_str());
}

}  // namespace
