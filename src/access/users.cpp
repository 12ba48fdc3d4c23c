// Permission words and the users file.
#include <cstring>
#include <string_view>

#include "access/access.h"
#include "access/access_internal.h"
#include "runtime/config.h"
#include "runtime/strings.h"

// Turns lines of "user:permissions:password" into the table that client_rights_login searches.
// load_users_file starts with an empty table, and read_access_file passes it the lines through
// add_user_line, which has parse_permissions build the mask and leaves each stored user_info owned
// by the table. The first refused line ends the reading, and a failed load releases the table, so
// a login meets the complete file or no users at all. The line reader and the permission words
// serve the IP-ranges file as well.
hash_table* users_table = nullptr;

namespace {

constexpr int32_t kUsersBuckets = 64;

struct permission_word {
  const char* word;
  uint32_t bit;
};

// In the order permissions_to_string prints them.
constexpr permission_word kPermissionWords[] = {
    {"connect", PERM_CONNECT},   {"admin", PERM_ADMIN},       {"read_db", PERM_READ_DB},
    {"write_db", PERM_WRITE_DB}, {"read_url", PERM_READ_URL}, {"write_url", PERM_WRITE_URL},
};

// plain collects the bits to grant, after_all accepts nothing but "except", and after_except
// collects the bits to withhold.
enum class list_mode { plain, after_all, after_except };

// Through a volatile pointer, so the stores are not dropped as dead before a free.
void wipe_memory(void* block, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(block);
  for (size_t i = 0; i < size; i++) p[i] = 0;
}

// One trimmed, non-empty line "user:permissions:password". 1 when the user was
// stored; 0 after logging why not.
int add_user_line(char* line, int* user_count) {
  // Only the first two colons divide the line, so a password may contain more: "ann:connect:a:b"
  // gives the password "a:b".
  char* first = strchr(line, ':');
  char* second = first ? strchr(first + 1, ':') : nullptr;
  if (!second) {
    log_output(LOG_ERROR, "Syntax error in users file.\n");
    return 0;
  }
  *first = '\0';
  *second = '\0';
  char* name = line;
  char* list = first + 1;
  char* password = second + 1;
  // The list needs no trimming because parse_permissions skips white space itself. A password
  // loses its outer spaces here and may end up empty, which is accepted.
  trim_spaces(name);
  trim_spaces(password);
  if (!*name) {
    log_output(LOG_ERROR, "Username must contain some non-whitespace characters.\n");
    return 0;
  }
  uint32_t mask = 0;
  if (!parse_permissions(list, &mask)) {
    log_output(LOG_ERROR, " (user=%s)\n", name);
    return 0;
  }
  user_info* info = user_info_new(password, mask);
  if (!info) {
    log_output(LOG_ERROR, "Error creating user_info.\n");
    return 0;
  }
  int out_of_memory = 0;
  void* previous = hash_put(users_table, name, info, &out_of_memory);
  // A record the table could not take still belongs to this function.
  if (out_of_memory) {
    user_info_free(info);
    log_output(LOG_ERROR, "Error creating user_info.\n");
    return 0;
  }
  // The new record already sits in the table, so only the displaced one is freed here; the new one
  // goes when the failed load releases the table.
  if (previous) {
    user_info_free(static_cast<user_info*>(previous));
    log_output(LOG_ERROR, "User defined more than once: %s\n", name);
    return 0;
  }
  ++*user_count;
  log_output(LOG_INFO, "User added: %s:%s\n", name, permissions_to_string(mask));
  return 1;
}

}  // namespace

namespace {

// Whether the text that fgets gave is the whole line: it holds its line feed, or the
// line ends right behind it (at a line feed, which is taken, or the file's end).
bool line_is_whole(FILE* file, const char* line) {
  if (strchr(line, '\n')) return true;
  // A line of exactly 1023 characters fills the buffer and leaves its line feed unread. With 1024
  // the character read here is text, and it goes back to the stream.
  int next = getc(file);
  if (next == EOF || next == '\n') return true;
  ungetc(next, file);
  return false;
}

// Reads past the rest of a line that did not fit.
void skip_line(FILE* file) {
  for (int c = getc(file); c != EOF && c != '\n'; c = getc(file)) {
  }
}

}  // namespace

int read_access_file(FILE* file, const char* what, int (*handle)(char* line, int* count), int* count) {
  char line[ACCESS_LINE_LIMIT + 1];
  int failed = 0;
  while (fgets(line, sizeof line, file)) {
    if (!line_is_whole(file, line)) {
      // Its tail, read as a line of its own, could hold part of a password.
      log_output(LOG_ERROR, "Line too long in %s (more than %i characters).\n", what, ACCESS_LINE_LIMIT);
      skip_line(file);
      failed = 1;
      break;
    }
    trim_spaces(line);
    if (*line && !handle(line, count)) {
      failed = 1;
      break;
    }
  }
  // A read error ends the loop just as the end of the file does, and line_is_whole may then have
  // passed a cut line as whole; only the stream's error flag tells the two apart.
  if (!failed && ferror(file)) {
    log_output(LOG_ERROR, "Error reading %s.\n", what);
    failed = 1;
  }
  // The loop is left by break, not by return, so that each way out passes this wipe.
  wipe_memory(line, sizeof line);
  return failed;
}

