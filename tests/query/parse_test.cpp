// Request texts of the eleven commands and their where clauses: the record each makes,
// or the code and the exact message the client sees.
#include <gtest/gtest.h>

#include "describe.h"
#include "query/query.h"

namespace {

// Compares what parse_query makes of a request text with a row of expected values. Each table
// groups related requests, and its test hands the rows one by one to check, which parses, compares
// and frees. Rows share no state, so their order does not matter. A request that picks a command
// but then fails still yields a record with what was read so far, and the rows pin that too.
struct Case {
  const char* request;
  // 0 is success. In these tables -1 means that no command matched, -2 is a syntax error, -3 a
  // where clause without a pattern, -8 a selected variable left unmatched by the patterns, and -9
  // a missing or unknown format word.
  int rc;
  // Offsets into the request as "start;end", in some rows followed by a colon and a text. When a
  // keyword or name is wanted but the request is used up, start is the text length and end is 0:
  // "select ?x from db" has 17 characters and gives "17;0:Missing where!". Codes other than -2
  // come with an empty message.
  const char* message;
  const char* record;  // describe_query of the record; null when none is made
};

void check(const Case& c) {
  SCOPED_TRACE(c.request);
  query* q = nullptr;
  EXPECT_EQ(parse_query(c.request, &q), c.rc);
  // Without a record there is no message to read, so the row's message is not compared and nothing
  // needs freeing.
  if (!c.record) {
    EXPECT_EQ(q, nullptr);
    return;
  }
  // ASSERT_NE returns from check, not from the test, so a null record is not dereferenced below
  // and the caller's loop goes on with the next row.
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q->text, c.request);
  EXPECT_STREQ(q->message, c.message);
  EXPECT_EQ(describe_query(q), c.record);
  query_free(q);
}

// Once a command is picked, the record exists with its op set, even if the command's own parser
// then refuses the keyword: "selection" fails with -2 and a span over the whole token, 0 to 9. The
// create and login rows fail too, but with an empty message. In "\x80select" the C++ escape ends
// at the s, which is no hexadecimal digit; before "delete" it would swallow d and e.
const Case kDispatch[] = {
    {"", -1, "", nullptr},
    {"lo", -1, "", nullptr},
    {"help me", -1, "", nullptr},
    {",select ?x from db where (?x <a> <b>)", -1, "", nullptr},  // a comma is not skipped
    {"\x80select ?x from db where (?x <a> <b>)", -1, "", nullptr},
    {"  SELECT ?x from db where (?x <a> <b>)", 0, "", "op=1 db=db out=3 vars=x:sc pats=(V:x R:a R:b)"},
    {"\t\n\v\f\rselect from db where (<a> <b> <c>)", 0, "", "op=1 db=db out=3 pats=(R:a R:b R:c)"},
    // The dispatch tests a prefix; the parser wants the whole keyword.
    {"selection ?x from db where (?x <a> <b>)", -2, "0;9:Missing select!", "op=1"},
    {"creates database db", -2, "", "op=8"},
    {"loginalice pw", -2, "", "op=10"},
};

TEST(ParseQuery, Dispatch) {
  for (const Case& c : kDispatch) check(c);
}

