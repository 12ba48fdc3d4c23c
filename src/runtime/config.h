// Settings (command line, configuration file, VELMO_ environment) and the log.
#pragma once

#include <cstddef>
#include <cstdint>

enum log_class : uint32_t {
  LOG_BANNER = 0x100,
  LOG_ERROR = 0x200,
  LOG_INFO = 0x400,
  LOG_WARNING = 0x800,
  LOG_TRACE = 0x1000,
  LOG_ALL = 0xFFFFFFFF,
};

// Reads the command line's --NAME=value arguments, then CONFIG_FILE, then opens
// LOG_FILE and takes VERBOSITY_MASK. Returns the number of problems met (0 to 3).
int config_init(int argc, char** argv);

// Back to the state before config_init: no settings, no log file, mask 0x700.
int config_deinit();

// The value of a setting, or nullptr: the command line wins over the file, the file
// over the environment variable VELMO_<NAME>. The text belongs to the settings and
// lives until config_deinit. Call only between config_init and config_deinit.
const char* get_setting(const char* name);

// Writes the formatted text to the log file (when open) and to standard output when
// mask shares a bit with the verbosity mask. Each call's text is written as one
// unit. Returns what the write to standard output returned, or 0 when not enabled.
int log_output(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

int log_enabled(uint32_t mask);

// The current directory when config_init ran, which relative CONFIG_FILE and LOG_FILE
// paths name files in; nullptr when it could not be read.
const char* start_directory();

// Stores one NAME=value text (name upper-cased, nothing trimmed); replace decides
// whether an existing name takes the new value. 0, or 1 when the caller's name buffer
// could not be grown.
int config_parse_line(const char* text, char** name_buffer, size_t* capacity, int replace);
