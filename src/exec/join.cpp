// The greedy planner, the depth-first pattern join with its choice of look-up, and
// the condition filter.
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec/exec_internal.h"
#include "regexp/regexp.h"
#include "runtime/config.h"
#include "runtime/stop.h"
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

struct join_walks;
int join_from(query* q, pattern* p, join_walks* walks, int depth);

// A pattern with no free position: satisfied when a position is absent, else when the
// statement is stored.
int join_test(query* q, pattern* p, const position& s, const position& a, const position& t,
              join_walks* walks, int depth) {
  if (!s.absent() && !a.absent() && !t.absent()) {
    if (!s.resource() || !a.resource()) return 0;
    int found = has_assertion(q->db_name, s.value.text, a.value.text, t.type, t.target());
    if (found <= 0) return found;
  }
  return join_from(q, p->plan_next, walks, depth + 1);
}

// The look-up that gives a level its candidates.
enum access_path {
  PATH_TEST,  // no free position: has_assertion, no candidates
  PATH_NONE,  // a bound position that cannot match: no candidate at all
  PATH_TARGETS,
  PATH_ARCS_OUT,
  PATH_SOURCES,
  PATH_ARC_SOURCES,
  PATH_ARCS_IN,
  PATH_ALL,
};

// Which positions' variables a level binds from its candidates.
enum binding_positions { BINDS_SOURCE, BINDS_ARC, BINDS_TARGET, BINDS_ALL };

struct access_row {
  access_path path;
  binding_positions binds;
  bool again;  // the next level evaluates the same pattern, else its plan successor
};

// The access path of a pattern, indexed by its free positions: 4 when the source is
// free, plus 2 for the arc, plus 1 for the target.
constexpr access_row kAccessPaths[8] = {
    /* bound bound bound */ {PATH_TEST, BINDS_ALL, false},
    /* bound bound free  */ {PATH_TARGETS, BINDS_TARGET, false},
    /* bound free  bound */ {PATH_ARCS_OUT, BINDS_ARC, true},
    /* bound free  free  */ {PATH_ARCS_OUT, BINDS_ARC, true},
    /* free  bound bound */ {PATH_SOURCES, BINDS_SOURCE, false},
    /* free  bound free  */ {PATH_ARC_SOURCES, BINDS_SOURCE, true},
    /* free  free  bound */ {PATH_ARCS_IN, BINDS_ARC, true},
    /* free  free  free  */ {PATH_ALL, BINDS_ALL, false},
};

// One level of the join: its pattern's positions, the look-up, the variables it binds
// (one, or the three of the full walk), the pattern it goes on with, and where in the
// plan's walks it stands.
struct level {
  join_walks* walks;
  int depth;
  pattern* p;
  position s, a, t;
  access_path path;
  variable* vars[3];
  int n_vars;
  pattern* successor;
};

// The arguments of a level's look-up; each look-up reads those it takes.
struct lookup_call {
  const char* subject = nullptr;
  const char* arc = nullptr;
  int32_t kind = 0;
  term_value target{};
};

int fresh_lookup(query* q, access_path path, const lookup_call& c, result_set** rs) {
  switch (path) {
    case PATH_TARGETS:
      return get_targets(q->db_name, c.subject, c.arc, rs);
    case PATH_ARCS_OUT:
      return get_arcs_out(q->db_name, c.subject, rs);
    case PATH_SOURCES:
      return get_sources(q->db_name, c.kind, c.target, c.arc, rs);
    case PATH_ARC_SOURCES:
      return get_arc_sources(q->db_name, c.arc, rs);
    case PATH_ARCS_IN:
      return get_arcs_in(q->db_name, c.kind, c.target, rs);
    case PATH_ALL:
      return find_statements(q->db_name, nullptr, nullptr, 0, term_value{}, rs);
    case PATH_TEST:
    case PATH_NONE:
      break;
  }
  return 0;
}

// A walk that a depth of the join keeps from one candidate of the level above to the
// next, with the look-up that made it: re-aiming it at the next key costs less than
// closing it and opening another.
struct kept_walk {
  result_set_ptr rs;
  access_path path = PATH_NONE;
};

// The look-up of path for c: the slot's walk re-aimed when the same look-up made it,
// else a new walk, which the slot then keeps. *rs belongs to the slot.
int walk_lookup(query* q, kept_walk* slot, access_path path, const lookup_call& c,
                result_set** rs) {
  int rc;
  if (slot->rs && slot->path == path) {
    rc = result_reopen(slot->rs.get(), c.subject, c.arc, c.kind, c.target);
  } else {
    slot->rs.reset();
    result_set* raw = nullptr;
    rc = fresh_lookup(q, path, c, &raw);
    slot->rs.reset(raw);
    slot->path = path;
    if (rc == 0 && !raw) rc = ERR_FAILED;
  }
  if (rc != 0) {
    slot->rs.reset();
    return rc;
  }
  if (path == PATH_ALL)
    log_output(LOG_INFO, "Returning ALL triples in the DB, this is slow and should be avoided.\n");
  *rs = slot->rs.get();
  return 0;
}

