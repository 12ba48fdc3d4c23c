// The greedy planner, the depth-first pattern join with its choice of look-up, and
// the condition filter.
#include <cstring>

#include "exec/exec_internal.h"
#include "regexp/regexp.h"
#include "runtime/config.h"
#include "runtime/strings.h"
#include "store/store.h"

namespace {

// The provisional binding that marks a variable as bound while the plan is built.
constexpr char kPlannedText[] = "temp";

variable* find_variable(query* q, const char* name) {
  for (variable* v = q->variables; v; v = v->next)
    if (strcmp(v->name, name) == 0) return v;
  return nullptr;
}

void unbind(variable* v) {
  if (!v) return;
  v->bound_type = TERM_NONE;
  v->bound_value.text = nullptr;
}

// One position of a pattern as the join sees it: its variable (or none), and the term
// it stands for now, the variable's binding or the position's own value.
struct position {
  variable* var = nullptr;  // null when the position holds no variable
  int32_t type = TERM_NONE;
  binding_value value{};
  bool free() const { return var && var->bound_type == TERM_NONE; }
  bool absent() const { return !free() && type == TERM_ABSENT; }
  bool resource() const { return !free() && type == TERM_RESOURCE; }
  term_value target() const {
    return type == TERM_INTEGER ? int_term(value.integer) : text_term(value.text);
  }
};

// Fills pos from a position's own type and value; 0, or ERR_FAILED for a variable
// that the query's list does not hold.
int resolve(query* q, int32_t type, binding_value own, position* pos) {
  if (type != TERM_VARIABLE) {
    pos->type = type;
    pos->value = own;
    return 0;
  }
  pos->var = find_variable(q, own.text);
  if (!pos->var) {
    log_output(LOG_WARNING, "\nvariable not found!\n");
    return ERR_FAILED;
  }
  pos->type = pos->var->bound_type;
  pos->value = pos->var->bound_value;
  return 0;
}

binding_value text_value(const char* text) {
  binding_value v;
  v.text = text;
  return v;
}

binding_value target_value(const pattern* p) {
  binding_value v;
  if (p->target_type == TERM_INTEGER)
    v.integer = p->target.integer;
  else
    v.text = p->target.text;
  return v;
}

int passes(const condition* c, int32_t type, binding_value value) {
  if (c->literal.type != type) return 0;
  switch (c->op) {
    case COND_NE:
    case COND_EQ: {
      bool equal = strlen(value.text) == strlen(c->literal.text) &&
                   starts_with_nocase(value.text, c->literal.text);
      return equal == (c->op == COND_EQ);
    }
    case COND_MATCH:
    case COND_NO_MATCH: {
      int found = condition_search(c->program, value.text);
      if (found == REGEXP_ABORTED) return ERR_FAILED;
      return (found == 1) == (c->op == COND_MATCH);
    }
    case COND_GT:
      return value.integer > c->literal.int_value;
    case COND_LT:
      return value.integer < c->literal.int_value;
    case COND_INT_EQ:
      return value.integer == c->literal.int_value;
    case COND_INT_NE:
      return value.integer != c->literal.int_value;
    case COND_LE:
      return value.integer <= c->literal.int_value;
    case COND_GE:
      return value.integer >= c->literal.int_value;
    default:
      return 0;
  }
}

int count_selected(variable* const* vars, int n) {
  int count = 0;
  for (int i = 0; i < n; ++i) {
    bool repeated = false;
    for (int j = 0; j < i; ++j) repeated |= vars[j] == vars[i];
    if (vars[i] && vars[i]->selected && !repeated) ++count;
  }
  return count;
}

// A pattern with no free position: satisfied when a position is absent, else when the
// statement is stored.
int join_test(query* q, pattern* p, const position& s, const position& a, const position& t) {
  if (!s.absent() && !a.absent() && !t.absent()) {
    if (!s.resource() || !a.resource()) return 0;
    int found = has_assertion(q->db_name, s.value.text, a.value.text, t.type, t.target());
    if (found <= 0) return found;
  }
  return join_patterns(q, p->plan_next);
}

// Whether a level binds one variable (from a look-up's values) or all three (the
// full walk), and which look-up gives its candidates.
enum access_path {
  PATH_NONE,  // a bound source or arc that is no resource: no candidate at all
  PATH_TARGETS,
  PATH_ARCS_OUT,
  PATH_SOURCES,
  PATH_ARC_SOURCES,
  PATH_ARCS_IN,
  PATH_ALL,
};

int open_path(query* q, access_path path, const position& s, const position& a, const position& t,
              result_set** rs) {
  switch (path) {
    case PATH_TARGETS:
      return get_targets(q->db_name, s.value.text, a.value.text, rs);
    case PATH_ARCS_OUT:
      return get_arcs_out(q->db_name, s.value.text, rs);
    case PATH_SOURCES:
      return get_sources(q->db_name, t.type, t.target(), a.value.text, rs);
    case PATH_ARC_SOURCES:
      return get_arc_sources(q->db_name, a.value.text, rs);
    case PATH_ARCS_IN:
      return get_arcs_in(q->db_name, t.type, t.target(), rs);
    case PATH_ALL: {
      int rc = find_statements(q->db_name, nullptr, nullptr, 0, term_value{}, rs);
      if (rc == 0)
        log_output(LOG_INFO,
                   "Returning ALL triples in the DB, this is slow and should be avoided.\n");
      return rc;
    }
    case PATH_NONE:
      break;
  }
  return 0;
}

// Tests the full walk's current statement against the three variables' conditions and
// binds them in the order source, arc, target. 1 when bound, 0 when a condition
// failed, ERR_FAILED when a search gave up.
int bind_statement(query* q, result_set* rs, variable* const* vars, int32_t type,
                   binding_value value) {
  const char* subject = nullptr;
  const char* arc = nullptr;
  if (result_subject(rs, &subject) != 0 || result_arc(rs, &arc) != 0) return 0;
  const int32_t types[3] = {TERM_RESOURCE, TERM_RESOURCE, type};
  const binding_value values[3] = {text_value(subject), text_value(arc), value};
  for (int i = 0; i < 3; ++i) {
    int ok = check_conditions(q, vars[i], types[i], values[i]);
    if (ok != 1) return ok;
  }
  for (int i = 0; i < 3; ++i) {
    vars[i]->bound_type = types[i];
    vars[i]->bound_value = values[i];
  }
  return 1;
}

// Walks the candidates of one level. *passed is set when an item passed.
int walk_candidates(query* q, pattern* p, result_set* rs, access_path path, variable* const* vars,
                    int n_vars, pattern* successor, bool* passed) {
  int saved = q->selected_bindings;
  int rc = 0;
  while (rc == 0 && result_next(rs) == 0) {
    term_value item;
    int32_t type = TERM_NONE;
    if (result_value(rs, &item) != 0 || result_type(rs, &type) != 0) break;
    binding_value value;
    if (type == TERM_INTEGER)
      value.integer = item.integer;
    else
      value.text = item.text;
    int ok;
    if (path == PATH_ALL) {
      ok = bind_statement(q, rs, vars, type, value);
    } else {
      ok = check_conditions(q, vars[0], type, value);
      if (ok == 1) {
        vars[0]->bound_type = type;
        vars[0]->bound_value = value;
      }
    }
    if (ok < 0) rc = ok;
    if (ok != 1) continue;
    if (!*passed) q->selected_bindings += count_selected(vars, n_vars);
    *passed = true;
    if (q->optype == OP_DELETE_WHERE && successor == nullptr) {
      position s, a, t;
      resolve(q, p->source_type, text_value(p->source), &s);
      resolve(q, p->arc_type, text_value(p->arc), &a);
      resolve(q, p->target_type, target_value(p), &t);
      unassert_triple(q->db_name, s.value.text, a.value.text, t.target(), t.type);
    }
    rc = join_patterns(q, successor);
  }
  q->selected_bindings = saved;
  return rc;
}

}  // namespace

