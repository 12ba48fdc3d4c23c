// Settings and the log.
#include "runtime/config.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/hash.h"
#include "runtime/strings.h"

namespace {

constexpr uint32_t kDefaultMask = 0x700;
constexpr int kSettingsBuckets = 256;
constexpr size_t kConfigWindow = 2048;

// Null outside the span between config_init and config_deinit. The values are heap copies that
// config_deinit frees itself before it frees the table.
hash_table* settings_table = nullptr;
char start_dir[PATH_MAX];
// Atomic because log_enabled reads it without taking log_mutex.
std::atomic<uint32_t> verbosity_mask{kDefaultMask};
FILE* log_stream = nullptr;
std::mutex log_mutex;  // keeps each call's text whole on both streams

// Frees a value that the table handed back on replacement.
void store_setting(const char* name, char* value) {
  // Takes ownership of value: when the table runs out of memory the copy is freed here, so a
  // caller must not use its pointer afterwards. Replacing a setting also ends the life of any
  // pointer get_setting returned for it.
  int out_of_memory = 0;
  void* previous = hash_put(settings_table, name, value, &out_of_memory);
  if (out_of_memory) free_memory(value);
  if (previous && previous != value) free_memory(previous);
}

// Reads up to n bytes as a text-mode stream would: a carriage return directly
// before a line feed is dropped. Returns the number of bytes stored.
size_t read_text(FILE* file, char* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    int c = getc(file);
    if (c == EOF) break;
    if (c == '\r') {
      int next = getc(file);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        // The byte goes back so that it gets its own check: CR CR LF is stored as CR LF.
        ungetc(next, file);
      }
    }
    buffer[got++] = char(c);
  }
  return got;
}

// Parses the file through a window of kConfigWindow bytes: a line that does not fit
// with its line feed ends the reading.
void read_config_file(FILE* file, char** name_buffer, size_t* capacity) {
  char window[kConfigWindow + 1];
  size_t fill = 0;
  for (;;) {
    size_t asked = kConfigWindow - fill;
    size_t got = read_text(file, window + fill, asked);
    fill += got;
    if (fill == 0) return;
    // A short read means end of file. If the text already ended in a line feed, this adds an empty
    // line, which config_parse_line skips.
    if (got < asked) window[fill++] = '\n';  // a last line without a line feed
    size_t start = 0;
    for (;;) {
      const char* lf = find_byte(window + start, '\n', fill - start);
      if (!lf) break;
      size_t end = size_t(lf - window);
      window[end] = '\0';
      // With replace 0, values from the command line stay, and the first of several lines with the
      // same name wins. A nonzero result means the name buffer could not grow.
      if (config_parse_line(window + start, name_buffer, capacity, 0)) return;
      start = end + 1;
    }
    // Without this exit the next pass would ask for 0 bytes, get 0 and loop forever.
    if (start == 0 && fill == kConfigWindow) return;  // a line of 2048 bytes or more
    // Moves the unfinished line to the front. If it starts at 2000 in a full window, 48 bytes move
    // and the next read asks for 2000.
    memmove(window, window + start, fill - start);
    fill -= start;
    if (got < asked) return;  // end of file: everything left was parsed
  }
}

// Takes a hexadecimal mask whose low 8 bits are clear; 1 when the text was refused.
int take_verbosity_mask(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 16);
  // "700" passes, while "7ff" fails on its low bits and "70x" on the trailing letter. After a
  // refusal the previous mask stays in force.
  if (*end != '\0' || (value & 0xFF) != 0 || value > 0xFFFFFFFFul || errno == ERANGE) {
    log_output(LOG_ERROR, "The verbosity mask was set to an illegal value (%s).\n", text);
    return 1;
  }
  verbosity_mask = uint32_t(value);
  return 0;
}

}  // namespace

int config_parse_line(const char* text, char** name_buffer, size_t* capacity, int replace) {
  const char* equals = strchr(text, '=');
  if (!equals || equals == text) return 0;
  size_t name_length = size_t(equals - text);
  if (!ensure_capacity(name_buffer, capacity, name_length + 1)) return 1;
  for (size_t i = 0; i < name_length; i++) (*name_buffer)[i] = ascii_upper(text[i]);
  (*name_buffer)[name_length] = '\0';
  // Looks in the table alone, so an environment variable not yet fetched by get_setting doesn't
  // block the line.
  if (!replace && hash_get(settings_table, *name_buffer)) return 0;
  const char* value = equals + 1;
  char* copy = copy_range_zeroed(value, value + strlen(value));
  if (copy) store_setting(*name_buffer, copy);
  return 0;
}

