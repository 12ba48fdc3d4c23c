// Index cursors: exact walks over one key's items, prefix walks over distinct key
// remainders, and the full scan of the forward index.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/config.h"
#include "runtime/strings.h"
#include "store/store_internal.h"

namespace {

// Makes b hold at least `needed` bytes plus a terminator; false when memory ran out.
bool grow(cursor_buffer* b, uint32_t needed) {
  if (needed + 1 <= b->capacity) return true;
  char* bytes = static_cast<char*>(realloc(b->bytes, size_t(needed) + 1));
  if (!bytes) return false;
  b->bytes = bytes;
  b->capacity = needed + 1;
  return true;
}

void offer(DBT* d, cursor_buffer* b) {
  d->data = b->bytes;
  d->ulen = b->capacity - 1;
  d->flags = DB_DBT_USERMEM;
}

// The signed decimal integer in [p, end), read only within that range.
int32_t parse_integer(const char* p, const char* end) {
  bool negative = p < end && *p == '-';
  if (negative) p++;
  int64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9' && v <= INT64_C(0x100000000)) v = v * 10 + (*p++ - '0');
  return int32_t(uint32_t(negative ? -v : v));
}

// Reads a value record "kind\tsource\ntext" of `size` bytes into the cursor's value.
void parse_item(index_cursor* c, char* bytes, uint32_t size) {
  const char* end = bytes + size;
  bytes[size] = '\0';
  int32_t kind = 0;
  const char* p = bytes;
  while (p < end && *p >= '0' && *p <= '9') kind = kind * 10 + (*p++ - '0');
  c->value_type = kind;
  c->count++;
  const char* lf = size > 2 ? find_byte(bytes + 2, '\n', size - 2) : nullptr;
  const char* text = lf ? lf + 1 : end;
  if (kind == TERM_RESOURCE || kind == TERM_LITERAL) {
    c->value_text = text;
    c->value_len = int32_t(end - text);
  } else if (kind == TERM_INTEGER) {
    c->value_text = nullptr;
    c->value_int = parse_integer(text, end);
    c->value_len = 4;
  }
}

// One fetch; an item too big for the buffers grows them and is fetched again (the
// library leaves the cursor where it was).
int fetch(index_cursor* c, uint32_t flag) {
  for (;;) {
    if (c->kind == CURSOR_PREFIX && flag == DB_SET_RANGE) {
      memcpy(c->buf_a.bytes, c->prefix, size_t(c->prefix_len));
      c->key.size = uint32_t(c->prefix_len);
    }
    int rc = step_cursor(c->dbc, &c->key, &c->data, flag);
    if (rc != DB_BUFFER_SMALL) return rc;
    bool grown = true;
    if ((c->key.flags & DB_DBT_USERMEM) && c->key.size > c->key.ulen) {
      grown = grow(&c->buf_a, c->key.size);
      offer(&c->key, &c->buf_a);
    }
    cursor_buffer* data_buf = c->kind == CURSOR_SCAN ? &c->buf_b : &c->buf_a;
    if (grown && (c->data.flags & DB_DBT_USERMEM) && c->data.size > c->data.ulen) {
      grown = grow(data_buf, c->data.size);
      offer(&c->data, data_buf);
    }
    if (!grown) return ENOMEM;
  }
}

// Bytes a bulk fetch of an exact walk starts with; the library wants a multiple of
// 1 KiB, at least a page.
constexpr uint32_t BULK_BYTES = 16u << 10;

// The next item of an exact walk on a reader handle. The key's first item is fetched
// alone (started 1), and then the key's count of items says whether there are more
// (started 2): most keys have one or two, and a count costs less than the call that
// would find the end; a bulk fetch of the first item costs more than either when one
// walk's key is far from the last one's. Further items come in batches, one library
// call for all the items of the key that fit. A reader handle sees no write while the
// walk is open, so neither the count nor a batch can go stale. 0 with the item in
// buf_a, DB_NOTFOUND at the end, or the library's code.
int next_bulk_item(index_cursor* c) {
  if (!c->started) {
    c->started = 1;
    int rc = fetch(c, DB_SET);
    c->bulk_end = rc == DB_NOTFOUND;
    return rc;
  }
  if (c->started == 1 && !c->bulk_end) {
    c->started = 2;
    db_recno_t items = 0;
    if (int rc = c->dbc->count(c->dbc, &items, 0)) return rc;
    if (items <= 1) c->bulk_end = true;
  }
  for (;;) {
    if (c->bulk_next) {
      void* item = nullptr;
      uint32_t size = 0;
      DB_MULTIPLE_NEXT(c->bulk_next, &c->bulk_items, item, size);
      if (item) {
        if (!grow(&c->buf_a, size)) return ENOMEM;
        memcpy(c->buf_a.bytes, item, size);
        c->data.size = size;
        return 0;
      }
    }
    if (c->bulk_end) return DB_NOTFOUND;
    if (!c->bulk.bytes && !grow(&c->bulk, BULK_BYTES)) return ENOMEM;
    uint32_t flag = DB_NEXT_DUP | DB_MULTIPLE;
    int rc;
    for (;;) {
      c->bulk_items.data = c->bulk.bytes;
      c->bulk_items.ulen = (c->bulk.capacity - 1) & ~1023u;
      c->bulk_items.flags = DB_DBT_USERMEM;
      rc = step_cursor(c->dbc, &c->key, &c->bulk_items, flag);
      if (rc != DB_BUFFER_SMALL) break;
      if (!grow(&c->bulk, (c->bulk_items.size + 1023) & ~1023u)) return ENOMEM;
    }
    if (rc != 0) return rc;
    DB_MULTIPLE_INIT(c->bulk_next, &c->bulk_items);
    if (!c->bulk_next) c->bulk_end = true;
  }
}

// Gives the next distinct remainder of a key after the prefix. The duplicates of a key
// share its remainder, so the walk steps from key to key (DB_NEXT_NODUP); only the
// letter case of the prefix part can make two keys share a remainder, and those are
// passed over when they follow each other.
int step_prefix(index_cursor* c, int rc) {
  for (;;) {
    if (rc == DB_NOTFOUND) return RESULT_END;
    if (rc != 0) return rc;
    char* key = c->buf_a.bytes;
    key[c->key.size] = '\0';
    if (c->key.size < uint32_t(c->prefix_len) || !starts_with_nocase(key, c->prefix))
      return RESULT_END;
    const char* rest = key + c->prefix_len;
    uint32_t rest_len = c->key.size - uint32_t(c->prefix_len);
    if (c->value_text && uint32_t(c->value_len) == rest_len &&
        memcmp(c->value_text, rest, rest_len) == 0) {
      rc = fetch(c, DB_NEXT_NODUP);
      continue;
    }
    if (!grow(&c->remainder, rest_len)) return ENOMEM;
    memcpy(c->remainder.bytes, rest, rest_len);
    c->remainder.bytes[rest_len] = '\0';
    c->value_text = c->remainder.bytes;
    c->value_len = int32_t(rest_len);
    c->value_type = TERM_RESOURCE;
    c->count++;
    return 0;
  }
}

// The source id of a forward value "kind\tsource\ntext", and the text; false for a
// value of another shape.
bool split_value(std::string_view value, std::string_view* source, std::string_view* text) {
  size_t tab = value.find('\t');
  size_t lf = value.find('\n');
  if (tab == std::string_view::npos || lf == std::string_view::npos || lf < tab) return false;
  *source = value.substr(tab + 1, lf - tab - 1);
  *text = value.substr(lf + 1);
  return true;
}

// The item that lists subject in the reverse and the arc index: '1' '\t' source id
// '\n' subject.
std::string subject_item(std::string_view source, std::string_view subject) {
  std::string item;
  item.append("1\t").append(source).append(1, '\n').append(subject);
  return item;
}

// A DBT over all of bytes, which the library may also fill up to their length.
DBT user_memory(std::string& bytes) {
  DBT d;
  memset(&d, 0, sizeof d);
  d.data = bytes.data();
  d.size = d.ulen = uint32_t(bytes.size());
  d.flags = DB_DBT_USERMEM;
  return d;
}

// Whether the reverse index holds the item of the statement (subject, arc, target)
// whose forward value is `value`: the key target '|' arc, the item '1' '\t' source id
// '\n' subject. 1, 0, or a negative code.
int reverse_item_exists(index_cursor* c, std::string_view subject, std::string_view arc,
                        std::string_view value) {
  std::string_view source, target;
  if (!split_value(value, &source, &target)) return 0;
  if (!c->reverse.db) {
    c->reverse = borrow_handle(c->owner, RINDEX);
    if (!c->reverse.db) return ERR_FAILED;
  }
  std::string key_bytes, item_bytes = subject_item(source, subject);
  key_bytes.append(target).append(1, '|').append(arc);
  if (c->reverse.txn) {
    if (int rc = settle_before_walk(c->owner, RINDEX, key_bytes, false)) return rc;
  }
  // A handle shared between threads takes only descriptors that say whose memory
  // they are, the key's too.
  DBT key = user_memory(key_bytes), item = user_memory(item_bytes);
  DB* reverse = c->reverse.db;
  int rc = reverse->get(reverse, c->reverse.txn, &key, &item, DB_GET_BOTH);
  if (rc == 0) return 1;
  if (rc == DB_NOTFOUND) return 0;
  log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
  return store_code(rc);
}

// Whether the arc index lists subject under arc: its key is the arc, its item '1'
// '\t' source id '\n' subject, made under the source id of the statement that first
// gave the subject that arc. The source id of the forward value `value` is tried
// first, then every item of the arc. 1, 0, or a negative code.
int arc_lists_subject(index_cursor* c, std::string_view subject, std::string_view arc,
                      std::string_view value) {
  std::string_view source, target;
  if (!split_value(value, &source, &target)) return 0;
  std::string key_bytes(arc), item_bytes = subject_item(source, subject);
  if (int rc = settle_before_walk(c->owner, ARCINDEX, key_bytes, false)) return rc;
  lent_handle arcs = borrow_handle(c->owner, ARCINDEX);
  if (!arcs.db) return ERR_FAILED;
  DBT key = user_memory(key_bytes), item = user_memory(item_bytes);
  int rc = arcs.db->get(arcs.db, arcs.txn, &key, &item, DB_GET_BOTH);
  int listed = rc == 0 ? 1 : 0;
  DBC* walk = nullptr;
  if (rc == DB_NOTFOUND) rc = arcs.db->cursor(arcs.db, arcs.txn, &walk, 0);
  if (walk) {
    std::string found(4096, '\0');
    uint32_t flag = DB_SET;
    for (;;) {
      item.data = found.data();
      item.ulen = uint32_t(found.size());
      rc = step_cursor(walk, &key, &item, flag);
      if (rc == DB_BUFFER_SMALL) {
        found.resize(item.size);
        continue;
      }
      if (rc != 0) break;
      std::string_view text(found.data(), item.size);
      size_t item_lf = text.find('\n');
      if (item_lf != std::string_view::npos && text.substr(item_lf + 1) == subject) {
        listed = 1;
        break;
      }
      flag = DB_NEXT_DUP;
    }
    if (int closed = walk->c_close(walk); closed != 0 && (rc == 0 || rc == DB_NOTFOUND)) rc = closed;
  }
  return_handle(c->owner, ARCINDEX, arcs);
  if (rc == 0 || rc == DB_NOTFOUND) return listed;
  log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
  return store_code(rc);
}

// Splits a forward key into subject and arc. A key is subject '|' arc, and either may
// hold '|' itself. Of several '|', the first whose split the reverse index confirms
// for this item and the arc index confirms for the key wins; else the first that the
// reverse index confirms; else the first '|'. The reverse index alone cannot tell: its
// keys, target '|' arc, are as ambiguous, so another statement's item there can match
// a wrong split. The arc index alone cannot either: (a, b|p) and (a|b, p) share one
// forward key, only the reverse index tells whose item this is, and the arc index
// lists only the subject of the statement that made the key.
int split_scan_key(index_cursor* c, char* key, uint32_t size, std::string_view value) {
  char* first = static_cast<char*>(memchr(key, '|', size));
  char* bar = first;
  if (first && memchr(first + 1, '|', size_t(key + size - first - 1))) {
    char* confirmed = nullptr;  // the first split the reverse index confirms
    for (char* p = first; p; p = static_cast<char*>(memchr(p + 1, '|', size_t(key + size - p - 1)))) {
      std::string_view subject(key, size_t(p - key));
      std::string_view arc(p + 1, size_t(key + size - p - 1));
      int rc = reverse_item_exists(c, subject, arc, value);
      if (rc == 1) {
        if (!confirmed) confirmed = p;
        rc = arc_lists_subject(c, subject, arc, value);
        if (rc == 1) {
          confirmed = p;
          break;
        }
      }
      if (rc < 0) return rc;
    }
    if (confirmed) bar = confirmed;
  }
  c->key_left = key;
  if (bar) {
    *bar = '\0';
    c->key_right = bar + 1;
  } else {
    c->key_right = key + size;  // no arc: an empty text
  }
  return 0;
}

int step_with_library(DBC* cursor, DBT* key, DBT* data, uint32_t flags) {
  return cursor->c_get(cursor, key, data, flags);
}

}  // namespace