// The words from and where may be cut to a prefix, down to f and w. In vars, s goes with a
// selected variable, and c joins it once a pattern uses the name; "y:" is a variable that only a
// pattern names. A star selects the variables of the patterns and cannot be mixed with named ones.
// A comma separates ?y,?z but stays part of the database name in db,x.
const Case kSelect[] = {
    {"select ?x from db wher (?x <a> ?y)", 0, "", "op=1 db=db out=3 vars=x:sc,y: pats=(V:x R:a V:y)"},
    {"select ?x FROM db where (?x <a> <b>)", 0, "", "op=1 db=db out=3 vars=x:sc pats=(V:x R:a R:b)"},
    {"select ?x f db w (?x <a> <b>)", 0, "", "op=1 db=db out=3 vars=x:sc pats=(V:x R:a R:b)"},
    {"select ?x ?y,?z from db where (?x ?y ?z)", 0, "",
     "op=1 db=db out=3 vars=x:sc,y:sc,z:sc pats=(V:x V:y V:z)"},
    {"select * from db where (?s <p> ?o) ?(?o <q> ?s)", 0, "",
     "op=1 db=db all out=3 vars=s:sc,o:sc pats=(V:s R:p V:o) ?(V:o R:q V:s)"},
    {"select from db where (<a> <b> <c>)", 0, "", "op=1 db=db out=3 pats=(R:a R:b R:c)"},
    {"select ?x from db where (?x <a> <b>) (<c> ?x 'l i t') (<d> <e> -3)", 0, "",
     "op=1 db=db out=3 vars=x:sc pats=(V:x R:a R:b) (R:c V:x L:l i t) (R:d R:e I:-3)"},
    {"select ?x from db,x where (?x <a> <b>)", 0, "", "op=1 db=db,x out=3 vars=x:sc pats=(V:x R:a R:b)"},
    {"select * ?x from db where (?x <a> <b>)", -2, "9;11:Missing from!", "op=1 all"},
    {"select ?x * from db where (?x <a> <b>)", -2, "10;11", "op=1 vars=x:s"},
    {"select ** from db where (?x <a> <b>)", -2, "7;9", "op=1"},
    {"select x from db where (?x <a> <b>)", -2, "7;8", "op=1"},
    {"select ?x", -2, "9;9", "op=1 vars=x:s"},
    {"select ?x ,, ", -2, "13;13", "op=1 vars=x:s"},
    {"select", -2, "6;6", "op=1"},
    {"select ?x from db", -2, "17;0:Missing where!", "op=1 db=db vars=x:s"},
    {"select ?x from db (?x <a> <b>)", -2, "18;21:Missing where!", "op=1 db=db vars=x:s"},
    {"select ?x from", -2, "14;0", "op=1 vars=x:s"},
    // Only the first record of a name is marked, and names keep their case.
    {"select ?x ?x from db where (?x <a> ?y)", -8, "", "op=1 db=db out=3 vars=x:sc,x:s,y: pats=(V:x R:a V:y)"},
    {"select ?X from db where (?x <a> <b>)", -8, "", "op=1 db=db out=3 vars=X:s,x: pats=(V:x R:a R:b)"},
    {"select ? from db where (? <a> <b>)", 0, "", "op=1 db=db out=3 vars=:sc pats=(V: R:a R:b)"},
};

// The -8 rows parse to the end and fail because a selected variable has s without c: the second ?x
// in one, the capital ?X in the other. An error in the variable list spans the offending token,
// such as 7 to 9 for "**".
TEST(ParseQuery, Select) {
  for (const Case& c : kSelect) check(c);
}

