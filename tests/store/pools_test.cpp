// Key-buffer size classes, reuse of pooled records and double releases.
#include <cstring>

#include "store/store_internal.h"
#include "store_fixture.h"

namespace {

TEST_F(StoreTest, KeyBufferClasses) {
  struct Case {
    int32_t request, capacity;
  };
  // Each capacity here exceeds its request by at least one byte: 127 still fits the 128 class,
  // while 128 moves up to 256.
  const Case cases[] = {{0, 128}, {127, 128}, {128, 256}, {16383, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    key_buffer_holder b(key_buffer_get(c.request));
    ASSERT_NE(b.buffer, nullptr);
    EXPECT_EQ(b.buffer->capacity, c.capacity);
  }
  // By the same rule 16384 would need a larger class than 16384, and gets nullptr instead.
  EXPECT_EQ(key_buffer_get(16384), nullptr);
  EXPECT_EQ(key_buffer_get(-1), nullptr);
}

TEST_F(StoreTest, ReleasedKeyBufferComesBackZeroedAndOnce) {
  key_buffer* b = key_buffer_get(10);
  ASSERT_NE(b, nullptr);
  // Dirties the whole capacity, not just the 10 bytes requested, so the loop below catches any
  // byte left uncleared.
  memset(b->data, 'x', size_t(b->capacity));
  key_buffer_release(b);
  key_buffer_release(b);  // logged, and not pooled twice
  // Requests of 10 and 100 share the 128-byte class, so this one can get the released buffer back.
  key_buffer* again = key_buffer_get(100);
  EXPECT_EQ(again, b);
  for (int32_t i = 0; i < again->capacity; i++) ASSERT_EQ(again->data[i], 0) << i;
  // Taken while again still holds b: a second pool entry from the double release would show up
  // here as b.
  key_buffer* other = key_buffer_get(100);
  EXPECT_NE(other, b);
  key_buffer_release(again);
  key_buffer_release(other);
}

TEST_F(StoreTest, CursorStatesComeBackCleared) {
  index_cursor* c = cursor_state_alloc();
  ASSERT_NE(c, nullptr);
  c->count = 9;
  c->started = 1;
  memset(c->buf_a.bytes, 'y', c->buf_a.capacity);
  cursor_state_release(c);
  index_cursor* again = cursor_state_alloc();
  EXPECT_EQ(again, c);
  EXPECT_EQ(again->count, 0);
  EXPECT_EQ(again->started, 0u);
  for (uint32_t i = 0; i < again->buf_a.capacity; i++) ASSERT_EQ(again->buf_a.bytes[i], 0) << i;
  cursor_state_release(again);
}

TEST_F(StoreTest, ClosedResultSetsAreReused) {
  ASSERT_EQ(assert_triple("db", "s", "p", text_term("o"), TERM_RESOURCE), 0);
  result_set* first = nullptr;
  ASSERT_EQ(get_targets("db", "s", "p", &first), 0);
  ASSERT_EQ(result_next(first), 0);
  EXPECT_EQ(result_close(first), 0);
  result_set* second = nullptr;
  // A different kind of look-up on the reused record: draining it must give the source s, with
  // nothing left from the earlier walk over targets.
  ASSERT_EQ(get_arc_sources("db", "p", &second), 0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(drain(second), (Strings{"1:s"}));
}

}  // namespace