int (*step_cursor)(DBC* cursor, DBT* key, DBT* data, uint32_t flags) = step_with_library;

namespace {

thread_local index_cursor* guarded_head;

void list_guarded(index_cursor* c) {
  c->guarded = true;
  c->walk_prev = nullptr;
  c->walk_next = guarded_head;
  if (guarded_head) guarded_head->walk_prev = c;
  guarded_head = c;
}

void unlist_guarded(index_cursor* c) {
  if (!c->guarded) return;
  if (c->walk_prev)
    c->walk_prev->walk_next = c->walk_next;
  else
    guarded_head = c->walk_next;
  if (c->walk_next) c->walk_next->walk_prev = c->walk_prev;
  c->guarded = false;
  c->walk_prev = c->walk_next = nullptr;
}

// Borrows a handle of the cursor's file and opens a library cursor on it. 0, or
// ERR_FAILED with nothing held.
int attach(index_cursor* c) {
  lent_handle lent = borrow_handle(c->owner, c->file);
  DB* handle = lent.db;
  if (!handle) return ERR_FAILED;
  int rc = handle->cursor(handle, lent.txn, &c->dbc, 0);
  if (rc != 0) {
    log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
    c->dbc = nullptr;
    return_handle(c->owner, c->file, lent);
    return store_code(rc);
  }
  c->db = handle;
  c->handle = lent;
  if (lent.txn) list_guarded(c);
  return 0;
}

void detach(index_cursor* c) {
  unlist_guarded(c);
  if (c->dbc) c->dbc->c_close(c->dbc);
  c->dbc = nullptr;
  if (c->handle.db) return_handle(c->owner, c->file, c->handle);
  c->handle = lent_handle{};
  c->db = nullptr;
  if (c->reverse.db) return_handle(c->owner, RINDEX, c->reverse);
  c->reverse = lent_handle{};
}

// Sets the walk's key and descriptors for its kind, before its first step. false when
// memory ran out.
bool aim(index_cursor* c, const char* key_text, int32_t key_len) {
  c->started = 0;
  c->count = 0;
  c->value_text = nullptr;
  c->value_int = 0;
  c->value_len = 0;
  c->value_type = 0;
  c->key_left = c->key_right = nullptr;
  c->bulk_next = nullptr;
  c->bulk_end = false;
  c->standing = false;
  c->ended = false;
  switch (c->kind) {
    case CURSOR_EXACT:
      c->key.data = const_cast<char*>(key_text);
      c->key.size = uint32_t(key_len);
      offer(&c->data, &c->buf_a);
      break;
    case CURSOR_PREFIX:
      c->prefix = key_text;
      c->prefix_len = key_len;
      if (!grow(&c->buf_a, uint32_t(key_len))) return false;
      offer(&c->key, &c->buf_a);
      // Only the keys matter; the data is left in the library's memory, and none
      // of it is read.
      c->data.flags = DB_DBT_PARTIAL;
      break;
    case CURSOR_SCAN:
      offer(&c->key, &c->buf_a);
      offer(&c->data, &c->buf_b);
      break;
  }
  return true;
}

// A walk in the guard's transaction reads its key only once the removals put off
// under it are made.
int settle_for(index_cursor* c) {
  if (!c->guarded || c->file == FINDEX) return 0;
  if (c->kind == CURSOR_PREFIX) return settle_before_walk(c->owner, c->file, {}, true);
  return settle_before_walk(c->owner, c->file,
                            std::string_view(static_cast<const char*>(c->key.data), c->key.size),
                            false);
}

// One step of a walk: index_cursor_next without the bookkeeping of guarded walks.
int step(index_cursor* c) {
  // A walk ends when the storage fails: its restart waits for every walk.
  if (!storage_serving()) return ERR_FAILED;
  if (c->kind == CURSOR_EXACT && c->handle.reader) {
    int rc = next_bulk_item(c);
    if (rc == DB_NOTFOUND) return RESULT_END;
    if (rc != 0) {
      log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
      return store_code(rc);
    }
    parse_item(c, c->buf_a.bytes, c->data.size);
    return 0;
  }
  uint32_t flag;
  if (!c->started)
    flag = c->kind == CURSOR_EXACT ? DB_SET : c->kind == CURSOR_PREFIX ? DB_SET_RANGE : DB_FIRST;
  else
    flag = c->kind == CURSOR_EXACT ? DB_NEXT_DUP : c->kind == CURSOR_PREFIX ? DB_NEXT_NODUP : DB_NEXT;
  int rc = fetch(c, flag);
  c->started = 1;
  if (rc == DB_NOTFOUND) return RESULT_END;
  if (rc != 0) {
    log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
    return store_code(rc);
  }
  switch (c->kind) {
    case CURSOR_EXACT:
      parse_item(c, c->buf_a.bytes, c->data.size);
      return 0;
    case CURSOR_SCAN: {
      char* key = c->buf_a.bytes;
      key[c->key.size] = '\0';
      rc = split_scan_key(c, key, c->key.size, std::string_view(c->buf_b.bytes, c->data.size));
      if (rc != 0) return rc;
      parse_item(c, c->buf_b.bytes, c->data.size);
      return 0;
    }
    case CURSOR_PREFIX: {
      rc = step_prefix(c, 0);
      if (rc != 0 && rc != RESULT_END) {
        log_output(LOG_ERROR, "Problem with query %s\n", db_strerror(rc));
        return store_code(rc);
      }
      return rc;
    }
  }
  return RESULT_END;
}

}  // namespace

