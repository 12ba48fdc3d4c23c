// The service manager stand-in: dispatcher, control handler, status reports and the
// registry file of service registrations.
#include "server/service_layer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/config.h"

// Keeps service registrations in a tab-separated text file and runs one registered service inside
// this process, on a thread of its own. Lookups and changes open, lock and parse the file anew, so
// a handle carries just the path and a name. service_dispatch stays on the calling thread and
// turns scripted controls and stop signals into calls of the control handler. The two threads meet
// in the dispatched record: the service registers its handler, then reports running, before
// controls reach it, and a report of stopped ends the loop.
struct service_status_handle {
  int unused;
};

// One type serves both kinds of handle; the functions check the flag, so a manager handle passed
// where a service is needed is refused, and the reverse.
struct service_handle {
  bool manager;
  std::string path;  // the registry file
  std::string name;  // of a service handle
};

namespace {

constexpr const char* DEFAULT_REGISTRY = "velmo-services";
// How long the dispatcher waits for a stop signal before it looks at the service again.
constexpr long DISPATCH_POLL_NANOSECONDS = 20 * 1000 * 1000;

// Per thread, so the dispatcher and the service thread don't overwrite each other's code. A
// success doesn't reset it: read it right after a failed call, on the same thread.
thread_local uint32_t last_error = SERVICE_ERR_NONE;

// Returns 0 so that int functions can record the error and fail in one statement; pointer
// functions call it and then return nullptr.
int fail(uint32_t error) {
  last_error = error;
  return 0;
}

// The one service the dispatcher runs. The handler is written by the service thread
// before it reports running, read by the dispatcher thread; the flags are atomics.
struct dispatched_service {
  // Null while no dispatch runs, which makes service_register_handler refuse.
  const char* name;
  std::atomic<service_control_function> handler;
  std::atomic<bool> running;  // running has been reported
  std::atomic<bool> stopped;
  std::atomic<bool> main_returned;
  service_status_handle status_handle;
};
dispatched_service dispatched{nullptr, {nullptr}, {false}, {false}, {false}, {0}};

// The state number whose reports fail (SERVICE_FAIL_STATE), 0 for none.
uint32_t failing_state() {
  const char* text = get_setting("SERVICE_FAIL_STATE");
  return text ? uint32_t(strtoul(text, nullptr, 10)) : 0;
}

// Opens, appends and closes for each report, so the line is written before the dispatcher can act
// on the new state. A file that can't be opened is ignored and doesn't affect the report.
void trace_status(uint32_t state, bool failed) {
  const char* path = get_setting("SERVICE_STATUS_LOG");
  if (!path || !*path) return;
  FILE* file = fopen(path, "a");
  if (!file) return;
  fprintf(file, "state %u%s\n", unsigned(state), failed ? " failed" : "");
  fclose(file);
}

// The controls of SERVICE_CONTROLS, in order.
std::vector<uint32_t> scripted_controls() {
  std::vector<uint32_t> controls;
  const char* text = get_setting("SERVICE_CONTROLS");
  while (text && *text) {
    char* end = nullptr;
    unsigned long control = strtoul(text, &end, 10);
    // Text that doesn't start with a number ends the list, keeping what was read: "4,1,x" gives 4
    // and 1.
    if (end == text) break;
    controls.push_back(uint32_t(control));
    text = *end == ',' ? end + 1 : end;
  }
  return controls;
}

// One line of the registry file: name, display name, type, start type, error control
// and the command line, separated by tabs; the command line is the rest of the line.
struct registration {
  std::string name;
  std::string display_name;
  uint32_t service_type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string command_line;
};

std::mutex registry_mutex;  // between threads; flock between processes

// An empty setting counts as unset. The default is a relative name, so it depends on the working
// directory.
std::string registry_path() {
  const char* path = get_setting("REGISTRY_FILE");
  return path && *path ? path : DEFAULT_REGISTRY;
}

std::vector<registration> parse_registry(const std::string& text) {
  std::vector<registration> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // Steps past the line feed; for a last line without one this lands beyond the size and ends
    // the loop.
    at = end + 1;
    std::string_view fields[6];
    int n = 0;
    // Cuts at the first five tabs only, so later tabs stay in the command line.
    for (; n < 5; n++) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      fields[n] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    if (n < 5) continue;  // not a registration
    fields[5] = line;
    registration r;
    r.name = fields[0];
    r.display_name = fields[1];
    // strtoul needs a terminated string, which a view into the text is not, hence the temporary
    // copy.
    r.service_type = uint32_t(strtoul(std::string(fields[2]).c_str(), nullptr, 10));
    r.start_type = uint32_t(strtoul(std::string(fields[3]).c_str(), nullptr, 10));
    r.error_control = uint32_t(strtoul(std::string(fields[4]).c_str(), nullptr, 10));
    r.command_line = fields[5];
    out.push_back(std::move(r));
  }
  return out;
}

