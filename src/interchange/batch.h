// What the interchange's writers share: the lock that keeps a load and an unload of
// one source log apart, and the end of one written batch.
#pragma once

#include <cstddef>

#include "store/store.h"

// Holds the lock of one source log of one database for a scope. A load holds it from
// the opening of its log to the end of its parse, an unload for its whole replay, so
// the two never interleave on one log; loads and unloads of other logs go on.
class source_log_lock {
 public:
  source_log_lock(const char* db_name, const char* number);
  source_log_lock(const source_log_lock&) = delete;
  source_log_lock& operator=(const source_log_lock&) = delete;
  ~source_log_lock();

  struct entry;

 private:
  entry* entry_;
};

// The store write of each batch of a load, an unload, an insert-from or a delete-from:
// update_batch, unless a test puts a failing one in its place.
using batch_write = int (*)(const char* db_name, batch_statement* items, size_t n, int op,
                            const char* source_id);
extern batch_write write_statements;

// Whether an import into a database that holds no statement takes the bulk build (true),
// or the logged path as every other import does: tests of the logged path turn it off.
extern bool bulk_builds;

// Statements written under one exclusive guard by the first batch of an import or an
// unload, whose later batches grow to the pace of the store: other commands on the
// database wait at most one batch.
inline constexpr int kBatchStatements = 4096;
// The most statements a batch grows to, and the time its guard should be held.
inline constexpr size_t kMostBatchStatements = size_t(1) << 16;
inline constexpr double kBatchSeconds = 0.25;

// The statements of the batch after one of n that held its guard for seconds: as many
// as fill kBatchSeconds at the same pace, at most twice as many as before, between
// kBatchStatements and kMostBatchStatements.
size_t next_batch_statements(size_t n, double seconds);

// Ends the exclusive hold of one written batch: commits its transaction and waits until
// it is durable (a batch of asserts is, by the prepares of its commit), or aborts it
// when a write failed. 0, or the failure: nothing of the batch is then stored.
int end_batch(database_guard guard);