// The walks of one join, two per depth of its plan: a level's candidates, and the
// look-ups that check them. A depth's walks stay open until the join ends.
struct join_walks {
  explicit join_walks(const query* q) {
    int patterns = 0;
    for (const pattern* p = q->patterns; p; p = p->next) ++patterns;
    // A pattern takes at most two levels, and the end of the plan one more.
    slots.resize(size_t(2 * (2 * patterns + 1)));
  }
  kept_walk* candidates(int depth) { return &slots[size_t(2 * depth)]; }
  kept_walk* checks(int depth) { return &slots[size_t(2 * depth + 1)]; }
  std::vector<kept_walk> slots;
};

lookup_call call_of(const level& l) {
  lookup_call c;
  c.subject = l.s.value.text;
  c.arc = l.a.value.text;
  c.kind = l.t.type;
  if (l.path == PATH_SOURCES || l.path == PATH_ARCS_IN) c.target = l.t.target();
  return c;
}

// What a walk's last step means for its request: the end of the items, or a store
// failure that left items unread, which must not pass for fewer rows.
int walk_end(int step) { return step == RESULT_END ? 0 : ERR_FAILED; }

// The reverse index keys a target by its text alone, so a look-up by target also
// meets subjects and arcs of a target of another kind with the same text.

// The forward items of (subject, arc) whose target has the text of the reverse key:
// of the target's own kind, and of any kind. The reverse index lists the subject once
// for each of the latter.
struct text_count {
  int of_kind = 0;
  int of_text = 0;
};

int count_targets(query* q, const level& l, const char* subject, text_count* out) {
  lookup_call c;
  c.subject = subject;
  c.arc = l.a.value.text;
  result_set* targets = nullptr;
  if (int rc = walk_lookup(q, l.walks->checks(l.depth), PATH_TARGETS, c, &targets)) return rc;
  char number[16];
  std::string_view want = l.t.type == TERM_INTEGER
                              ? std::string_view(number, size_t(snprintf(number, sizeof number,
                                                                         "%i", l.t.value.integer)))
                              : std::string_view(l.t.value.text);
  int step;
  while ((step = result_next(targets)) == 0) {
    int32_t type = TERM_NONE;
    term_value have;
    if (result_type(targets, &type) != 0 || result_value(targets, &have) != 0) return ERR_FAILED;
    char item_number[16];
    std::string_view text =
        type == TERM_INTEGER
            ? std::string_view(item_number,
                               size_t(snprintf(item_number, sizeof item_number, "%i", have.integer)))
            : result_text(targets);
    if (text != want) continue;
    out->of_text++;
    if (type == l.t.type) out->of_kind++;
  }
  return walk_end(step);
}

struct text_hash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Rows still owed to the subjects of one walk of the reverse index that hold the text
// as more than one kind; only those need remembering.
using owed_rows = std::unordered_map<std::string, int, text_hash, std::equal_to<>>;

// 1 when this reverse item of subject stands for a statement of the target's kind,
// 0 when it stands for one of another kind (the subject's statements of this kind
// being used up by its earlier items), or a look-up's failure.
int subject_holds_kind(query* q, const level& l, const char* subject, owed_rows* owed) {
  if (!owed->empty()) {
    auto seen = owed->find(std::string_view(subject));
    if (seen != owed->end()) {
      if (seen->second == 0) return 0;
      seen->second--;
      return 1;
    }
  }
  text_count count;
  if (int rc = count_targets(q, l, subject, &count)) return rc;
  if (count.of_kind < count.of_text)
    owed->emplace(subject, count.of_kind > 0 ? count.of_kind - 1 : 0);
  return count.of_kind > 0 ? 1 : 0;
}

// 1 when some subject of the arc candidate holds a statement with the target's kind,
// 0 when none does, or a look-up's failure.
int arc_holds_kind(query* q, const level& l, const char* candidate) {
  lookup_call c;
  c.arc = candidate;
  c.kind = l.t.type;
  c.target = l.t.target();
  result_set* sources = nullptr;
  if (int rc = walk_lookup(q, l.walks->checks(l.depth), PATH_SOURCES, c, &sources)) return rc;
  int step;
  while ((step = result_next(sources)) == 0) {
    term_value subject;
    if (result_value(sources, &subject) != 0) return ERR_FAILED;
    int found = has_assertion(q->db_name, subject.text, candidate, l.t.type, l.t.target());
    if (found != 0) return found;
  }
  return walk_end(step);
}

