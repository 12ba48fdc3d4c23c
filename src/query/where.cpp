// The where clause of select and delete-where: triple patterns, the "and" conditions,
// the "using" namespace declarations, the deprecated "non-null" and the output clause.
#include <cstdio>
#include <cstring>

#include "query/parse.h"
#include "regexp/regexp.h"
#include "runtime/config.h"
#include "runtime/strings.h"

namespace {

struct operator_row {
  const char* word;
  size_t length;
  int32_t code;  // 0: a word that is no operator
};

// Looked up by exact length, ignoring case; the first matching row wins.
constexpr operator_row condition_operators[] = {
    {"select", 6, 0}, {"from", 4, 0},          {"where", 5, 0},         {"and", 3, 0},
    {"using", 5, 0},  {"for", 3, 0},           {">", 1, COND_GT},       {"<", 1, COND_LT},
    {"==", 2, COND_INT_EQ}, {"=", 1, COND_INT_EQ}, {"!=", 2, COND_INT_NE},
    {"<>", 2, COND_INT_NE}, {"<=", 2, COND_LE},    {">=", 2, COND_GE},
    {"ne", 2, COND_NE},     {"eq", 2, COND_EQ},    {"=~", 2, COND_MATCH},
    {"~~", 2, COND_MATCH},  {"!~", 2, COND_NO_MATCH},
};

struct output_word {
  const char* word;
  int32_t code;
};

constexpr output_word output_words[] = {
    {"rdf-xml", OUTPUT_RDF_XML},
    {"javascript", OUTPUT_JAVASCRIPT},
    {"tab-delimited", OUTPUT_TAB_DELIMITED},
    {"variable-list", OUTPUT_VARIABLE_LIST},
};

// [first, last) is exactly word, ignoring case.
bool is_word(const char* first, const char* last, const char* word) {
  size_t n = size_t(last - first);
  return n == strlen(word) && token_matches(first, 0, int(n), word);
}

// The row of condition_operators for the word [cur, cur2), or -1.
int lookup_keyword(const scanner* s) {
  int rows = int(sizeof condition_operators / sizeof condition_operators[0]);
  for (int i = 0; i < rows; i++) {
    if (is_word(s->cur, s->cur2, condition_operators[i].word)) return i;
  }
  return -1;
}

bool is_integer_op(int32_t op) { return op >= COND_GT; }

// ?name OP term. 1 when read; 0 with no error span when no '?' starts here; 0 with an
// error span (or out_of_memory) when the condition is faulty.
int scan_condition(condition* c, scanner* s) {
  skip_spaces(s);
  if (s->cur == s->end || *s->cur != '?') return 0;
  const char* name = s->cur + 1;
  const char* p = name;
  while (p != s->end && !is_word_delimiter(*p)) p++;
  s->cur2 = p;
  c->name = scanner_copy(s, name, p);
  if (!c->name) return 0;
  skip_spaces(s);
  skip_to_space(s);  // the operator ends at white space only
  int row = lookup_keyword(s);
  if (row < 0 || condition_operators[row].code == 0) {
    record_error(s);
    return 0;
  }
  c->op = condition_operators[row].code;
  if (!scan_term(&c->literal, s)) {
    record_error(s);
    return 0;
  }
  int32_t type = c->literal.type;
  bool suits = is_integer_op(c->op) ? type == TERM_INTEGER
                                    : type == TERM_LITERAL || type == TERM_RESOURCE;
  if (!suits) {
    record_error(s);
    return 0;
  }
  if (c->op == COND_MATCH || c->op == COND_NO_MATCH) {
    c->program = regexp_compile(c->literal.text);
    if (!c->program) {
      record_error(s);
      return 0;
    }
  }
  return 1;
}

// Between conditions: the word "and" (exactly), or one comma, or nothing.
void skip_separator(scanner* s) {
  skip_spaces(s);
  const char* word_end = s->cur;
  while (word_end != s->end && !is_space(*word_end)) word_end++;
  if (is_word(s->cur, word_end, "and")) {
    s->cur = word_end;
  } else if (s->cur != s->end && *s->cur == ',') {
    s->cur++;
  }
  s->cur2 = s->cur;
}

// Conditions up to the first place where none starts; null on an error, with the span
// or out_of_memory in the scanner.
condition* parse_conditions(scanner* s) {
  condition* head = nullptr;
  condition** tail = &head;
  for (;;) {
    condition* c = static_cast<condition*>(query_allocate(sizeof(condition)));
    if (!c) {
      s->out_of_memory = true;
      free_conditions(head);
      return nullptr;
    }
    if (head) skip_separator(s);
    if (!scan_condition(c, s)) {
      free_conditions(c);
      if (!s->err_start && !s->out_of_memory) return head;
      free_conditions(head);
      return nullptr;
    }
    *tail = c;
    tail = &c->next;
  }
}

// PREFIX for <URI> ..., with no separators. A word not followed by "for" ends the
// list and is left unread. Null on an error, as for parse_conditions.
namespace_entry* parse_using(scanner* s) {
  namespace_entry* head = nullptr;
  namespace_entry** tail = &head;
  for (;;) {
    skip_spaces(s);
    skip_to_space(s);
    const char* prefix = s->cur;
    const char* prefix_end = s->cur2;
    if (prefix == prefix_end) return head;
    skip_spaces(s);
    skip_to_space(s);
    if (!is_word(s->cur, s->cur2, "for")) {
      s->cur = s->cur2 = prefix;
      return head;
    }
    skip_spaces(s);
    const char* close = s->cur;
    if (close != s->end && *close == '<') {
      close++;
      while (close != s->end && *close != '>') close++;
    }
    if (close == s->cur || close == s->end) {
      s->cur2 = close;
      record_error(s);
      free_namespace_list(head);
      return nullptr;
    }
    auto* entry = static_cast<namespace_entry*>(query_allocate(sizeof(namespace_entry)));
    if (entry) {
      *tail = entry;
      tail = &entry->next;
      entry->prefix = scanner_copy(s, prefix, prefix_end);
      entry->uri = scanner_copy(s, s->cur + 1, close);
    }
    if (!entry || !entry->prefix || !entry->uri) {
      s->out_of_memory = true;
      free_namespace_list(head);
      return nullptr;
    }
    s->cur2 = close + 1;
  }
}

// Marks or adds the variables of a new pattern's positions; false when memory ran out.
bool collect_variables(query* q, const pattern* p) {
  const char* names[3] = {
      p->source_type == TERM_VARIABLE ? p->source : nullptr,
      p->arc_type == TERM_VARIABLE ? p->arc : nullptr,
      p->target_type == TERM_VARIABLE ? p->target.text : nullptr,
  };
  for (const char* name : names) {
    if (!name) continue;
    variable** link = &q->variables;
    while (*link && strcmp((*link)->name, name) != 0) link = &(*link)->next;
    if (*link) {
      (*link)->constrained = 1;
      continue;
    }
    auto* v = static_cast<variable*>(query_allocate(sizeof(variable)));
    if (!v) return false;
    v->name = copy_text(name);
    if (!v->name) {
      free_memory(v);
      return false;
    }
    v->selected = v->constrained = q->select_all;
    *link = v;
  }
  return true;
}

}  // namespace

