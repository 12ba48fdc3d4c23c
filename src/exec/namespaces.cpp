// The global namespace list, a connection's entered namespaces, and the rewrite of a
// query's short resource names through them.
#include <cstring>

#include "exec/exec_internal.h"
#include "runtime/config.h"
#include "runtime/strings.h"

namespace {

// Built before the server accepts connections and freed after they have all ended;
// only read in between, so it needs no lock.
namespace_entry* global_namespaces = nullptr;

// A new entry holding copies of [prefix, prefix_end) and [uri, uri_end), or nullptr.
namespace_entry* new_entry(const char* prefix, const char* prefix_end, const char* uri,
                           const char* uri_end) {
  auto* entry = static_cast<namespace_entry*>(zalloc(sizeof(namespace_entry)));
  if (!entry) return nullptr;
  entry->prefix = copy_range_zeroed(prefix, prefix_end);
  entry->uri = copy_range_zeroed(uri, uri_end);
  if (!entry->prefix || !entry->uri) {
    namespace_free(entry);
    return nullptr;
  }
  return entry;
}

// Rewrites one resource text by the first entry of list that it matches.
void expand_term(char** text, const namespace_entry* list) {
  for (const namespace_entry* entry = list; entry; entry = entry->next) {
    if (!qname_has_prefix(*text, entry)) continue;
    char* expanded = expand_qname(*text, entry);
    if (expanded) {
      free_memory(*text);
      *text = expanded;
    }
    return;
  }
}

void expand_with_list(query* q, const namespace_entry* list) {
  if (!list) return;
  for (pattern* p = q->patterns; p; p = p->next) {
    if (p->source_type == TERM_RESOURCE) expand_term(&p->source, list);
    if (p->arc_type == TERM_RESOURCE) expand_term(&p->arc, list);
    if (p->target_type == TERM_RESOURCE) expand_term(&p->target.text, list);
  }
  for (condition* c = q->conditions; c; c = c->next)
    if (c->literal.type == TERM_RESOURCE) expand_term(&c->literal.text, list);
}

}  // namespace

// NAMESPACES reads "prefix<uri>prefix<uri>...": an entry's first character always
// belongs to its prefix, the first '<' after it opens the URI and the next '>' closes
// it. An entry left unclosed at the end is dropped.
int global_namespaces_init() {
  const char* value = get_setting("NAMESPACES");
  if (!value) return 0;
  namespace_entry** tail = &global_namespaces;
  while (*tail) tail = &(*tail)->next;
  const char* at = value;
  while (*at) {
    const char* prefix = at;
    const char* open = strchr(prefix + 1, '<');
    if (!open) break;
    const char* close = strchr(open + 1, '>');
    if (!close) break;
    namespace_entry* entry = new_entry(prefix, open, open + 1, close);
    if (!entry) break;
    *tail = entry;
    tail = &entry->next;
    at = close + 1;
  }
  return 0;
}

int global_namespaces_deinit() {
  free_namespace_list(global_namespaces);
  global_namespaces = nullptr;
  return 0;
}

namespace_entry* global_namespace_list() { return global_namespaces; }

void namespace_free(namespace_entry* entry) {
  if (!entry) return;
  free_memory(entry->prefix);
  free_memory(entry->uri);
  free_memory(entry);
}

void namespace_enter(connection* conn, const char* prefix, const char* uri) {
  namespace_entry* entry = new_entry(prefix, prefix + strlen(prefix), uri, uri + strlen(uri));
  if (!entry) return;
  entry->next = conn->namespaces;
  conn->namespaces = entry;
}

void namespace_leave(connection* conn, const char* prefix) {
  for (namespace_entry** link = &conn->namespaces; *link; link = &(*link)->next) {
    namespace_entry* entry = *link;
    if (strcmp(entry->prefix, prefix) != 0) continue;
    *link = entry->next;
    namespace_free(entry);
    return;
  }
}

int qname_has_prefix(const char* text, const namespace_entry* entry) {
  const char* colon = strchr(text, ':');
  if (entry->prefix[0] == '\0') return colon == nullptr;
  if (!colon) return 0;
  size_t length = static_cast<size_t>(colon - text);
  return length == strlen(entry->prefix) && memcmp(text, entry->prefix, length) == 0;
}

char* expand_qname(const char* text, const namespace_entry* entry) {
  const char* colon = strchr(text, ':');
  return concat_new(entry->uri, colon ? colon + 1 : text);
}

void expand_query_namespaces(query* q, connection* conn) {
  expand_with_list(q, q->namespaces);
  if (conn) expand_with_list(q, conn->namespaces);
  expand_with_list(q, global_namespaces);
}