int (*condition_search)(regexp* program, const char* subject) = regexp_search;

int check_conditions(query* q, const variable* v, int32_t type, binding_value value) {
  for (const condition* c = q->conditions; c; c = c->next) {
    if (strcmp(c->name, v->name) != 0) continue;
    int ok = passes(c, type, value);
    if (ok != 1) return ok;
  }
  return 1;
}

pattern* choose_next_pattern(query* q) {
  pattern* best = nullptr;
  for (pattern* p = q->patterns; p; p = p->next) {
    p->cost = 0;
    const int32_t types[3] = {p->arc_type, p->source_type, p->target_type};
    const char* names[3] = {p->arc, p->source, p->target.text};
    for (int i = 0; i < 3; ++i) {
      if (types[i] != TERM_VARIABLE) continue;
      const variable* v = find_variable(q, names[i]);
      if (v && v->bound_type == TERM_NONE) ++p->cost;
    }
    p->cost += 10 * p->optional;
    if (!p->placed && (!best || p->cost < best->cost)) best = p;
  }
  return best;
}

void build_plan(query* q) {
  pattern* last = nullptr;
  for (pattern* p = choose_next_pattern(q); p; p = choose_next_pattern(q)) {
    if (last)
      last->plan_next = p;
    else
      q->plan = p;
    last = p;
    p->plan_next = nullptr;
    const int32_t types[2] = {p->source_type, p->target_type};
    const char* names[2] = {p->source, p->target.text};
    for (int i = 0; i < 2; ++i) {
      if (types[i] != TERM_VARIABLE) continue;
      variable* v = find_variable(q, names[i]);
      if (v && v->bound_type == TERM_NONE) {
        v->bound_type = TERM_LITERAL;
        v->bound_value.text = kPlannedText;
      }
    }
    p->placed = 1;
  }
  for (variable* v = q->variables; v; v = v->next) unbind(v);
}

