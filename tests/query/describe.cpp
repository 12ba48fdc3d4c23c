// Parsed records as short texts.
#include "describe.h"

namespace {

// The three text kinds append text directly, so it must not be null for them; TERM_INTEGER ignores
// text, and an unlisted type shows as its number, such as "?9".
std::string position(int32_t type, const char* text, int32_t integer) {
  switch (type) {
    case TERM_RESOURCE: return std::string("R:") + text;
    case TERM_VARIABLE: return std::string("V:") + text;
    case TERM_LITERAL: return std::string("L:") + text;
    case TERM_INTEGER: return "I:" + std::to_string(integer);
    default: return "?" + std::to_string(type);
  }
}

// For these operations describe_query prints the format even when it is 0; for others it leaves
// the format out.
bool has_format(int32_t op) {
  return op == OP_LOAD || op == OP_EXPORT || op == OP_DELETE_FROM_SOURCE ||
         op == OP_INSERT_FROM_SOURCE;
}

}  // namespace

std::string describe_pattern(const pattern* p) {
  bool integer = p->target_type == TERM_INTEGER;
  return std::string(p->optional ? "?(" : "(") + position(p->source_type, p->source, 0) +
         " " + position(p->arc_type, p->arc, 0) + " " +
         position(p->target_type, integer ? nullptr : p->target.text,
                  integer ? p->target.integer : 0) +
         ")";
}

// Null strings and zero flags add nothing, so a missing " out=" means output is 0. The brackets
// keep an empty user, "user=[]", distinct from a null one.
std::string describe_query(const query* q) {
  std::string out = "op=" + std::to_string(q->optype);
  if (q->db_name) out += std::string(" db=") + q->db_name;
  if (q->select_all) out += " all";
  if (q->output) out += " out=" + std::to_string(q->output);
  if (has_format(q->optype)) out += " fmt=" + std::to_string(q->format);
  if (q->url) out += std::string(" url=<") + q->url + ">";
  if (q->raw) out += " raw";
  if (q->xmlns) out += std::string(" xmlns=") + q->xmlns;
  if (q->namespace_uri) out += std::string(" uri=") + q->namespace_uri;
  if (q->login.user) out += std::string(" user=[") + q->login.user + "]";
  if (q->login.password) out += std::string(" pw=[") + q->login.password + "]";
  // The label doubles as the first separator, so an empty list prints no label. Two variables give
  // " vars=a:s,b:c" when a is selected and b constrained.
  const char* separator = " vars=";
  for (const variable* v = q->variables; v; v = v->next, separator = ",") {
    out += separator + std::string(v->name) + ":" + (v->selected ? "s" : "") +
           (v->constrained ? "c" : "");
  }
  separator = " pats=";
  for (const pattern* p = q->patterns; p; p = p->next, separator = " ") {
    out += separator + describe_pattern(p);
  }
  separator = " conds=";
  for (const condition* c = q->conditions; c; c = c->next, separator = ",") {
    // The operator appears as its number, and " re" marks a condition whose program is set.
    out += separator + std::string(c->name) + " " + std::to_string(c->op) + " " +
           position(c->literal.type, c->literal.text, c->literal.int_value) +
           (c->program ? " re" : "");
  }
  separator = " ns=";
  for (const namespace_entry* n = q->namespaces; n; n = n->next, separator = ",") {
    out += separator + std::string(n->prefix) + "=<" + n->uri + ">";
  }
  return out;
}