int parse_permissions(const char* text, uint32_t* mask) {
  *mask = 0;
  // Collected apart from *mask, which therefore stays 0 on every failure. A text without words
  // succeeds with a mask of 0.
  uint32_t bits = 0;
  // Any mode but plain inverts the bits at the end: "all" leaves them 0 and yields 0xFFFFFFFF,
  // while "all except admin" collects 2 and yields 0xFFFFFFFD.
  list_mode mode = list_mode::plain;
  std::string_view rest(text);
  for (;;) {
    size_t start = 0;
    while (start < rest.size() && is_space(rest[start])) start++;
    if (start == rest.size()) break;
    size_t end = start;
    while (end < rest.size() && !is_space(rest[end])) end++;
    std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);

    if (mode == list_mode::after_all) {
      if (word != "except") {
        log_output(LOG_ERROR,
                   "The 'all' permission should not be followed by anything other than an "
                   "optional 'except' with a list of permissions behind it.");
        return 0;
      }
      mode = list_mode::after_except;
      continue;
    }
    const permission_word* known = nullptr;
    for (const permission_word& p : kPermissionWords) {
      if (word == p.word) known = &p;
    }
    if (known) {
      bits |= known->bit;
    } else if (word == "all") {
      // The bits catch "connect all"; the mode catches "all except all", where no bit has been
      // collected yet.
      if (bits != 0 || mode != list_mode::plain) {
        log_output(LOG_ERROR,
                   "The 'all' permission is only valid as the first permission (optionally "
                   "followed by 'except' and a list of permissions that aren't allowed).");
        return 0;
      }
      mode = list_mode::after_all;
    } else {
      log_output(LOG_ERROR, "Unrecognized permission: %.*s.", int(word.size()), word.data());
      return 0;
    }
  }
  *mask = mode == list_mode::plain ? bits : ~bits;
  return 1;
}

const char* permissions_to_string(uint32_t mask) {
  // Nothing below checks the length, so a new word must still fit together with its space and the
  // closing zero.
  static char buffer[64];  // all six words and their spaces take 49 bytes
  char* out = buffer;
  for (const permission_word& p : kPermissionWords) {
    if (!(mask & p.bit)) continue;
    if (out != buffer) *out++ = ' ';
    size_t length = strlen(p.word);
    memcpy(out, p.word, length);
    out += length;
  }
  *out = '\0';
  return buffer;
}

user_info* user_info_new(const char* password, uint32_t permissions) {
  if (!password) return nullptr;
  user_info* info = static_cast<user_info*>(zalloc(sizeof(user_info)));
  if (!info) return nullptr;
  info->password = copy_range_zeroed(password, password + strlen(password));
  // user_info_free would not do here, since it measures the password, which is null.
  if (!info->password) {
    free_memory(info);
    return nullptr;
  }
  info->permissions = permissions;
  return info;
}

void user_info_free(user_info* info) {
  if (!info) return;
  wipe_memory(info->password, strlen(info->password));
  free_memory(info->password);
  free_memory(info);
}

int passwords_equal(const char* stored, const char* given) {
  size_t stored_length = strlen(stored);
  size_t given_length = strlen(given);
  size_t longest = stored_length > given_length ? stored_length : given_length;
  // Every byte of the longer text is visited, so the time tells nothing about where
  // the first difference lies.
  volatile unsigned char difference = stored_length == given_length ? 0 : 1;
  for (size_t i = 0; i < longest; i++) {
    unsigned char a = i < stored_length ? static_cast<unsigned char>(stored[i]) : 0;
    unsigned char b = i < given_length ? static_cast<unsigned char>(given[i]) : 0;
    // OR keeps a difference once found: "cat" against "car" gives 0, 0, then 0x74 ^ 0x72 = 6, and
    // no later equal byte can clear it.
    difference = difference | (a ^ b);
  }
  return difference == 0 ? 1 : 0;
}

void release_users_table() {
  if (!users_table) return;
  // The values go first, while the buckets can still be walked to reach them.
  for (int32_t i = 0; i < users_table->size; i++) {
    for (hash_node* n = users_table->buckets[i]; n; n = n->next) {
      user_info_free(static_cast<user_info*>(n->value));
    }
  }
  hash_free(users_table);
  users_table = nullptr;
}

int load_users_file() {
  release_users_table();
  users_table = hash_new(kUsersBuckets);
  const char* path = get_setting("USERS");
  file_ptr file(users_table && path ? fopen(path, "r") : nullptr);
  int failures = 0;
  if (file) {
    log_output(LOG_INFO, "Using users file: %s\n", path);
    int user_count = 0;
    failures = read_access_file(file.get(), "users file", add_user_line,
                                &user_count);
    file.reset();
    // A file of blank lines counts 1 failure; one whose first line is refused counts 2, for the
    // line and for the lack of users.
    if (user_count == 0) {
      log_output(LOG_ERROR, "No users defined, this renders the server unuseable.\n");
      failures++;
    }
  } else {
    if (!users_table) log_output(LOG_ERROR, "Error creating users hash table.\n");
    if (!path) {
      log_output(LOG_ERROR, "Users file not set.\n");
    } else {
      log_output(LOG_ERROR, "Unable to open users file: %s\n", path);
    }
    failures = 1;
  }
  if (failures) release_users_table();
  return failures;
}
