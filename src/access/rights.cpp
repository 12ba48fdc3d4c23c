// The rights record of a connection: its creation from the address, login and the
// rights check.
#include "access/access.h"
#include "access/access_internal.h"
#include "runtime/strings.h"

client_rights* client_rights_new(uint32_t ip) {
  client_rights* record = static_cast<client_rights*>(zalloc(sizeof(client_rights)));
  if (!record) return nullptr;
  record->ip = ip;
  record->rights = ip_permissions(ip) & PERM_CONNECT;
  return record;
}

void client_rights_free(client_rights* rights) { free_memory(rights); }

int client_rights_login(client_rights* rights, const char* user, const char* password) {
  if (!rights || !user || !password || !users_table) return 0;
  const user_info* info = static_cast<const user_info*>(hash_get(users_table, user));
  if (!info || !passwords_equal(info->password, password)) return 0;
  // The address is looked up again: login may grant more than PERM_CONNECT of it.
  rights->rights = info->permissions & ip_permissions(rights->ip);
  return 1;
}

int user_known(const char* user) {
  return user && users_table && hash_get(users_table, user) ? 1 : 0;
}

int client_rights_allows(const client_rights* rights, uint32_t mask) {
  if (!rights) return 0;
  return (rights->rights & mask) == mask ? 1 : 0;
}