int parse_where_clause(query* q, int offset) {
  const char* text = q->text;
  std::string_view whole(text);
  int pos = offset;

  pattern** tail = &q->patterns;
  while (*tail) tail = &(*tail)->next;
  for (;;) {
    int end = pos;
    pattern* p = nullptr;
    triple_result r = next_triple(whole, pos, &end, &p);
    if (r == PATTERN_NONE) break;
    if (r == PATTERN_NO_MEMORY) return out_of_memory();
    if (r == PATTERN_MALFORMED) {
      snprintf(q->message, sizeof q->message, "%i;%i", pos, end);
      return ERR_SYNTAX;
    }
    *tail = p;
    tail = &p->next;
    if (!collect_variables(q, p)) return out_of_memory();
    pos = end;
  }

  // The next token when it matches keyword: *after is then the offset past it.
  auto next_is = [&](const char* keyword, int* after) {
    int start = pos;
    *after = next_token(text, &start);
    return token_matches(text, start, *after, keyword) != 0;
  };
  // Runs a list scanner from offset after; the list's own error becomes the reply.
  auto scan_list = [&](int after, auto parse, auto* field) {
    scanner s = make_scanner(whole, after);
    *field = parse(&s);
    if (s.out_of_memory) return out_of_memory();
    if (s.err_start) {
      snprintf(q->message, sizeof q->message, "%i;%i", int(s.err_start - s.start),
               int(s.err_end - s.start));
      return int(ERR_SYNTAX);
    }
    pos = int(s.cur2 - s.start);
    return int(STATUS_OK);
  };

  int after = 0;
  if (next_is("and", &after)) {
    if (int rc = scan_list(after, parse_conditions, &q->conditions)) return rc;
  }
  if (next_is("using", &after)) {
    if (int rc = scan_list(after, parse_using, &q->namespaces)) return rc;
  }
  if (next_is("non-null", &after)) {
    log_output(LOG_INFO, "\n***** non-null is deprecated, use ?(src arc trg) instead!\n\n");
    pos = after;
  }
  if (next_is("output", &after)) {
    int word = after;
    int word_end = next_token(text, &word);
    const output_word* found = nullptr;
    for (const output_word& o : output_words) {
      if (token_matches(text, word, word_end, o.word)) {
        found = &o;
        break;
      }
    }
    if (!found) {
      snprintf(q->message, sizeof q->message, "%i;%i:Unrecognized output format!", word,
               word_end);
      return ERR_SYNTAX;
    }
    q->output = found->code;
    pos = word_end;
  }
  int left = pos;
  if (next_token(text, &left)) {
    snprintf(q->message, sizeof q->message, "%i;%i:Unrecognized end.", left,
             int(whole.size()));
    return ERR_SYNTAX;
  }

  if (!q->patterns) return ERR_NO_PATTERN;
  for (const variable* v = q->variables; v; v = v->next) {
    if (v->selected && !v->constrained) {
      log_output(LOG_WARNING, "Unconstrained variable : ?%s\n", v->name);
      return ERR_UNCONSTRAINED;
    }
  }
  return STATUS_OK;
}
