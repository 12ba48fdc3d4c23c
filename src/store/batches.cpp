// Two-phase commits of the batches written side by side, and their settling by recovery.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/config.h"
#include "store/store_internal.h"

namespace {

// ---- Commits of a batch written side by side ----

// A batch's writers each write one index file in a transaction of their own. Their
// commit is two-phase, so that a crash between the commits cannot leave a statement
// in one file and not in the others: every writing transaction is prepared (which
// makes it durable, yet undecided) before any commits, and the one prepared last
// always wrote. Recovery then finds a batch's prepared transactions and commits them
// when the last one is among them, or else aborts them: its absence means either
// that it never got prepared, so nothing committed, or that it committed, so every
// transaction before it did too and none is left.
constexpr char kBatchGidMark[] = "velmo-batch";
std::atomic<uint64_t> next_batch_id{0};

struct batch_gid {
  uint64_t batch;
  uint8_t member;
  uint8_t members;
};

void make_gid(const batch_gid& id, uint8_t out[DB_GID_SIZE]) {
  memset(out, 0, DB_GID_SIZE);
  memcpy(out, kBatchGidMark, sizeof kBatchGidMark);
  memcpy(out + sizeof kBatchGidMark, &id, sizeof id);
}

bool read_gid(const uint8_t gid[DB_GID_SIZE], batch_gid* id) {
  if (memcmp(gid, kBatchGidMark, sizeof kBatchGidMark) != 0) return false;
  memcpy(id, gid + sizeof kBatchGidMark, sizeof *id);
  return id->member < id->members;
}

void no_step(int) {}

int prepare_with_library(DB_TXN* txn, uint8_t gid[DB_GID_SIZE]) { return txn->prepare(txn, gid); }

// The batches that the recoveries of restarts committed, until their guards have read
// it; and the undecided batches that the next restart's recovery aborts, whose guards
// could not wait for it. Batch numbers start again in each process, so a start's
// recovery records none.
std::mutex settled_mutex;
std::vector<uint64_t> settled_batches;
std::vector<uint64_t> refused_batches;

// Prepares the transactions in order, then commits them in the same order without
// waiting for the disk. The last one must have written. 0, or the first failure: a
// failed prepare aborts every transaction, except the last one's, after which the
// storage restarts and its recovery decides the batch (undecided_batch names it for
// the guard's release). Once all are prepared, the batch is
// decided and durable, and its result is 0: a commit that fails then fails the
// storage, whose recovery commits what the library could not.
int commit_side_by_side(DB_TXN* const txns[], int n, const char* db_name) {
  uint64_t batch = next_batch_id.fetch_add(1) + 1;
  int step = 0;
  for (int k = 0; k < n; k++) {
    uint8_t gid[DB_GID_SIZE];
    make_gid(batch_gid{batch, uint8_t(k), uint8_t(n)}, gid);
    int rc = prepare_transaction(txns[k], gid);
    if (rc != 0) {
      log_output(LOG_ERROR, "Problems preparing the transaction of %s : %s\n", db_name,
                 db_strerror(rc));
      if (k + 1 == n) {
        // Whether the last prepare reached the log only recovery can tell: it decides.
        undecided_batch = batch;
        fail_storage("the last prepare of a batch failed");
        return ERR_FAILED;
      }
      for (int i = 0; i < n; i++) end_transaction(txns[i], ERR_FAILED, 0, db_name);
      return store_code(rc);
    }
    batch_commit_step(step++);
  }
  bool committed = true;
  for (int k = 0; k < n; k++) {
    committed &= end_transaction(txns[k], 0, DB_TXN_NOSYNC, db_name) == 0;
    batch_commit_step(step++);
  }
  if (!committed) fail_storage("a prepared batch could not commit");
  return 0;
}

}  // namespace

void (*batch_commit_step)(int step) = no_step;

int (*prepare_transaction)(DB_TXN* txn, uint8_t gid[DB_GID_SIZE]) = prepare_with_library;

thread_local uint64_t undecided_batch;

int settled_outcome(uint64_t batch) {
  wait_for_storage();
  std::lock_guard<std::mutex> lock(settled_mutex);
  auto found = std::find(settled_batches.begin(), settled_batches.end(), batch);
  if (found == settled_batches.end()) return ERR_FAILED;
  settled_batches.erase(found);
  return 0;
}

void refuse_batch(uint64_t batch) {
  std::lock_guard<std::mutex> lock(settled_mutex);
  refused_batches.push_back(batch);
}

