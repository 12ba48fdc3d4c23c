// Access control: permission bits, the users and IP-range tables loaded at start-up,
// and the rights record that each connection carries.
#pragma once

#include <chrono>
#include <cstdint>

// Bits of a 32-bit permission mask. A right is granted only when every bit of the
// operation's mask is held; "all" in the files sets all 32 bits.
enum permission_bit : uint32_t {
  PERM_CONNECT = 1,
  PERM_ADMIN = 2,
  PERM_READ_DB = 4,
  PERM_WRITE_DB = 8,
  PERM_READ_URL = 16,
  PERM_WRITE_URL = 32,
  PERM_ALL = 0xFFFFFFFF,
};

// One connection's rights; owned by its connection and used only on its thread.
struct client_rights {
  uint32_t ip;      // IPv4 address in host order: a.b.c.d is a<<24 | b<<16 | c<<8 | d
  uint32_t rights;  // the permission mask held now
};

// Loads the users file (setting USERS), then the IP-ranges file (setting IP_RANGES),
// always both. Returns the sum of their failure counts, 0 to 4; non-zero means the
// server must not start. Run on the start-up thread before any connection exists.
int access_init();

// Frees the users and the IP ranges; safe after a failed access_init. Returns 0.
int access_deinit();

// A new record for a client at ip, holding PERM_CONNECT when the address grants it
// and nothing else; nullptr when memory ran out. Keep the connection only when
// client_rights_allows(record, PERM_CONNECT) says 1. Free with client_rights_free.
client_rights* client_rights_new(uint32_t ip);

void client_rights_free(client_rights* rights);

// Logs user in with password (the query's login credentials; an empty password is a
// text, nullptr is none). 1 on success: the rights become the user's permissions
// ANDed with the address's. 0 on any failure, leaving the rights as they were.
int client_rights_login(client_rights* rights, const char* user, const char* password);

// 1 when rights holds every bit of mask (a mask of 0 always), 0 otherwise or when
// rights is nullptr.
int client_rights_allows(const client_rights* rights, uint32_t mask);

// 1 when the users file holds user (nullptr is no user), 0 otherwise.
int user_known(const char* user);

// ---- Failed logins per client address ----

// How long a login from ip waits before it is tried; 0 for an address without
// failures enough. Any thread.
std::chrono::milliseconds login_wait(uint32_t ip);

// Counts a failed login from ip. Any thread.
void note_failed_login(uint32_t ip);
