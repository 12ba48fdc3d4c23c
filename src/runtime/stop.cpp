// The process's stop flag.
#include "runtime/stop.h"

#include <atomic>

namespace {

// Release stores pair with acquire loads, so a reader seeing true also sees what the setter wrote
// before.
std::atomic<bool> stopping{false};

}  // namespace

void request_stop() { stopping.store(true, std::memory_order_release); }

bool stop_requested() { return stopping.load(std::memory_order_acquire); }

void clear_stop_request() { stopping.store(false, std::memory_order_release); }