// Every row starts with "select ?v from db where (?v <p> ?w)", 35 characters.
const Case kWhere[] = {
    {"select ?v from db where (?v <p> ?w) a ?w = 5 u p for <urn:p> n o t", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) conds=w 13 I:5 ns=p=<urn:p>"},
    {"select ?v from db where (?v <p> ?w) AND ?w > -1 and ?w != 9 ?w <= 3 , ?v >= 2", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) conds=w 11 I:-1,w 14 I:9,w 15 I:3,v 16 I:2"},
    {"select ?v from db where (?v <p> ?w) and ?w< 1 ?w == 2 ?w <> 3 ?w= 4", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) conds=w 12 I:1,w 13 I:2,w 14 I:3,w 13 I:4"},
    {"select ?v from db where (?v <p> ?w) and ?w ne 'a' ?w NE <b> ?w Ne 'c' ?w eq \"d\"", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) conds=w 2 L:a,w 2 R:b,w 2 L:c,w 3 L:d"},
    {"select ?v from db where (?v <p> ?w) and ?w =~ 'ab*' ?w ~~ <x.y> ?w !~ '^z'", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) conds=w 4 L:ab* re,w 4 R:x.y re,w 5 L:^z re"},
    // A comma after a resource separates; after a quoted literal it joins the literal.
    {"select ?v from db where (?v <p> ?w) and ?w eq <r>, ?w eq 'a', ?w = 2", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) conds=w 3 R:r,w 3 L:a,,w 13 I:2"},
    {"select ?v from db where (?v <p> ?w) and ?w = 1, ?w = 2", -2, "45;46", "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    // A trailing separator is consumed; "and" may introduce an empty list.
    {"select ?v from db where (?v <p> ?w) and ?w = 1 and", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) conds=w 13 I:1"},
    {"select ?v from db where (?v <p> ?w) and ?w = 1 , ,", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) conds=w 13 I:1"},
    {"select ?v from db where (?v <p> ?w) and using p for <u>", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) ns=p=<u>"},
    {"select ?v from db where (?v <p> ?w) and", 0, "", "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) andy ?w = 1", -2, "36;47:Unrecognized end.",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) a ?w = 1 a ?v = 2", -2, "45;53:Unrecognized end.",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) conds=w 13 I:1"},
    {"select ?v from db where (?v <p> ?w) and ?z = 1", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) conds=z 13 I:1"},
    // Operator words: a refused keyword, one glued to its term, a missing one.
    {"select ?v from db where (?v <p> ?w) and ?w where 1", -2, "43;48",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) and ?w ='a'", -2, "43;47",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) and ?w", -2, "42;42", "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    // A literal of the wrong kind: the span covers the term as scanned.
    {"select ?v from db where (?v <p> ?w) and ?w = 'a'", -2, "45;48",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) and ?w eq 5", -2, "46;47",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) and ?w eq ?v", -2, "47;48",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) and ?w eq", -2, "45;45",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    // A faulty regular expression fails the whole list.
    {"select ?v from db where (?v <p> ?w) and ?w = 1 ?w =~ '*a'", -2, "53;57",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    // Namespace declarations.
    {"select ?v from db where (?v <p> ?w) using dc: for <urn:a b> x FOR <>", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) ns=dc:=<urn:a b>,x=<>"},
    {"select ?v from db where (?v <p> ?w) using output t", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) using dc output t", -2, "42;53:Unrecognized end.",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) using dc for", -2, "48;48",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) using dc for urn", -2, "49;49",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) using a for <u> dc for <urn:x", -2, "59;65",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) non-null using p for <u>", -2, "45;60:Unrecognized end.",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) using p for <u> non-null", 0, "",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w) ns=p=<u>"},
    // Output clause.
    {"select ?v from db where (?v <p> ?w) output rdf-xml", 0, "", "op=1 db=db out=1 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) o J", 0, "", "op=1 db=db out=2 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) output VARIABLE-LIST ,", 0, "",
     "op=1 db=db out=4 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) output", -2, "42;0:Unrecognized output format!",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) output xml", -2, "43;46:Unrecognized output format!",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) output t and ?w = 1", -2, "45;55:Unrecognized end.",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    // Patterns: a comma ends the list; a malformed one is spanned from where its scan began.
    {"select ?v from db where (?v <p> ?w), (?w <q> ?v)", -2, "37;48:Unrecognized end.",
     "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v <p> ?w) (?w 'q' ?v)", -2, "35;43", "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    {"select ?v from db where (?v 'p' ?w)", -2, "23;31", "op=1 db=db out=3 vars=v:s"},
    {"select ?v from db where (?v <p> ?w", -2, "23;34", "op=1 db=db out=3 vars=v:s"},
    {"select ?v from db where (?v <p> ?w) , ", 0, "", "op=1 db=db out=3 vars=v:sc,w: pats=(V:v R:p V:w)"},
    // Without a pattern: -3 once the rest parsed.
    {"select from db where", -3, "", "op=1 db=db out=3"},
    {"select ?v from db where and ?v = 1", -3, "", "op=1 db=db out=3 vars=v:s conds=v 13 I:1"},
    {"select ?v from db where and ?v = 'x'", -2, "33;36", "op=1 db=db out=3 vars=v:s"},
    {"select ?v from db where ?v", -2, "24;26:Unrecognized end.", "op=1 db=db out=3 vars=v:s"},
};

// A condition reads as name, operator code and value. Codes 11 to 16 come from >, <, =, !=, <= and
// >= and want an integer; 2 to 5 come from ne, eq, =~ and !~ and want a literal or a resource. So
// = 'a' fails: "and" covers 36 to 39, ?w 40 to 42, = 43 to 44, and the literal gives "45;48".
// Conditions and namespaces reach the record only as a whole list, so one bad entry drops the good
// ones before it. "Unrecognized end." spans from the first unread token to the end of the text.
TEST(ParseQuery, WhereClause) {
  // The clauses come in the order and, using, output; in "output t and ?w = 1" the late "and" is
  // therefore refused at 45.
  for (const Case& c : kWhere) check(c);
}