// The registry file, open and locked for one read-modify-write.
class RegistryFile {
 public:
  // The mutex is held for the object's whole life and is not recursive, so a thread must not
  // create a second RegistryFile while one exists.
  RegistryFile(const std::string& path, bool write) : lock_(registry_mutex) {
    // Only a writer creates the file; for a reader a missing file just leaves is_open() false.
    fd_ = open(path.c_str(), write ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0 && flock(fd_, write ? LOCK_EX : LOCK_SH) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  RegistryFile(const RegistryFile&) = delete;
  RegistryFile& operator=(const RegistryFile&) = delete;
  ~RegistryFile() {
    // Closing drops the flock. The mutex is released after this body, when lock_ is destroyed, so
    // the file is unlocked first.
    if (fd_ >= 0) close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }

  std::vector<registration> read_all() {
    std::string text;
    char chunk[4096];
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    return parse_registry(text);
  }

  // Rewrites the file in place. Replacing it with a renamed copy would leave processes waiting in
  // flock holding a lock on the old file.
  bool write_all(const std::vector<registration>& entries) {
    std::string text;
    for (const registration& r : entries) {
      text += r.name + '\t' + r.display_name + '\t' + std::to_string(r.service_type) + '\t' +
              std::to_string(r.start_type) + '\t' + std::to_string(r.error_control) + '\t' +
              r.command_line + '\n';
    }
    // read_all left the offset at the old end; without the seek the new text would follow a gap of
    // zero bytes.
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return false;
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from what was accepted.
    while (done < text.size()) {
      ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return fsync(fd_) == 0;
  }

 private:
  // Declared before fd_, so the mutex is taken before the file is opened.
  std::lock_guard<std::mutex> lock_;
  int fd_ = -1;
};

// The result points into the vector and is valid only until entries are added or removed.
registration* find_registration(std::vector<registration>& entries, const std::string& name) {
  for (registration& r : entries) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// A file that can't be opened counts as not registered. The lock ends on return, so callers that
// go on to change the file look the name up again under their own lock.
bool registered(const std::string& path, const char* name) {
  RegistryFile file(path, false);
  if (!file.is_open()) return false;
  std::vector<registration> entries = file.read_all();
  return find_registration(entries, name) != nullptr;
}

// Also finds tabs, since either would break the field layout of a registry line. Null passes, as a
// display name may be left out.
bool has_line_end(const char* text) { return text && strpbrk(text, "\t\n\r") != nullptr; }

bool is_service(const service_handle* handle) { return handle && !handle->manager; }

}  // namespace

uint32_t service_last_error() { return last_error; }

int service_dispatch(const service_table_entry* table) {
  if (!table || !table->name || !table->main) return fail(SERVICE_ERR_INVALID_PARAMETER);
  // The service must have been installed under this name in the registry file before it can be
  // run.
  if (!registered(registry_path(), table->name)) return fail(SERVICE_ERR_NOT_CONNECTED);

  // Stop signals wait for this thread: the service thread and every thread it starts
  // inherit the blocked mask.
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);

  // Reset before the thread starts, or flags left from an earlier dispatch could end the loop at
  // once.
  dispatched.name = table->name;
  dispatched.handler = nullptr;
  dispatched.running = false;
  dispatched.stopped = false;
  dispatched.main_returned = false;
  std::thread service;
  try {
    // The thread uses the caller's table by pointer; that holds because this function joins the
    // thread before it returns.
    service = std::thread([table] {
      char* args[] = {const_cast<char*>(table->name), nullptr};
      table->main(1, args);
      dispatched.main_returned = true;
    });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fail(SERVICE_ERR_NOT_CONNECTED);
  }

  const timespec poll_time{0, DISPATCH_POLL_NANOSECONDS};
  std::vector<uint32_t> controls = scripted_controls();
  size_t controls_sent = 0;
  bool stop_asked = false;
  for (;;) {
    if (dispatched.stopped) break;
    // Covers a main that gave up before registering a handler and so will never report stopped.
    // main_returned is read first: once it is true, a handler stored by main is sure to be
    // visible. With a handler registered, the loop waits for the stopped report even after main
    // has returned.
    if (dispatched.main_returned && !dispatched.handler) break;
    service_control_function handler = dispatched.handler;
    if (handler && dispatched.running) {
      // One control per pass, so stopped is checked between them and controls listed after a
      // successful stop are not delivered.
      if (controls_sent < controls.size()) {
        handler(controls[controls_sent++]);
        continue;
      }
      // A signal that came before running was reported, or while scripted controls remained, is
      // kept until here and then gives one STOP.
      if (stop_asked) {
        stop_asked = false;
        // Runs on the dispatcher's thread, so no further control is handled until the handler
        // returns.
        handler(SERVICE_CONTROL_STOP);
        continue;
      }
    }
    // Doubles as the loop's pause: after 20 ms without a signal it returns -1 and the flags are
    // looked at again.
    int signal = sigtimedwait(&stops, nullptr, &poll_time);
    if (signal == SIGINT || signal == SIGTERM) stop_asked = true;
  }
  // After the stopped report main may still be on its way out; the wait keeps the table and the
  // record valid for it.
  service.join();
  dispatched.name = nullptr;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 1;
}

// Succeeds only during a dispatch and for the dispatched name. The handle points to static storage
// and is not to be released.
service_status_handle* service_register_handler(const char* name, service_control_function handler) {
  if (!name || !handler || !dispatched.name || strcmp(name, dispatched.name) != 0) {
    fail(SERVICE_ERR_NOT_CONNECTED);
    return nullptr;
  }
  dispatched.handler = handler;
  return &dispatched.status_handle;
}

int service_report_status(service_status_handle* handle, const service_status_record* status) {
  if (handle != &dispatched.status_handle || !status) return fail(SERVICE_ERR_INVALID_HANDLE);
  // Read once: from the report of running on, the control handler's thread may
  // rewrite the caller's record.
  uint32_t state = status->current_state;
  bool failed = state == failing_state();
  trace_status(state, failed);
  // Returns before the flags change, so a failed report of running never opens the way for
  // controls.
  if (failed) return fail(SERVICE_ERR_INVALID_DATA);
  // Stays set through later states, so controls can still arrive while a stop is pending.
  if (state == SERVICE_STATE_RUNNING) dispatched.running = true;
  if (state == SERVICE_STATE_STOPPED) dispatched.stopped = true;
  return 1;
}

service_handle* service_manager_open() {
  std::string path = registry_path();
  // A file that doesn't exist yet is accepted, because service_create makes it.
  if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), R_OK | W_OK) != 0) {
    fail(SERVICE_ERR_ACCESS_DENIED);
    return nullptr;
  }
  return new service_handle{true, path, {}};
}

