// String-keyed hash table.
#include "runtime/hash.h"

#include <cstring>

#include "runtime/strings.h"

// Builds chained buckets whose nodes stay sorted by strcmp. hash_index picks the same chain for
// hash_get and hash_put, which is why a search can stop at the first larger key. The bucket count
// is fixed at creation, so more keys only make the chains longer.
hash_table* hash_new(int32_t size) {
  if (size <= 0 || (size & (size - 1)) != 0) return nullptr;
  hash_table* table = static_cast<hash_table*>(zalloc(sizeof(hash_table)));
  if (!table) return nullptr;
  table->buckets = static_cast<hash_node**>(zalloc(sizeof(hash_node*) * size_t(size)));
  if (!table->buckets) {
    free_memory(table);
    return nullptr;
  }
  table->size = size;
  return table;
}

int32_t hash_index(const hash_table* table, const char* key) {
  uint32_t sum = 0;  // unsigned so the wrap-around of a long key is defined
  for (const char* p = key; *p; p++) sum += uint32_t(int32_t(static_cast<signed char>(*p)));
  // With size a power of two the mask equals a modulo: "ab" sums to 97 + 98 = 195, and in 16
  // buckets 195 & 15 gives 3.
  return int32_t(sum & uint32_t(table->size - 1));
}

void* hash_get(const hash_table* table, const char* key) {
  for (hash_node* n = table->buckets[hash_index(table, key)]; n; n = n->next) {
    int c = strcmp(n->key, key);
    if (c == 0) return n->value;
    if (c > 0) break;
  }
  return nullptr;
}

void* hash_put(hash_table* table, const char* key, void* value, int* out_of_memory) {
  // link addresses the pointer to change, either the bucket head or a node's next, so an insertion
  // at the front needs no special case.
  hash_node** link = &table->buckets[hash_index(table, key)];
  while (*link) {
    int c = strcmp((*link)->key, key);
    if (c == 0) {
      void* previous = (*link)->value;
      (*link)->value = value;
      return previous;  // equals value when the same pointer was stored again
    }
    if (c > 0) break;
    link = &(*link)->next;
  }
  hash_node* node = static_cast<hash_node*>(zalloc(sizeof(hash_node)));
  char* copy = node ? copy_range_zeroed(key, key + strlen(key)) : nullptr;
  if (!copy) {
    // Nothing is linked yet, so the chain is still intact here.
    free_memory(node);
    if (out_of_memory) *out_of_memory = 1;
    return nullptr;
  }
  node->key = copy;
  node->value = value;
  node->next = *link;
  *link = node;
  return nullptr;
}

void hash_free(hash_table* table) {
  if (!table) return;
  for (int32_t i = 0; i < table->size; i++) {
    hash_node* n = table->buckets[i];
    while (n) {
      hash_node* next = n->next;
      free_memory(n->key);
      free_memory(n);
      n = next;
    }
  }
  free_memory(table->buckets);
  free_memory(table);
}