// Insert and plain delete list the last pattern first: a, then d in the request is described as d,
// then a. The list ends quietly at a comma or a stray word, the rest is not read, and the code
// stays 0. A pattern that opens and then goes wrong gives -2 but keeps those before it: in "28;37"
// the scan starts behind the first pattern and stops behind 'b'.
const Case kInsertDelete[] = {
    {"insert into db (<a> <b> <c>) (<d> <e> 'f')", 0, "", "op=6 db=db pats=(R:d R:e L:f) (R:a R:b R:c)"},
    {"insert into db (<a> <b> <c>), (<d> <e> <f>)", 0, "", "op=6 db=db pats=(R:a R:b R:c)"},
    {"insert into db (?x <b> 5) ?(<a> <b> <c>) junk (<d> <e> <f>)", 0, "",
     "op=6 db=db pats=?(R:a R:b R:c) (V:x R:b I:5)"},
    {"insert into db", 0, "", "op=6 db=db"},
    {"INSERT I db junk", 0, "", "op=6 db=db"},
    {"insert into db (<a> <b> <c>) (<a> 'b' <c>)", -2, "28;37", "op=6 db=db pats=(R:a R:b R:c)"},
    {"insert into db (<a> <b> <c>", -2, "15;27", "op=6 db=db"},
    {"insert into db from ntriples <file:x.nt> more words", 0, "",
     "op=15 db=db fmt=3 url=<file:x.nt>"},
    {"insert into db fr csv", 0, "", "op=15 db=db fmt=5"},
    {"insert into db from xml <file:x>", -9, "", "op=15 db=db fmt=0"},
    {"insert db", -2, "7;9:Missing into.", "op=6"},
    {"insert", -2, "6;0:Missing into.", "op=6"},
    {"insert into", -2, "11;0", "op=6"},
    {"inserted into db", -2, "0;8", "op=6"},
    {"delete from db (<a> <b> <c>) (<d> <e> 5)", 0, "", "op=7 db=db pats=(R:d R:e I:5) (R:a R:b R:c)"},
    {"delete from db", 0, "", "op=7 db=db"},
    {"delete from db junk", 0, "", "op=7 db=db"},
    {"delete from db (<a> <b>)", -2, "15;23", "op=7 db=db"},
    {"delete from db where (?s <a> ?o)", 0, "", "op=12 db=db vars=s:s,o:s pats=(V:s R:a V:o)"},
    {"delete from db w (?s <a> ?o) output v", 0, "", "op=12 db=db out=4 vars=s:s,o:s pats=(V:s R:a V:o)"},
    {"delete from db where", -3, "", "op=12 db=db"},
    {"delete from db where (?s <a> ?o) junk", -2, "33;37:Unrecognized end.",
     "op=12 db=db vars=s:,o: pats=(V:s R:a V:o)"},
    {"delete from db from turtle <u>", 0, "", "op=13 db=db fmt=4 url=<u>"},
    {"delete from db f rdf", 0, "", "op=13 db=db fmt=0"},
    {"delete from db from", -9, "", "op=13 db=db fmt=0"},
    {"delete", -2, "6;0:Missing from.", "op=7"},
    {"delete into db", -2, "7;11:Missing from.", "op=7"},
    {"delete from", -2, "11;0", "op=7"},
    {"deletes from db", -2, "0;7", "op=7"},
};

// The word after the database name changes op: where turns 7 into 12, and from turns 6 into 15 and
// 7 into 13. With op 12 the variables get their s only if the whole request parses, as the junk
// row shows.
TEST(ParseQuery, InsertDelete) {
  for (const Case& c : kInsertDelete) check(c);
}