// Returns the number of problems met; none of them stops the remaining steps.
int config_init(int argc, char** argv) {
  config_deinit();
  if (!getcwd(start_dir, sizeof start_dir)) start_dir[0] = '\0';
  settings_table = hash_new(kSettingsBuckets);
  int problems = 0;
  char* name_buffer = nullptr;
  size_t capacity = 0;

  // The command line comes first because it may name the config file. Here a later duplicate
  // replaces an earlier one.
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--", 2) != 0) continue;
    if (config_parse_line(argv[i] + 2, &name_buffer, &capacity, 1)) break;
  }

  if (const char* path = get_setting("CONFIG_FILE")) {
    FILE* file = fopen(path, "r");
    if (!file) {
      log_output(LOG_ERROR, "I can't open the file specified as config file (%s).\n", path);
      problems++;
    } else {
      read_config_file(file, &name_buffer, &capacity);
      fclose(file);
    }
  }
  free_memory(name_buffer);

  // Read after the config file so that the file can set it, and before the mask so that a
  // complaint about the mask also reaches the log file.
  if (const char* path = get_setting("LOG_FILE")) {
    FILE* stream = fopen(path, "a+");
    if (!stream) {
      log_output(LOG_ERROR, "I can't open the file specified as log file (%s).\n", path);
      problems++;
    } else {
      std::lock_guard<std::mutex> lock(log_mutex);
      log_stream = stream;
    }
  }

  if (const char* text = get_setting("VERBOSITY_MASK")) problems += take_verbosity_mask(text);
  return problems;
}

const char* start_directory() { return start_dir[0] ? start_dir : nullptr; }

int config_deinit() {
  verbosity_mask = kDefaultMask;
  {
    // The lock keeps another thread's log_output from writing to a stream that is being closed.
    std::lock_guard<std::mutex> lock(log_mutex);
    if (log_stream) fclose(log_stream);
    log_stream = nullptr;
  }
  if (settings_table) {
    for (int32_t i = 0; i < settings_table->size; i++) {
      for (hash_node* n = settings_table->buckets[i]; n; n = n->next) free_memory(n->value);
    }
    hash_free(settings_table);
    settings_table = nullptr;
  }
  return 0;
}

const char* get_setting(const char* name) {
  if (!settings_table) return nullptr;
  if (void* value = hash_get(settings_table, name)) return static_cast<const char*>(value);
  size_t length = strlen(name);
  // Six bytes of prefix and one terminator: "PORT" needs 11 for VELMO_PORT.
  char* variable = static_cast<char*>(zalloc(length + 7));
  if (!variable) return nullptr;
  memcpy(variable, "VELMO_", 6);
  copy_upper(variable + 6, name, length + 1);
  const char* found = getenv(variable);
  free_memory(variable);
  if (!found) return nullptr;
  char* copy = copy_range_zeroed(found, found + strlen(found));
  if (!copy) return nullptr;
  store_setting(name, copy);
  // Asks the table again, since store_setting may have freed copy. Once stored, later calls no
  // longer consult the environment.
  return static_cast<const char*>(hash_get(settings_table, name));
}

int log_enabled(uint32_t mask) { return (mask & verbosity_mask) ? 1 : 0; }

int log_output(uint32_t mask, const char* format, ...) {
  if (!log_enabled(mask)) return 0;
  char small[512];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) return length;
  char* text = small;
  char* large = nullptr;
  // vsnprintf returns the full length without the terminator, so 511 characters fit and 512 need
  // the heap.
  if (size_t(length) >= sizeof small) {
    large = static_cast<char*>(malloc(size_t(length) + 1));
    if (!large) return -1;
    // The first pass used up args, so the list must be started again.
    va_start(args, format);
    vsnprintf(large, size_t(length) + 1, format, args);
    va_end(args);
    text = large;
  }
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_stream) {
    fwrite(text, 1, size_t(length), log_stream);
    fflush(log_stream);
  }
  size_t written = fwrite(text, 1, size_t(length), stdout);
  fflush(stdout);
  free(large);
  // Success is judged by stdout alone; a failed write to the log file goes unreported.
  return written == size_t(length) ? length : -1;
}
