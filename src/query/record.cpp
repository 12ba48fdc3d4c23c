// Releasing a query record and its member lists; the allocation every parse uses.
#include <cstring>

#include "query/parse.h"
#include "regexp/regexp.h"
#include "runtime/config.h"
#include "runtime/strings.h"

void* (*query_allocate)(size_t size) = zalloc;

char* copy_range(const char* first, const char* last) {
  if (last < first) return nullptr;
  size_t n = size_t(last - first);
  char* copy = static_cast<char*>(query_allocate(n + 1));
  if (copy && n) memcpy(copy, first, n);
  return copy;
}

char* copy_text(const char* text) { return copy_range(text, text + strlen(text)); }

int out_of_memory() {
  log_output(LOG_ERROR, "Out of memory while parsing a request.\n");
  return ERR_FAILED;
}

namespace {

// Overwrites a secret before its memory goes back; volatile keeps the stores.
void wipe(char* text) {
  if (!text) return;
  for (volatile char* p = text; *p; p++) *p = '\0';
}

bool owns_text(int32_t type) {
  // 4 and 6 are kinds that only freeing knows of; they own their text too.
  return type == TERM_RESOURCE || type == TERM_LITERAL || type == 4 || type == 6 ||
         type == TERM_VARIABLE;
}

}  // namespace

void free_login(login_credentials* login) {
  free_memory(login->user);
  wipe(login->password);
  free_memory(login->password);
  login->user = login->password = nullptr;
}

void free_pattern_strings(pattern* p) {
  if (!p) return;
  if (owns_text(p->source_type)) free_memory(p->source);
  if (owns_text(p->arc_type)) free_memory(p->arc);
  if (owns_text(p->target_type)) free_memory(p->target.text);
}

void free_conditions(condition* list) {
  while (list) {
    condition* next = list->next;
    free_memory(list->name);
    if (list->program) regexp_free(list->program);
    free_memory(list->literal.text);
    free_memory(list);
    list = next;
  }
}

void free_namespace_list(namespace_entry* list) {
  while (list) {
    namespace_entry* next = list->next;
    free_memory(list->prefix);
    free_memory(list->uri);
    free_memory(list);
    list = next;
  }
}

void query_free(query* q) {
  if (!q) return;
  for (variable* v = q->variables; v;) {
    variable* next = v->next;
    free_memory(v->name);
    free_memory(v);
    v = next;
  }
  for (pattern* p = q->patterns; p;) {
    pattern* next = p->next;
    free_pattern_strings(p);
    free_memory(p);
    p = next;
  }
  free_memory(q->db_name);
  free_memory(q->url);
  // A login's text holds the password as written.
  if (q->optype == OP_LOGIN) wipe(q->text);
  free_memory(q->text);
  free_memory(q->xmlns);
  free_memory(q->namespace_uri);
  free_login(&q->login);
  free_conditions(q->conditions);
  free_namespace_list(q->namespaces);
  free_memory(q);
}
