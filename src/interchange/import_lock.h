// The lock that runs imports and unloads one at a time (inside the interchange only).
#pragma once

#include <mutex>

// Taken before any database guard, for the whole import or unload: the Raptor world
// is not thread-safe, and a load and an unload of one URL must not interleave.
std::mutex& import_mutex();