int join_patterns(query* q, pattern* p) {
  if (q->client_gone) return 0;
  if (!p) {
    if (q->output != OUTPUT_NONE && q->selected_bindings > 0) write_result_row(q);
    return 0;
  }
  position s, a, t;
  if (int rc = resolve(q, p->source_type, text_value(p->source), &s)) return rc;
  if (int rc = resolve(q, p->arc_type, text_value(p->arc), &a)) return rc;
  if (int rc = resolve(q, p->target_type, target_value(p), &t)) return rc;
  int n_free = s.free() + a.free() + t.free();
  if (n_free == 0) return join_test(q, p, s, a, t);

  // The one variable a level binds (or the three of the full walk), and where it goes on.
  access_path path;
  variable* vars[3] = {nullptr, nullptr, nullptr};
  pattern* successor = p;
  if ((!s.free() && !s.resource()) || (!a.free() && !a.resource())) {
    path = PATH_NONE;
    vars[0] = s.free() ? s.var : t.free() ? t.var : a.var;
    if (n_free == 1) successor = p->plan_next;
  } else if (!s.free()) {
    path = a.free() ? PATH_ARCS_OUT : PATH_TARGETS;
    vars[0] = a.free() ? a.var : t.var;
    if (!a.free()) successor = p->plan_next;
  } else if (!a.free()) {
    path = t.free() ? PATH_ARC_SOURCES : PATH_SOURCES;
    vars[0] = s.var;
    if (!t.free()) successor = p->plan_next;
  } else if (!t.free()) {
    path = PATH_ARCS_IN;
    vars[0] = a.var;
  } else {
    path = PATH_ALL;
    vars[0] = s.var;
    vars[1] = a.var;
    vars[2] = t.var;
    successor = p->plan_next;
  }
  // A one-variable level whose bound position is absent has no candidate either.
  if (path != PATH_ALL && (s.absent() || a.absent() || t.absent())) path = PATH_NONE;
  int n_vars = path == PATH_ALL ? 3 : 1;

  int rc = 0;
  bool passed = false;
  if (path != PATH_NONE) {
    result_set* raw = nullptr;
    if (int open_rc = open_path(q, path, s, a, t, &raw)) return open_rc;
    if (!raw) return ERR_FAILED;
    result_set_ptr rs(raw);
    rc = walk_candidates(q, p, rs.get(), path, vars, n_vars, successor, &passed);
  }
  if (rc == 0 && !passed && p->optional) {
    int ok = 1;
    for (int i = 0; i < n_vars && ok == 1; ++i)
      ok = check_conditions(q, vars[i], TERM_ABSENT, binding_value{});
    if (ok < 0) rc = ok;
    if (ok == 1) {
      for (int i = 0; i < n_vars; ++i) {
        vars[i]->bound_type = TERM_ABSENT;
        vars[i]->bound_value.text = nullptr;
      }
      rc = join_patterns(q, successor);
    }
  }
  for (int i = 0; i < n_vars; ++i) unbind(vars[i]);
  return rc;
}
