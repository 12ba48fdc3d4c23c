// The command dispatch: the first keyword picks one of eleven parsers from a table;
// each reads its command's words into the query record.
#include <cstdio>
#include <cstring>

#include "query/parse.h"
#include "runtime/config.h"
#include "runtime/strings.h"

namespace {

using command_parser = int (*)(query*);

// A keyword token [start, end) of the request text. end is 0 when no token was left,
// start then being the text's length: so "%i;%i" of a missing word reads "length;0".
struct token {
  int start;
  int end;
};

token read_token(const query* q, int offset) {
  token t{offset, 0};
  t.end = next_token(q->text, &t.start);
  return t;
}

bool is(const query* q, token t, const char* keyword) {
  return token_matches(q->text, t.start, t.end, keyword) != 0;
}

bool word_follows(const query* q, int offset) { return read_token(q, offset).end != 0; }

int syntax_error(query* q, token t, const char* text) {
  snprintf(q->message, sizeof q->message, "%i;%i%s", t.start, t.end, text);
  return ERR_SYNTAX;
}

// Copies the name token into *field; ERR_SYNTAX when no token was left.
int take_name(const query* q, token t, char** field) {
  if (!t.end) return ERR_SYNTAX;
  *field = copy_range(q->text + t.start, q->text + t.end);
  return *field ? STATUS_OK : out_of_memory();
}

// The name after a keyword of select, insert or delete, whose errors carry a span.
int take_spanned_name(query* q, token t, char** field) {
  return t.end ? take_name(q, t, field) : syntax_error(q, t, "");
}

struct format_word {
  const char* word;
  int32_t code;
};

// In the order tested: "r" is rss, "rd" rdf_xml.
constexpr format_word format_words[] = {
    {"rss", FORMAT_RSS},          {"rdf_xml", FORMAT_RDF_XML}, {"ntriples", FORMAT_NTRIPLES},
    {"turtle", FORMAT_TURTLE},    {"csv", FORMAT_CSV},
};

// FORMAT [<url>] from *offset; moves *offset past what it read.
int parse_format_source(query* q, int* offset) {
  token w = read_token(q, *offset);
  const format_word* found = nullptr;
  for (const format_word& f : format_words) {
    if (is(q, w, f.word)) {
      found = &f;
      break;
    }
  }
  if (!found) return ERR_UNRECOGNIZED_FORMAT;
  q->format = found->code;
  scanner s = make_scanner(q->text, w.end);
  q->url = scan_angle_uri(&s);
  if (s.out_of_memory) return out_of_memory();
  *offset = int(s.cur2 - s.start);
  return STATUS_OK;
}

// Literal triples from offset up to the first place where no pattern starts, each
// pushed at the head of patterns. end is the offset the first trace line reports.
int parse_triple_list(query* q, int offset, int end, bool trace) {
  std::string_view text(q->text);
  for (;;) {
    if (trace) log_output(LOG_TRACE, "before next_triple(), qstring: %s\n", q->text + offset);
    pattern* p = nullptr;
    triple_result r = next_triple(text, offset, &end, &p);
    if (trace) {
      log_output(LOG_TRACE, "after next_triple(), end-start: %i ; end: %i\n", end - offset,
                 end);
    }
    switch (r) {
      case PATTERN_NONE: return STATUS_OK;
      case PATTERN_NO_MEMORY: return out_of_memory();
      case PATTERN_MALFORMED: return syntax_error(q, {offset, end}, "");
      case PATTERN_FOUND:
        p->next = q->patterns;
        q->patterns = p;
        offset = end;
    }
  }
}

// select LIST from NAME where WHERE; LIST is "*" or variables, possibly none.
int parse_select(query* q) {
  const char* text = q->text;
  token first = read_token(q, 0);
  if (!is(q, first, "select")) return syntax_error(q, first, ":Missing select!");
  int pos = first.end;
  variable** tail = &q->variables;
  for (;;) {
    while (text[pos] && (is_space(text[pos]) || text[pos] == ',')) pos++;
    if (!text[pos]) return syntax_error(q, {pos, pos}, "");
    token item{pos, pos};
    while (text[item.end] && !is_space(text[item.end]) && text[item.end] != ',') item.end++;
    pos = item.end;
    if (is(q, item, "from")) break;
    if (q->select_all) return syntax_error(q, item, ":Missing from!");
    if (text[item.start] == '?') {
      auto* v = static_cast<variable*>(query_allocate(sizeof(variable)));
      if (!v) return out_of_memory();
      *tail = v;
      tail = &v->next;
      v->selected = 1;
      v->name = copy_range(text + item.start + 1, text + item.end);
      if (!v->name) return out_of_memory();
    } else if (item.end - item.start == 1 && text[item.start] == '*' && !q->variables) {
      q->select_all = 1;
    } else {
      return syntax_error(q, item, "");
    }
  }
  token name = read_token(q, pos);
  if (int rc = take_spanned_name(q, name, &q->db_name)) return rc;
  token where = read_token(q, name.end);
  if (!is(q, where, "where")) return syntax_error(q, where, ":Missing where!");
  q->output = OUTPUT_TAB_DELIMITED;
  return parse_where_clause(q, where.end);
}

// KEYWORD SECOND NAME of insert and delete, whose errors carry a span; *next is the
// word after the name.
int parse_statement_head(query* q, const char* keyword, const char* second,
                         const char* missing_second, token* next) {
  token first = read_token(q, 0);
  if (!is(q, first, keyword)) return syntax_error(q, first, "");
  token word = read_token(q, first.end);
  if (!is(q, word, second)) return syntax_error(q, word, missing_second);
  token name = read_token(q, word.end);
  if (int rc = take_spanned_name(q, name, &q->db_name)) return rc;
  *next = read_token(q, name.end);
  return STATUS_OK;
}

// The statements of a document: "from" FORMAT [<url>], the rest ignored.
int parse_document(query* q, int32_t op, token from) {
  q->optype = op;
  int pos = from.end;
  return parse_format_source(q, &pos);
}

// insert into NAME, then from FORMAT [<url>] or literal triples.
int parse_insert(query* q) {
  token next{};
  if (int rc = parse_statement_head(q, "insert", "into", ":Missing into.", &next)) return rc;
  if (is(q, next, "from")) return parse_document(q, OP_INSERT_FROM_SOURCE, next);
  return parse_triple_list(q, next.start, next.end, false);
}

// delete from NAME, then where WHERE, from FORMAT [<url>] or literal triples.
int parse_delete(query* q) {
  token next{};
  if (int rc = parse_statement_head(q, "delete", "from", ":Missing from.", &next)) return rc;
  if (is(q, next, "where")) {
    q->optype = OP_DELETE_WHERE;
    q->output = OUTPUT_NONE;
    if (int rc = parse_where_clause(q, next.end)) return rc;
    for (variable* v = q->variables; v; v = v->next) v->selected = 1;
    return STATUS_OK;
  }
  if (is(q, next, "from")) return parse_document(q, OP_DELETE_FROM_SOURCE, next);
  if (!next.end) return STATUS_OK;
  return parse_triple_list(q, next.start, next.end, true);
}

// KEYWORD NAME at the end of the text, into db_name.
int parse_final_name(query* q, int offset, const char* keyword) {
  token word = read_token(q, offset);
  if (!is(q, word, keyword)) return ERR_SYNTAX;
  token name = read_token(q, word.end);
  if (int rc = take_name(q, name, &q->db_name)) return rc;
  return word_follows(q, name.end) ? ERR_SYNTAX : STATUS_OK;
}

// load FORMAT [<url>] into NAME
int parse_load(query* q) {
  token first = read_token(q, 0);
  if (!is(q, first, "load")) return ERR_SYNTAX;
  int pos = first.end;
  if (int rc = parse_format_source(q, &pos)) return rc;
  return parse_final_name(q, pos, "into");
}

// unload file [<url>] from NAME
int parse_unload(query* q) {
  token first = read_token(q, 0);
  if (!is(q, first, "unload")) return ERR_SYNTAX;
  token file = read_token(q, first.end);
  if (!is(q, file, "file")) return ERR_SYNTAX;
  scanner s = make_scanner(q->text, file.end);
  q->url = scan_angle_uri(&s);
  if (s.out_of_memory) return out_of_memory();
  return parse_final_name(q, int(s.cur2 - s.start), "from");
}

// export NAME [raw] to FORMAT [<url>]
int parse_export(query* q) {
  token first = read_token(q, 0);
  if (!is(q, first, "export")) return ERR_SYNTAX;
  token name = read_token(q, first.end);
  if (int rc = take_name(q, name, &q->db_name)) return rc;
  token word = read_token(q, name.end);
  if (is(q, word, "raw")) {
    q->raw = 1;
    word = read_token(q, word.end);
  }
  if (!is(q, word, "to")) return ERR_SYNTAX;
  int pos = word.end;
  if (int rc = parse_format_source(q, &pos)) return rc;
  return word_follows(q, pos) ? ERR_SYNTAX : STATUS_OK;
}

// KEYWORD database NAME, the rest ignored.
int parse_database_command(query* q, const char* keyword) {
  token first = read_token(q, 0);
  if (!is(q, first, keyword)) return ERR_SYNTAX;
  token database = read_token(q, first.end);
  if (!is(q, database, "database")) return ERR_SYNTAX;
  return take_name(q, read_token(q, database.end), &q->db_name);
}

int parse_create(query* q) { return parse_database_command(q, "create"); }
int parse_drop(query* q) { return parse_database_command(q, "drop"); }

// KEYWORD namespace XMLNS...; *after is the offset past the xmlns token.
int parse_namespace_command(query* q, const char* keyword, int* after) {
  token first = read_token(q, 0);
  if (!is(q, first, keyword)) return ERR_SYNTAX;
  token ns = read_token(q, first.end);
  if (!is(q, ns, "namespace")) return ERR_SYNTAX;
  token xmlns = read_token(q, ns.end);
  if (!xmlns.end || !starts_with_nocase(q->text + xmlns.start, "xmlns")) return ERR_SYNTAX;
  *after = xmlns.end;
  return take_name(q, xmlns, &q->xmlns);
}

// enter namespace XMLNS URI, the rest ignored.
int parse_enter(query* q) {
  int pos = 0;
  if (int rc = parse_namespace_command(q, "enter", &pos)) return rc;
  return take_name(q, read_token(q, pos), &q->namespace_uri);
}

// leave namespace XMLNS
int parse_leave(query* q) {
  int pos = 0;
  if (int rc = parse_namespace_command(q, "leave", &pos)) return rc;
  return word_follows(q, pos) ? ERR_SYNTAX : STATUS_OK;
}

// login USER [PASSWORD], both words with quotes and escapes decoded.
int parse_login(query* q) {
  token first = read_token(q, 0);
  if (!is(q, first, "login")) return ERR_SYNTAX;
  scanner s = make_scanner(q->text, first.end);
  login_credentials* login = &q->login;
  login->user = scan_word(&s);
  if (!login->user) return out_of_memory();
  if (!*login->user) {
    free_login(login);
    return ERR_SYNTAX;
  }
  login->password = scan_word(&s);
  if (!login->password) return out_of_memory();
  for (const char* p = s.cur2; p != s.end; p++) {
    if (!is_space(*p)) {
      free_login(login);
      return ERR_SYNTAX;
    }
  }
  return STATUS_OK;
}

struct first_keyword {
  const char* word;
  int32_t op;
};

constexpr first_keyword first_keywords[] = {
    {"select", OP_SELECT}, {"load", OP_LOAD},     {"unload", OP_UNLOAD},
    {"enter", OP_ENTER},   {"drop", OP_DROP},     {"leave", OP_LEAVE},
    {"insert", OP_INSERT}, {"delete", OP_DELETE}, {"create", OP_CREATE},
    {"login", OP_LOGIN},   {"export", OP_EXPORT},
};

// Slot i parses operation i + 1.
constexpr command_parser command_parsers[] = {
    parse_select, parse_load,   parse_unload, parse_enter, parse_leave, parse_insert,
    parse_delete, parse_create, parse_drop,   parse_login, parse_export,
};

}  // namespace

int parse_query(const char* text, query** out) {
  int32_t op = 0;
  for (const first_keyword& k : first_keywords) {
    if (starts_with_nocase_after_spaces(text, k.word)) {
      op = k.op;
      break;
    }
  }
  if (!op) return ERR_UNRECOGNIZED_COMMAND;
  auto* q = static_cast<query*>(query_allocate(sizeof(query)));
  char* copy = copy_text(text);
  if (!q || !copy) {
    free_memory(q);
    free_memory(copy);
    return out_of_memory();
  }
  q->text = copy;
  q->optype = op;
  *out = q;
  return command_parsers[op - 1](q);
}

int command_parsers_init() { return STATUS_OK; }
int command_parsers_deinit() { return STATUS_OK; }
