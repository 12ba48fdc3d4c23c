// The store's pools: key buffers by size class, cursor states and result sets, each a
// free list under its own mutex with a few records kept per thread in front of it.
// Pooled records are freed only at shut-down.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/config.h"
#include "runtime/strings.h"
#include "store/store_internal.h"

namespace {

std::mutex key_buffer_mutex;
key_buffer* key_buffer_lists[KEY_BUFFER_CLASSES];

std::mutex cursor_state_mutex;
index_cursor* cursor_state_pool;

std::mutex result_set_mutex;
result_set* result_set_pool;

void free_cursor_buffer(cursor_buffer* b) {
  free_memory(b->bytes);
  b->bytes = nullptr;
  b->capacity = 0;
}

void free_cursor_state(index_cursor* state) {
  free_cursor_buffer(&state->buf_a);
  free_cursor_buffer(&state->buf_b);
  free_cursor_buffer(&state->remainder);
  free_cursor_buffer(&state->bulk);
  free_memory(state);
}

void free_key_buffer(key_buffer* buffer) {
  free_memory(buffer->data);
  free_memory(buffer);
}

// Counts shut-downs of the pools: records a thread kept from an earlier run are not
// the pools' any more, and are freed by that thread.
std::atomic<uint64_t> pool_run{0};

// A push names the run its record belongs to, and is compared under the list's mutex:
// a record that comes back after its pools were freed is freed, not pooled.
void push_key_buffer(key_buffer* buffer, uint64_t run) {
  std::lock_guard<std::mutex> lock(key_buffer_mutex);
  if (run != pool_run.load()) {
    free_key_buffer(buffer);
    return;
  }
  buffer->next = key_buffer_lists[buffer->size_class];
  key_buffer_lists[buffer->size_class] = buffer;
}

void push_cursor_state(index_cursor* state, uint64_t run) {
  std::lock_guard<std::mutex> lock(cursor_state_mutex);
  if (run != pool_run.load()) {
    free_cursor_state(state);
    return;
  }
  state->pool_next = cursor_state_pool;
  cursor_state_pool = state;
}

void push_result_set(result_set* record, uint64_t run) {
  std::lock_guard<std::mutex> lock(result_set_mutex);
  if (run != pool_run.load()) {
    free_memory(record);
    return;
  }
  record->pool_next = result_set_pool;
  result_set_pool = record;
}

// The front of the three pools on one thread: a few records of each kind, taken and
// given back without a lock. Released records go here first, and to the shared
// lists when it is full.
class thread_pools {
 public:
  thread_pools() = default;
  thread_pools(const thread_pools&) = delete;
  thread_pools& operator=(const thread_pools&) = delete;
  ~thread_pools() {
    if (run_ == pool_run.load())
      give_back();
    else
      discard();
  }

  key_buffer* take_buffer(int32_t size_class) {
    check_run();
    for (int i = buffer_count_ - 1; i >= 0; i--) {
      if (buffers_[i]->size_class != size_class) continue;
      key_buffer* b = buffers_[i];
      buffers_[i] = buffers_[--buffer_count_];
      return b;
    }
    return nullptr;
  }
  bool keep_buffer(key_buffer* b) { return keep(buffers_, &buffer_count_, b); }
  index_cursor* take_cursor() { return take(cursors_, &cursor_count_); }
  bool keep_cursor(index_cursor* c) { return keep(cursors_, &cursor_count_, c); }
  result_set* take_result() { return take(results_, &result_count_); }
  bool keep_result(result_set* r) { return keep(results_, &result_count_, r); }

  // Hands every kept record to the shared lists (the pools are about to be freed).
  void give_back() {
    while (buffer_count_ > 0) push_key_buffer(buffers_[--buffer_count_], run_);
    while (cursor_count_ > 0) push_cursor_state(cursors_[--cursor_count_], run_);
    while (result_count_ > 0) push_result_set(results_[--result_count_], run_);
  }
  // The run of the records this thread releases; valid after any take or keep.
  uint64_t run() const { return run_; }

 private:
  void check_run() {
    uint64_t run = pool_run.load();
    if (run_ == run) return;
    discard();
    run_ = run;
  }
  void discard() {
    while (buffer_count_ > 0) free_key_buffer(buffers_[--buffer_count_]);
    while (cursor_count_ > 0) free_cursor_state(cursors_[--cursor_count_]);
    while (result_count_ > 0) free_memory(results_[--result_count_]);
  }
  template <typename T, int N>
  T* take(T* (&items)[N], int* count) {
    check_run();
    return *count > 0 ? items[--*count] : nullptr;
  }
  template <typename T, int N>
  bool keep(T* (&items)[N], int* count, T* item) {
    check_run();
    if (*count == N) return false;
    items[(*count)++] = item;
    return true;
  }

