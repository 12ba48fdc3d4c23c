// A string-keyed table with a fixed power-of-two bucket count and sorted buckets.
// It owns its nodes and key copies, never the values. No lock: owners serialize.
#pragma once

#include <cstdint>

struct hash_node {
  hash_node* next;
  char* key;    // the table's own copy
  void* value;  // the caller's pointer, never freed or inspected here
};

struct hash_table {
  int32_t size;  // number of buckets, a power of two
  hash_node** buckets;
};

// An empty table, or nullptr when size is not a power of two or memory ran out.
hash_table* hash_new(int32_t size);

// The bucket of key: the sum of its bytes as signed chars, ANDed with size - 1.
int32_t hash_index(const hash_table* table, const char* key);

// The value under key, or nullptr.
void* hash_get(const hash_table* table, const char* key);

// Stores value under key. Returns nullptr for a new key, the previous value (now the
// caller's) for a replaced one, or value itself when that very pointer was stored.
// When memory for a new node runs out nothing is linked, nullptr is returned and
// *out_of_memory (when given) is set to 1.
void* hash_put(hash_table* table, const char* key, void* value, int* out_of_memory = nullptr);

// Frees every node and key copy and the table; values are untouched. nullptr is fine.
void hash_free(hash_table* table);
