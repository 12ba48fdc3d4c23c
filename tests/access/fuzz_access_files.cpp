// Fuzzes both loaders with one text used as the users file and as the IP-ranges file,
// then checks the forest's order and nesting and probes addresses and logins.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "access/access.h"
#include "access/access_internal.h"
#include "runtime/config.h"
#include "support.h"

namespace {

std::string users_path;
std::string ranges_path;

void set_up() {
  std::string base = "/tmp/velmo_fuzz_access_" + std::to_string(getpid());
  users_path = base + "_users";
  ranges_path = base + "_ranges";
  // The verbosity mask shares no bit with any log class.
  config_from({"fuzz_access_files", "--USERS=" + users_path, "--IP_RANGES=" + ranges_path,
               "--VERBOSITY_MASK=100000"});
}

void write_text(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) abort();
  fwrite(data, 1, size, file);
  fclose(file);
}

// Siblings ascending and disjoint, each inside [lo, hi] of its parent and not equal
// to it.
void check_level(const ip_range* r, uint32_t lo, uint32_t hi, bool nested) {
  const ip_range* previous = nullptr;
  for (; r; previous = r, r = r->next) {
    if (r->lo > r->hi || r->lo < lo || r->hi > hi) abort();
    if (previous && r->lo <= previous->hi) abort();
    if (nested && r->lo == lo && r->hi == hi) abort();
    check_level(r->child, r->lo, r->hi, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (users_path.empty()) set_up();
  write_text(users_path, data, size);
  write_text(ranges_path, data, size);
  access_init();
  check_level(ip_range_root, 0, 0xFFFFFFFF, false);
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    uint32_t address = uint32_t(data[i]) << 24 | uint32_t(data[i + 1]) << 16 |
                       uint32_t(data[i + 2]) << 8 | data[i + 3];
    client_rights* r = client_rights_new(address);
    if (!r) continue;
    if (r->rights & ~uint32_t(PERM_CONNECT)) abort();
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t colon = text.find(':');
    std::string user = text.substr(0, colon);
    client_rights_login(r, user.c_str(), text.c_str());
    client_rights_free(r);
  }
  access_deinit();
  unlink(users_path.c_str());
  unlink(ranges_path.c_str());
  return 0;
}