void forget_settled_batches() {
  std::lock_guard<std::mutex> lock(settled_mutex);
  settled_batches.clear();
  refused_batches.clear();
}

int end_hold(const exclusive_hold& hold, const char* db_name, bool* durable) {
  int failure = hold.failure;
  bool side_by_side = hold.side_wrote[0] || hold.side_wrote[1];
  *durable = false;
  if (failure < 0 || !side_by_side) {
    // A failure aborts everything; without a side write the sides hold nothing.
    for (DB_TXN* side : hold.side) end_transaction(side, ERR_FAILED, 0, db_name);
    return end_transaction(hold.txn, failure, DB_TXN_NOSYNC, db_name);
  }
  // The reverse writer's goes last: every new statement gives it an item.
  DB_TXN* order[3] = {hold.txn};
  int n = 1;
  for (int i : {1, 0}) {
    if (hold.side_wrote[i])
      order[n++] = hold.side[i];
    else
      end_transaction(hold.side[i], ERR_FAILED, 0, db_name);
  }
  int rc = commit_side_by_side(order, n, db_name);
  *durable = rc == 0;
  return rc;
}

int resolve_prepared_batches(DB_ENV* environment, bool restarting) {
  struct found {
    batch_gid id;
    DB_TXN* txn;
  };
  std::vector<found> prepared;
  DB_PREPLIST list[64];
  uint32_t flags = DB_FIRST;
  for (;;) {
    long got = 0;
    int rc = environment->txn_recover(environment, list, 64, &got, flags);
    if (rc != 0) {
      log_output(LOG_ERROR, "Problems finding prepared transactions : %s\n", db_strerror(rc));
      return rc;
    }
    for (long i = 0; i < got; i++) {
      found f{batch_gid{0, 0, 0}, list[i].txn};
      if (!read_gid(list[i].gid, &f.id)) f.id = batch_gid{0, 1, 0};  // not a batch: aborted
      prepared.push_back(f);
    }
    if (got < 64) break;
    flags = DB_NEXT;
  }
  int first = 0, committed = 0;
  std::lock_guard<std::mutex> lock(settled_mutex);
  for (const found& f : prepared) {
    bool last_prepared = std::any_of(prepared.begin(), prepared.end(), [&](const found& g) {
      return g.id.members && g.id.batch == f.id.batch && g.id.member + 1 == g.id.members;
    });
    bool commit = last_prepared && !(restarting && std::find(refused_batches.begin(),
                                                             refused_batches.end(), f.id.batch) !=
                                                       refused_batches.end());
    int rc = commit ? f.txn->commit(f.txn, 0) : f.txn->abort(f.txn);
    if (rc != 0) {
      log_output(LOG_ERROR, "Problems settling a prepared transaction : %s\n", db_strerror(rc));
      if (first == 0) first = rc;
    }
    committed += commit;
    if (commit && restarting) settled_batches.push_back(f.id.batch);
  }
  refused_batches.clear();
  if (!prepared.empty())
    log_output(LOG_INFO, "Settled %d prepared transactions: %d committed\n", int(prepared.size()),
               committed);
  return first;
}

// ---- Batch transactions ----

batch_transactions::batch_transactions(database_handle* db) : db_(db) {
  exclusive_hold* hold = find_hold(db);
  if (!hold || !hold->txn) {
    error_ = hold && hold->failure ? hold->failure : ERR_FAILED;
    return;
  }
  error_ = hold->failure;
  txns_[FINDEX] = hold->txn;
  for (int i = 0; i < 2 && error_ == 0; i++) {
    if (!hold->side[i]) error_ = begin_transaction(&hold->side[i]);
    txns_[i + 1] = hold->side[i];
  }
  if (error_ != 0 && hold->failure == 0) hold->failure = error_;
  if (error_ == 0) note_batch_began();
}

batch_transactions::~batch_transactions() {
  if (error_ == 0) note_batch_ended();
}

int batch_transactions::finish(int rc, const bool wrote[3]) {
  exclusive_hold* hold = find_hold(db_);
  if (!hold) return rc < 0 ? rc : ERR_FAILED;
  hold->wrote |= wrote[FINDEX];
  hold->side_wrote[0] |= wrote[RINDEX];
  hold->side_wrote[1] |= wrote[ARCINDEX];
  if (rc < 0 && hold->failure == 0) hold->failure = rc;
  return rc;
}