// These commands must use up the whole request: a word left over gives -2, while trailing commas
// pass. fmt=0 goes with rdf_xml but is also there when no format was read, so it does not prove
// that one was recognised. Formats can be cut short, and the length matters: r gives 1, rd gives
// 0. The URL may be left out. For export the first word is the database name, even when it is raw.
const Case kDocuments[] = {
    {"load ntriples <file:x.nt> into db", 0, "", "op=2 db=db fmt=3 url=<file:x.nt>"},
    {"load rdf_xml into db", 0, "", "op=2 db=db fmt=0"},
    {"load r <u> into db", 0, "", "op=2 db=db fmt=1 url=<u>"},
    {"load rd <> i db ,,", 0, "", "op=2 db=db fmt=0 url=<>"},
    {"load TURTLE <a b> into db", 0, "", "op=2 db=db fmt=4 url=<a b>"},
    {"load ntriples <file:x.nt> into db more", -2, "", "op=2 db=db fmt=3 url=<file:x.nt>"},
    {"load turtle <u into db", -2, "", "op=2 fmt=4"},  // no ">": the rest is the URL's
    {"load rdf_xml <u> into", -2, "", "op=2 fmt=0 url=<u>"},
    {"load rdf_xml <u> onto db", -2, "", "op=2 fmt=0 url=<u>"},
    {"load xml <file:x> into db", -9, "", "op=2 fmt=0"},
    {"load", -9, "", "op=2 fmt=0"},
    {"loads rss <u> into db", -2, "", "op=2 fmt=0"},
    {"unload file <file:x> from db", 0, "", "op=3 db=db url=<file:x>"},
    {"unload f from db", 0, "", "op=3 db=db"},
    {"unload file <u> from", -2, "", "op=3 url=<u>"},
    {"unload file <u> from db extra", -2, "", "op=3 db=db url=<u>"},
    {"unload <u> from db", -2, "", "op=3"},
    {"export db to ntriples <file:x>", 0, "", "op=11 db=db fmt=3 url=<file:x>"},
    {"export raw to ntriples <file:x>", 0, "", "op=11 db=raw fmt=3 url=<file:x>"},
    {"export db r t n <file:x>", 0, "", "op=11 db=db fmt=3 url=<file:x> raw"},
    {"export db raw to csv", 0, "", "op=11 db=db fmt=5 raw"},
    {"export", -2, "", "op=11 fmt=0"},
    {"export db", -2, "", "op=11 db=db fmt=0"},
    {"export db raw", -2, "", "op=11 db=db fmt=0 raw"},
    {"export db to csv <f> x", -2, "", "op=11 db=db fmt=5 url=<f>"},
    {"export db to xml", -9, "", "op=11 db=db fmt=0"},
};

TEST(ParseQuery, Documents) {
  for (const Case& c : kDocuments) check(c);
}

// Trailing words are ignored by create and enter but refused by leave and login. A shortened
// keyword must be a prefix: DATA passes for database, ns does not pass for namespace. Login wants
// a user name that is not empty, while the password may be missing, which the brackets show as
// pw=[]. When login fails, neither value is in the record, whereas a failed leave keeps the xmlns
// it read.
const Case kOthers[] = {
    {"create database db,x trailing", 0, "", "op=8 db=db,x"},
    {"CREATE DATA x", 0, "", "op=8 db=x"},
    {"create database", -2, "", "op=8"},
    {"create db", -2, "", "op=8"},
    {"drop database db", 0, "", "op=9 db=db"},
    {"drop database", -2, "", "op=9"},
    {"enter namespace xmlns:dc <urn:dc>", 0, "", "op=4 xmlns=xmlns:dc uri=<urn:dc>"},
    {"enter n XMLNS urn:x rest", 0, "", "op=4 xmlns=XMLNS uri=urn:x"},
    {"enter namespace xml x", -2, "", "op=4"},
    {"enter namespace xmlns", -2, "", "op=4 xmlns=xmlns"},
    {"enter ns xmlns:a <u>", -2, "", "op=4"},
    {"leave namespace xmlns:dc", 0, "", "op=5 xmlns=xmlns:dc"},
    {"leave namespace xmlns:dc ,,", 0, "", "op=5 xmlns=xmlns:dc"},
    {"leave namespace xmlns:dc extra", -2, "", "op=5 xmlns=xmlns:dc"},
    {"leave namespace", -2, "", "op=5"},
    {"login alice secret", 0, "", "op=10 user=[alice] pw=[secret]"},
    {"login alice", 0, "", "op=10 user=[alice] pw=[]"},
    {"login 'al ice' \"p w\"  ", 0, "", "op=10 user=[al ice] pw=[p w]"},
    {"login a\\'b c\\\\d", 0, "", "op=10 user=[a'b] pw=[c\\d]"},
    {"login", -2, "", "op=10"},
    {"login ''", -2, "", "op=10"},
    {"login (alice", -2, "", "op=10"},
    {"login alice pw extra", -2, "", "op=10"},
    {"login alice pw(", -2, "", "op=10"},
};

TEST(ParseQuery, OtherCommands) {
  for (const Case& c : kOthers) check(c);
}

}  // namespace