index_cursor* guarded_walks() { return guarded_head; }

int index_cursor_open(database_handle* db, index_file which, const char* key_text, int32_t key_len,
                      index_cursor** out, cursor_kind kind) {
  index_cursor* c = cursor_state_alloc();
  if (!c) return ERR_FAILED;
  c->owner = db;
  c->file = which;
  c->kind = kind;
  if (attach(c) != 0) {
    cursor_state_release(c);
    return ERR_FAILED;
  }
  if (!aim(c, key_text, key_len) || settle_for(c) != 0) {
    index_cursor_close(c);
    return ERR_FAILED;
  }
  *out = c;
  return 0;
}

int index_cursor_reopen(index_cursor* c, const char* key_text, int32_t key_len) {
  if (!c->dbc || !borrow_still_current(c->owner, c->file, c->handle)) {
    detach(c);
    if (attach(c) != 0) return ERR_FAILED;
  }
  return aim(c, key_text, key_len) && settle_for(c) == 0 ? 0 : ERR_FAILED;
}

int index_cursor_next(index_cursor* c) {
  int rc = step(c);
  c->standing = rc == 0 && c->kind != CURSOR_PREFIX;
  c->ended = rc != 0;
  return rc;
}

int index_cursor_close(index_cursor* c) {
  detach(c);
  cursor_state_release(c);
  return 0;
}