// The new handle copies path and name, so it may outlive the manager handle; release it with
// service_close_handle.
service_handle* service_open(service_handle* manager, const char* name) {
  if (!manager || !manager->manager || !name) {
    fail(SERVICE_ERR_INVALID_HANDLE);
    return nullptr;
  }
  if (!registered(manager->path, name)) {
    fail(SERVICE_ERR_NO_SUCH_SERVICE);
    return nullptr;
  }
  return new service_handle{false, manager->path, name};
}

service_handle* service_create(service_handle* manager, const char* name, const char* display_name,
                               uint32_t service_type, uint32_t start_type, uint32_t error_control,
                               const char* command_line) {
  if (!manager || !manager->manager) {
    fail(SERVICE_ERR_INVALID_HANDLE);
    return nullptr;
  }
  // The command line may hold tabs because it is the last field; in a name they would shift the
  // fields after it.
  if (!name || !*name || !command_line || has_line_end(name) || has_line_end(display_name) ||
      strpbrk(command_line, "\n\r")) {
    fail(SERVICE_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  RegistryFile file(manager->path, true);
  if (!file.is_open()) {
    fail(SERVICE_ERR_ACCESS_DENIED);
    return nullptr;
  }
  // The duplicate check and the write share one exclusive lock, so two processes can't both add
  // the name.
  std::vector<registration> entries = file.read_all();
  if (find_registration(entries, name)) {
    fail(SERVICE_ERR_EXISTS);
    return nullptr;
  }
  entries.push_back({name, display_name ? display_name : name, service_type, start_type,
                     error_control, command_line});
  if (!file.write_all(entries)) {
    fail(SERVICE_ERR_ACCESS_DENIED);
    return nullptr;
  }
  return new service_handle{false, manager->path, name};
}

// SERVICE_UNCHANGED and null texts keep the stored values. The name can't be changed, as it is the
// key for the lookup.
int service_change_config(service_handle* service, uint32_t service_type, uint32_t start_type,
                          uint32_t error_control, const char* command_line, const char* display_name) {
  if (!is_service(service)) return fail(SERVICE_ERR_INVALID_HANDLE);
  if (has_line_end(display_name) || (command_line && strpbrk(command_line, "\n\r"))) {
    return fail(SERVICE_ERR_INVALID_PARAMETER);
  }
  RegistryFile file(service->path, true);
  if (!file.is_open()) return fail(SERVICE_ERR_ACCESS_DENIED);
  std::vector<registration> entries = file.read_all();
  registration* r = find_registration(entries, service->name);
  if (!r) return fail(SERVICE_ERR_NO_SUCH_SERVICE);
  if (service_type != SERVICE_UNCHANGED) r->service_type = service_type;
  if (start_type != SERVICE_UNCHANGED) r->start_type = start_type;
  if (error_control != SERVICE_UNCHANGED) r->error_control = error_control;
  if (command_line) r->command_line = command_line;
  if (display_name) r->display_name = display_name;
  return file.write_all(entries) ? 1 : fail(SERVICE_ERR_ACCESS_DENIED);
}

int service_delete(service_handle* service) {
  if (!is_service(service)) return fail(SERVICE_ERR_INVALID_HANDLE);
  RegistryFile file(service->path, true);
  if (!file.is_open()) return fail(SERVICE_ERR_ACCESS_DENIED);
  std::vector<registration> entries = file.read_all();
  size_t before = entries.size();
  std::erase_if(entries, [&](const registration& r) { return r.name == service->name; });
  // Nothing was removed, so the file is left as it is. Either way the caller still has to close
  // the handle.
  if (entries.size() == before) return fail(SERVICE_ERR_NO_SUCH_SERVICE);
  return file.write_all(entries) ? 1 : fail(SERVICE_ERR_ACCESS_DENIED);
}

// Accepts null, which install_service passes when the service isn't registered yet and the command
// line is too long.
void service_close_handle(service_handle* handle) { delete handle; }

// Undoes the quoting of quote_command_argument: "a b" in quotes gives one word without them, and
// an empty pair of quotes gives an empty word. A quote left open runs to the end of the line.
std::vector<std::string> service_split_command_line(const char* line) {
  std::vector<std::string> words;
  const char* p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) return words;
    std::string word;
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      size_t backslashes = 0;
      while (p[backslashes] == '\\') backslashes++;
      // Backslashes count as escapes only before a quote: each pair gives one, and an odd one left
      // over makes the quote literal. Three before a quote give one backslash and a quote
      // character; two give one backslash, and the quote opens or closes quoting.
      if (p[backslashes] == '"') {
        word.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          word += '"';
        } else {
          quoted = !quoted;
        }
        p += backslashes + 1;
      } else if (backslashes) {
        // Not followed by a quote, so they are kept as they stand.
        word.append(backslashes, '\\');
        p += backslashes;
      } else {
        word += *p++;
      }
    }
    words.push_back(std::move(word));
  }
}

// Returns 0 with the buffer untouched and no error code set; a command line longer than size - 1
// is cut and still returns 1.
int service_command_line(const char* name, char* buffer, size_t size) {
  RegistryFile file(registry_path(), false);
  if (!file.is_open() || size == 0) return 0;
  std::vector<registration> entries = file.read_all();
  const registration* r = find_registration(entries, name);
  if (!r) return 0;
  snprintf(buffer, size, "%s", r->command_line.c_str());
  return 1;
}

size_t program_path(char* buffer, size_t size) {
  if (size == 0) return 0;
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminator and cuts silently, so a result that fills the whole buffer may be
  // incomplete and counts as failure.
  if (n <= 0 || size_t(n) >= path.size()) return 0;
  path.resize(size_t(n));
  snprintf(buffer, size, "%s", path.c_str());
  // The length after any cut, at most size - 1, not the full length of the path.
  return strlen(buffer);
}

// Sockets need no process-wide setup on this platform, so this step can't fail.
int socket_layer_startup() { return 0; }

int socket_layer_cleanup() { return 0; }
