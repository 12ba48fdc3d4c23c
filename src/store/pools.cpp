// The store's pools: key buffers by size class, cursor states and result sets, each a
// free list under its own mutex. Pooled records are freed only at shut-down.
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

}  // namespace

void key_buffer_pool_init() {
  std::lock_guard<std::mutex> lock(key_buffer_mutex);
  for (key_buffer*& list : key_buffer_lists) list = nullptr;
}

key_buffer* key_buffer_get(int32_t n) {
  if (n < 0 || n >= KEY_BUFFER_CLASSES * 128) return nullptr;
  int32_t size_class = n / 128;
  key_buffer* buffer;
  {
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
  std::lock_guard<std::mutex> lock(key_buffer_mutex);
  buffer->released = 1;
  buffer->next = key_buffer_lists[buffer->size_class];
  key_buffer_lists[buffer->size_class] = buffer;
}

void key_buffer_pool_free() {
  for (key_buffer*& list : key_buffer_lists) {
    while (list) {
      key_buffer* next = list->next;
      free_memory(list->data);
      free_memory(list);
      list = next;
    }
  }
  while (result_set_pool) {
    result_set* next = result_set_pool->pool_next;
    free_memory(result_set_pool);
    result_set_pool = next;
  }
}

index_cursor* cursor_state_alloc() {
  index_cursor* state;
  {
    std::lock_guard<std::mutex> lock(cursor_state_mutex);
    state = cursor_state_pool;
    if (state) cursor_state_pool = state->pool_next;
  }
  if (!state) {
    state = static_cast<index_cursor*>(zalloc(sizeof(index_cursor)));
    if (!state) return nullptr;
  }
  // Keep the buffers a walk grew; everything else starts at zero.
  cursor_buffer a = state->buf_a, b = state->buf_b, rem = state->remainder;
  memset(state, 0, sizeof(*state));
  state->buf_a = a;
  state->buf_b = b;
  state->remainder = rem;
  for (cursor_buffer* buf : {&state->buf_a, &state->buf_b}) {
    if (!buf->bytes) {
      buf->bytes = static_cast<char*>(zalloc(CURSOR_BUFFER_SIZE + 1));
      if (!buf->bytes) {
        free_cursor_buffer(&state->buf_a);
        free_cursor_buffer(&state->buf_b);
        free_cursor_buffer(&state->remainder);
        free_memory(state);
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
  std::lock_guard<std::mutex> lock(cursor_state_mutex);
  state->pool_next = cursor_state_pool;
  cursor_state_pool = state;
}

void cursor_state_pool_free() {
  std::lock_guard<std::mutex> lock(cursor_state_mutex);
  while (cursor_state_pool) {
    index_cursor* next = cursor_state_pool->pool_next;
    free_cursor_buffer(&cursor_state_pool->buf_a);
    free_cursor_buffer(&cursor_state_pool->buf_b);
    free_cursor_buffer(&cursor_state_pool->remainder);
    free_memory(cursor_state_pool);
    cursor_state_pool = next;
  }
}

result_set* result_set_alloc() {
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
  std::lock_guard<std::mutex> lock(result_set_mutex);
  record->pool_next = result_set_pool;
  result_set_pool = record;
}