  uint64_t run_ = 0;
  key_buffer* buffers_[8] = {};
  int buffer_count_ = 0;
  index_cursor* cursors_[4] = {};
  int cursor_count_ = 0;
  result_set* results_[4] = {};
  int result_count_ = 0;
};

thread_local thread_pools local_pools;

}  // namespace

void key_buffer_pool_init() {
  std::lock_guard<std::mutex> lock(key_buffer_mutex);
  for (key_buffer*& list : key_buffer_lists) list = nullptr;
}

key_buffer* key_buffer_get(int32_t n) {
  if (n < 0 || n >= KEY_BUFFER_CLASSES * 128) return nullptr;
  int32_t size_class = n / 128;
  key_buffer* buffer = local_pools.take_buffer(size_class);
  if (!buffer) {
    std::lock_guard<std::mutex> lock(key_buffer_mutex);
    buffer = key_buffer_lists[size_class];
    if (buffer) key_buffer_lists[size_class] = buffer->next;
  }
  if (buffer) {
    buffer->next = nullptr;
    memset(buffer->data, 0, size_t(buffer->capacity));
    buffer->released = 0;
    buffer->length = 0;
    return buffer;
  }
  buffer = static_cast<key_buffer*>(zalloc(sizeof(key_buffer)));
  if (!buffer) return nullptr;
  buffer->size_class = size_class;
  buffer->capacity = (size_class + 1) * 128;
  buffer->data = static_cast<char*>(zalloc(size_t(buffer->capacity)));
  if (!buffer->data) {
    free_memory(buffer);
    return nullptr;
  }
  return buffer;
}

void key_buffer_release(key_buffer* buffer) {
  if (buffer->released) {
    log_output(LOG_ERROR, "Warning! Multiple Index Frees!\n");
    return;
  }
  buffer->released = 1;
  if (!local_pools.keep_buffer(buffer)) push_key_buffer(buffer, local_pools.run());
}

void key_buffer_pool_free() {
  // The calling thread's records join the lists to be freed; other threads' kept
  // records are theirs to free from now on.
  local_pools.give_back();
  pool_run++;
  {
    std::lock_guard<std::mutex> lock(key_buffer_mutex);
    for (key_buffer*& list : key_buffer_lists) {
      while (list) {
        key_buffer* next = list->next;
        free_key_buffer(list);
        list = next;
      }
    }
  }
  std::lock_guard<std::mutex> lock(result_set_mutex);
  while (result_set_pool) {
    result_set* next = result_set_pool->pool_next;
    free_memory(result_set_pool);
    result_set_pool = next;
  }
}

index_cursor* cursor_state_alloc() {
  index_cursor* state = local_pools.take_cursor();
  if (!state) {
    std::lock_guard<std::mutex> lock(cursor_state_mutex);
    state = cursor_state_pool;
    if (state) cursor_state_pool = state->pool_next;
  }
  if (!state) {
    state = static_cast<index_cursor*>(zalloc(sizeof(index_cursor)));
    if (!state) return nullptr;
  }
  // Keep the buffers a walk grew; everything else starts at zero.
  cursor_buffer a = state->buf_a, b = state->buf_b, rem = state->remainder, bulk = state->bulk;
  memset(state, 0, sizeof(*state));
  state->buf_a = a;
  state->buf_b = b;
  state->remainder = rem;
  state->bulk = bulk;
  for (cursor_buffer* buf : {&state->buf_a, &state->buf_b}) {
    if (!buf->bytes) {
      buf->bytes = static_cast<char*>(zalloc(CURSOR_BUFFER_SIZE + 1));
      if (!buf->bytes) {
        free_cursor_state(state);
        return nullptr;
      }
      buf->capacity = CURSOR_BUFFER_SIZE + 1;
    } else {
      memset(buf->bytes, 0, buf->capacity);
    }
  }
  return state;
}

void cursor_state_release(index_cursor* state) {
  if (!local_pools.keep_cursor(state)) push_cursor_state(state, local_pools.run());
}

void cursor_state_pool_free() {
  std::lock_guard<std::mutex> lock(cursor_state_mutex);
  while (cursor_state_pool) {
    index_cursor* next = cursor_state_pool->pool_next;
    free_cursor_state(cursor_state_pool);
    cursor_state_pool = next;
  }
}

result_set* result_set_alloc() {
  if (result_set* record = local_pools.take_result()) return record;
  {
    std::lock_guard<std::mutex> lock(result_set_mutex);
    if (result_set* record = result_set_pool) {
      result_set_pool = record->pool_next;
      return record;
    }
  }
  return static_cast<result_set*>(zalloc(sizeof(result_set)));
}

void result_set_release(result_set* record) {
  if (!local_pools.keep_result(record)) push_result_set(record, local_pools.run());
}
