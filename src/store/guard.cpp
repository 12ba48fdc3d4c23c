// The reader-writer guard of a database, and the transactions of its writers.
#include <cstdint>
#include <utility>

#include "runtime/config.h"
#include "store/store_internal.h"

namespace {

// The exclusive holds of the calling thread: kept per thread, not in the guard, so that
// a guard can move; a thread holds few databases at once.
constexpr int MAX_HOLDS = 4;
thread_local exclusive_hold holds[MAX_HOLDS];
thread_local int hold_count;

}  // namespace

// ---- Transactions of exclusive guards ----

exclusive_hold* find_hold(const database_handle* db) {
  for (int i = hold_count; i-- > 0;)
    if (holds[i].db == db) return &holds[i];
  return nullptr;
}

int begin_transaction(DB_TXN** out, DB_TXN* parent) {
  *out = nullptr;
  DB_ENV* environment = store_environment();
  if (!environment) return ERR_FAILED;
  int rc = environment->txn_begin(environment, parent, out, 0);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems beginning a transaction : %s\n", db_strerror(rc));
    *out = nullptr;
    return store_code(rc);
  }
  return 0;
}

int end_transaction(DB_TXN* txn, int failure, uint32_t flags, const char* db_name) {
  if (!txn) return failure;
  if (failure < 0) {
    int rc = txn->abort(txn);
    if (rc != 0)
      log_output(LOG_ERROR, "Problems aborting the transaction of %s : %s\n", db_name,
                 db_strerror(rc));
    return failure;
  }
  // A commit that fails aborts the transaction itself, unless its record is in the log
  // already: only recovery can tell, so the storage restarts.
  int rc = txn->commit(txn, flags);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problems committing the transaction of %s : %s\n", db_name,
               db_strerror(rc));
    fail_storage("a commit failed");
    return store_code(rc);
  }
  return 0;
}

// ---- Statement transactions ----

bool holds_exclusive_guard(const database_handle* db) { return find_hold(db) != nullptr; }

statement_transaction::statement_transaction(database_handle* db) : db_(db) {
  if (exclusive_hold* hold = find_hold(db)) {
    hold->wrote = true;
    txn_ = hold->txn;
    error_ = hold->failure;
    if (!txn_ && error_ == 0) error_ = ERR_FAILED;
    return;
  }
  own_ = true;
  entered_ = enter_storage();
  error_ = entered_ ? begin_transaction(&txn_) : ERR_FAILED;
}

statement_transaction::~statement_transaction() {
  if (own_ && txn_) end_transaction(txn_, ERR_FAILED, 0, db_->name);
  if (entered_) leave_storage();
}

int statement_transaction::finish(int rc) {
  if (own_) {
    DB_TXN* txn = txn_;
    txn_ = nullptr;
    int ended = end_transaction(txn, rc < 0 ? rc : 0, 0, db_->name);
    return ended < 0 ? ended : rc;
  }
  if (rc < 0) {
    exclusive_hold* hold = find_hold(db_);
    if (hold && hold->failure == 0) hold->failure = rc;
  }
  return rc;
}

// ---- The reader-writer guard ----

writer_first_lock::writer_first_lock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

writer_first_lock::~writer_first_lock() { pthread_rwlock_destroy(&lock_); }

database_guard::database_guard(database_handle* db, mode m) : db_(db), mode_(m) {
  if (!db_) return;
  // A reader waits for a restart under way; a failed storage takes no write: what a
  // writer does under the guard fails at once. A lock held outside a use keeps its
  // thread from waiting for the restart, which may wait for a use that waits for it.
  entered_ = mode_ == SHARED ? enter_when_serving() : enter_storage();
  if (mode_ == SHARED)
    db_->lock.lock_shared();
  else
    db_->lock.lock();
  if (!entered_) count_lock_outside_use(1);
  if (mode_ == SHARED) return;
  if (hold_count == MAX_HOLDS) {
    log_output(LOG_ERROR, "Too many databases held by one thread: %s\n", db_->name);
    return;
  }
  exclusive_hold& hold = holds[hold_count++];
  hold = exclusive_hold{db_, nullptr, 0, false, {nullptr, nullptr}, {false, false}};
  hold.failure = entered_ ? begin_transaction(&hold.txn) : ERR_FAILED;
}

database_guard::database_guard(database_guard&& other) noexcept
    : db_(other.db_), mode_(other.mode_), entered_(other.entered_) {
  other.db_ = nullptr;
  other.entered_ = false;
}

int database_guard::release() {
  undecided_batch = 0;
  int rc = end();
  uint64_t batch = std::exchange(undecided_batch, 0);
  // A thread that cannot wait for the restart once its guard's use ends has its
  // recovery abort the batch; that restart cannot begin before the use ends.
  bool refused = batch && !may_wait_for_storage(1);
  if (refused) refuse_batch(batch);
  if (entered_) leave_storage();
  entered_ = false;
  if (batch) rc = refused ? ERR_FAILED : settled_outcome(batch);
  return rc;
}

int database_guard::end() {
  if (!db_) return 0;
  database_handle* db = db_;
  db_ = nullptr;
  if (!entered_) count_lock_outside_use(-1);
  if (mode_ == SHARED) {
    db->lock.unlock();
    return 0;
  }
  exclusive_hold* found = find_hold(db);
  if (!found) {
    db->lock.unlock();
    return ERR_FAILED;
  }
  exclusive_hold hold = *found;
  *found = holds[--hold_count];
  // The commit only enters the log's buffer; the log is written after the unlock, so
  // that the next writer's commit can share its flush.
  bool durable = false;
  int rc = end_hold(hold, db->name, &durable);
  // An abort puts the pages back as they were after the writes noted them, and a
  // flush may have come between.
  if (rc < 0 && hold.wrote) note_write(db);
  db->lock.unlock();
  if (rc == 0 && !durable && hold.wrote) rc = make_durable(db->name);
  return rc;
}

void database_guard::fail(int rc) {
  exclusive_hold* hold = db_ && mode_ == EXCLUSIVE ? find_hold(db_) : nullptr;
  if (hold && rc < 0 && hold->failure == 0) hold->failure = rc;
}

// A failure of an unreleased guard is logged where it happens; nobody is left to tell.
database_guard::~database_guard() { release(); }
