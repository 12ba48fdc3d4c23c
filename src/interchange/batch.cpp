// Source-log locks, made on first use and dropped with their last holder, and the
// end of a written batch.
#include "interchange/batch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct source_log_lock::entry {
  std::mutex mutex;
  int holders = 0;  // guarded by the table's mutex
  std::string key;
};

batch_write write_statements = update_batch;
bool bulk_builds = true;

namespace {

std::mutex table_mutex;
std::unordered_map<std::string, std::unique_ptr<source_log_lock::entry>> table;

}  // namespace

source_log_lock::source_log_lock(const char* db_name, const char* number) {
  std::string key = std::string(db_name) + '/' + number;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    std::unique_ptr<entry>& slot = table[key];
    if (!slot) {
      slot = std::make_unique<entry>();
      slot->key = key;
    }
    entry_ = slot.get();
    entry_->holders++;
  }
  entry_->mutex.lock();
}

source_log_lock::~source_log_lock() {
  entry_->mutex.unlock();
  std::lock_guard<std::mutex> lock(table_mutex);
  if (--entry_->holders == 0) {
    std::string key = entry_->key;  // the entry goes with its slot
    table.erase(key);
  }
}

int end_batch(database_guard guard) { return guard.release(); }

size_t next_batch_statements(size_t n, double seconds) {
  double fitting = seconds > 0 ? double(n) * kBatchSeconds / seconds : double(kMostBatchStatements);
  fitting = std::min(fitting, 2.0 * double(n));
  return std::clamp(size_t(fitting), size_t(kBatchStatements), kMostBatchStatements);
}