bool same_binding(int32_t type_a, binding_value a, int32_t type_b, binding_value b) {
  if (type_a != type_b) return false;
  if (type_a == TERM_INTEGER) return a.integer == b.integer;
  return strcmp(a.text, b.text) == 0;
}

// Tests the full walk's current statement against the three variables' conditions and
// binds them in the order source, arc, target; a variable met in two positions must
// find the same value in both. 1 when bound, 0 when the statement does not pass,
// ERR_FAILED when a search gave up.
int bind_statement(query* q, result_set* rs, variable* const* vars, int32_t type,
                   binding_value value) {
  const char* subject = nullptr;
  const char* arc = nullptr;
  if (result_subject(rs, &subject) != 0 || result_arc(rs, &arc) != 0) return 0;
  const int32_t types[3] = {TERM_RESOURCE, TERM_RESOURCE, type};
  const binding_value values[3] = {text_value(subject), text_value(arc), value};
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (vars[i] == vars[j] && !same_binding(types[i], values[i], types[j], values[j])) return 0;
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

// Whether the client has hung up. The end of its stream alone may be a client that
// has sent its last request and still reads, so then the reply so far is offered to
// the socket: a closed peer answers that with a reset, which a later look (or the
// send itself) reports.
bool client_hung_up(const connection* conn, request_state* state) {
  pollfd watch{conn->sock, POLLRDHUP, 0};
  if (poll(&watch, 1, 0) <= 0) return false;
  if (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  return (watch.revents & POLLRDHUP) && state->spool && state->spool->offer();
}

// Looks at the stop flag and the client's socket at the first candidate of a request
// and every JOIN_CHECK_INTERVAL after it, so that a join that writes nothing still ends
// soon after a hang-up or a stop. 0 to go on, else ERR_FAILED with no further output.
int keep_walking(query* q) {
  request_state* state = q->connection->request;
  if (!state || state->candidates++ % JOIN_CHECK_INTERVAL != 0) return 0;
  if (stop_requested()) {
    log_output(LOG_WARNING, "Query abandoned: the server is stopping.\n");
  } else if (client_hung_up(q->connection, state)) {
    log_output(LOG_WARNING, "Client closed the connection!\n");
  } else {
    return 0;
  }
  q->client_gone = 1;
  return ERR_FAILED;
}

// A delete-where's removal of the statement its last level matched. Every match is
// tried; the first failure is kept for the request's answer.
void remove_matched(query* q, const pattern* p) {
  position s, a, t;
  if (resolve(q, p->source_type, text_value(p->source), &s) ||
      resolve(q, p->arc_type, text_value(p->arc), &a) ||
      resolve(q, p->target_type, target_value(p), &t))
    return;
  if (!s.resource() || !a.resource()) return;
  if (t.type != TERM_RESOURCE && t.type != TERM_LITERAL && t.type != TERM_INTEGER) return;
  int rc = delete_where_removal(q->db_name, s.value.text, a.value.text, t.target(), t.type);
  if (rc == INDEX_REFUSED) rc = ERR_FAILED;
  request_state* state = q->connection->request;
  if (!state) return;
  if (rc == INDEX_DONE) state->counted++;
  if (rc < 0 && state->removal_failure == 0) state->removal_failure = rc;
}

// Walks the candidates of one level. *passed is set when an item passed.
int walk_candidates(query* q, const level& l, result_set* rs, bool* passed) {
  int saved = q->selected_bindings;
  owed_rows owed;
  int rc = 0;
  int step = 0;
  while (rc == 0 && (step = result_next(rs)) == 0) {
    if ((rc = keep_walking(q))) break;
    term_value item;
    int32_t type = TERM_NONE;
    if (result_value(rs, &item) != 0 || result_type(rs, &type) != 0) {
      rc = ERR_FAILED;
      break;
    }
    binding_value value;
    if (type == TERM_INTEGER)
      value.integer = item.integer;
    else
      value.text = item.text;
    int ok;
    if (l.path == PATH_ALL) {
      ok = bind_statement(q, rs, l.vars, type, value);
    } else {
      ok = check_conditions(q, l.vars[0], type, value);
      if (ok == 1 && l.path == PATH_SOURCES) ok = subject_holds_kind(q, l, value.text, &owed);
      if (ok == 1 && l.path == PATH_ARCS_IN) ok = arc_holds_kind(q, l, value.text);
      if (ok == 1) {
        l.vars[0]->bound_type = type;
        l.vars[0]->bound_value = value;
      }
    }
    if (ok < 0) rc = ok;
    if (ok != 1) continue;
    if (!*passed) q->selected_bindings += count_selected(l.vars, l.n_vars);
    *passed = true;
    if (q->optype == OP_DELETE_WHERE && l.successor == nullptr) remove_matched(q, l.p);
    rc = join_from(q, l.successor, l.walks, l.depth + 1);
  }
  q->selected_bindings = saved;
  return rc != 0 ? rc : walk_end(step);
}

// Fills the level's look-up, variables and successor from the access-path table and
// the kinds of its bound positions.
void choose_access_path(level* l) {
  const position* by_position[3] = {&l->s, &l->a, &l->t};
  int free_mask = (l->s.free() ? 4 : 0) | (l->a.free() ? 2 : 0) | (l->t.free() ? 1 : 0);
  int n_free = l->s.free() + l->a.free() + l->t.free();
  const access_row& row = kAccessPaths[free_mask];
  l->path = row.path;
  l->successor = row.again ? l->p : l->p->plan_next;
  l->n_vars = row.binds == BINDS_ALL ? 3 : 1;
  if (row.binds == BINDS_ALL)
    for (int i = 0; i < 3; ++i) l->vars[i] = by_position[i]->var;
  else
    l->vars[0] = by_position[row.binds]->var;
  if (row.path == PATH_TEST) return;
  // A bound source or arc that is no resource matches nothing: no look-up, and the
  // level binds the first free of source, target and arc.
  if ((!l->s.free() && !l->s.resource()) || (!l->a.free() && !l->a.resource())) {
    l->path = PATH_NONE;
    l->vars[0] = l->s.free() ? l->s.var : l->t.free() ? l->t.var : l->a.var;
    l->n_vars = 1;
    l->successor = n_free == 1 ? l->p->plan_next : l->p;
    return;
  }
  // A one-variable level whose bound position is absent has no candidate either.
  if (row.binds != BINDS_ALL && (l->s.absent() || l->a.absent() || l->t.absent()))
    l->path = PATH_NONE;
}

// One level of the join at the given depth of the plan: see join_patterns.
int join_from(query* q, pattern* p, join_walks* walks, int depth) {
  if (q->client_gone) return 0;
  if (!p) {
    if (q->output != OUTPUT_NONE && q->selected_bindings > 0) write_result_row(q);
    return 0;
  }
  level l{};
  l.walks = walks;
  l.depth = depth;
  l.p = p;
  if (int rc = resolve(q, p->source_type, text_value(p->source), &l.s)) return rc;
  if (int rc = resolve(q, p->arc_type, text_value(p->arc), &l.a)) return rc;
  if (int rc = resolve(q, p->target_type, target_value(p), &l.t)) return rc;
  choose_access_path(&l);
  if (l.path == PATH_TEST) return join_test(q, p, l.s, l.a, l.t, walks, depth);

  int rc = 0;
  bool passed = false;
  if (l.path != PATH_NONE) {
    result_set* rs = nullptr;
    if (int open_rc = walk_lookup(q, walks->candidates(depth), l.path, call_of(l), &rs))
      return open_rc;
    rc = walk_candidates(q, l, rs, &passed);
  }
  if (rc == 0 && !passed && p->optional) {
    int ok = 1;
    for (int i = 0; i < l.n_vars && ok == 1; ++i)
      ok = check_conditions(q, l.vars[i], TERM_ABSENT, binding_value{});
    if (ok < 0) rc = ok;
    if (ok == 1) {
      for (int i = 0; i < l.n_vars; ++i) {
        l.vars[i]->bound_type = TERM_ABSENT;
        l.vars[i]->bound_value.text = nullptr;
      }
      rc = join_from(q, l.successor, walks, depth + 1);
    }
  }
  for (int i = 0; i < l.n_vars; ++i) unbind(l.vars[i]);
  return rc;
}

}  // namespace

int (*condition_search)(regexp* program, const char* subject) = regexp_search;
int (*delete_where_removal)(const char*, const char*, const char*, term_value, int) =
    unassert_in_group;

int check_conditions(query* q, const variable* v, int32_t type, binding_value value) {
  for (const condition* c = q->conditions; c; c = c->next) {
    if (strcmp(c->name, v->name) != 0) continue;
    int ok = passes(c, type, value);
    if (ok < 0) snprintf(q->message, sizeof q->message, "Regular expression too costly");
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
  join_walks walks(q);
  return join_from(q, p, &walks, 0);
}
