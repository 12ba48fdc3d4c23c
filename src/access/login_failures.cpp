// Failed logins counted per client address, so that guessing passwords is slow however
// many connections the guesses come on.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "access/access.h"
#include "access/access_internal.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

steady_clock::time_point (*login_clock)() = steady_clock::now;

namespace {

// Failures from one address that cost nothing; every login from the address after them
// waits, the first wait doubling with each further failure up to the limit.
constexpr uint32_t LOGIN_FREE_FAILURES = 3;
constexpr milliseconds LOGIN_FIRST_WAIT{250};
constexpr milliseconds LOGIN_WAIT_LIMIT{4000};

// Addresses remembered at once; past them the one whose last failure is oldest goes.
constexpr size_t kTrackedAddresses = 1024;

struct failure_record {
  uint32_t ip;
  uint32_t failures;  // in a row, each within LOGIN_FAILURE_WINDOW of the one before
  steady_clock::time_point last;
  bool used;
};

std::mutex records_mutex;
failure_record records[kTrackedAddresses];

bool current(const failure_record& r, steady_clock::time_point now) {
  return r.used && now - r.last <= LOGIN_FAILURE_WINDOW;
}

failure_record* find_record(uint32_t ip) {
  for (failure_record& r : records)
    if (r.used && r.ip == ip) return &r;
  return nullptr;
}

}  // namespace

milliseconds login_wait(uint32_t ip) {
  steady_clock::time_point now = login_clock();
  std::lock_guard<std::mutex> lock(records_mutex);
  const failure_record* r = find_record(ip);
  if (!r || !current(*r, now) || r->failures < LOGIN_FREE_FAILURES) return milliseconds{0};
  uint32_t doublings = std::min(r->failures - LOGIN_FREE_FAILURES, uint32_t{16});
  return std::min(LOGIN_FIRST_WAIT * (int64_t{1} << doublings), LOGIN_WAIT_LIMIT);
}

void note_failed_login(uint32_t ip) {
  steady_clock::time_point now = login_clock();
  std::lock_guard<std::mutex> lock(records_mutex);
  failure_record* r = find_record(ip);
  if (!r) {
    r = &records[0];
    for (failure_record& candidate : records) {
      if (!current(candidate, now)) {
        r = &candidate;
        break;
      }
      if (candidate.last < r->last) r = &candidate;
    }
    *r = failure_record{ip, 0, now, true};
  }
  if (!current(*r, now)) r->failures = 0;
  if (r->failures < UINT32_MAX) r->failures++;
  r->last = now;
}

void forget_failed_logins() {
  std::lock_guard<std::mutex> lock(records_mutex);
  for (failure_record& r : records) r.used = false;
}
