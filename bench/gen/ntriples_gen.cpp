// A deterministic generator of N-Triples documents shaped like real dumps.
//
// Shape of a document of N statements:
//  - exactly N lines, grouped by subject, all distinct also after the import has
//    dropped language tags and datatypes (so the store keeps N statements);
//  - about N/10 distinct subjects: entities <http://example.org/resource/E<i>>, 1% of
//    them blank nodes _:ent<i>, and for 15% of the entities an address blank node
//    _:addr<i> with a street, a city, a postal code and sometimes a country;
//  - every entity has one rdf:type (40 classes, Zipf frequencies) and exactly one
//    rdfs:label, then 2 to 14 further statements (2% of the entities 20 to 79), of
//    about 50 arcs with Zipf frequencies within each kind of target: links to other
//    entities (half of them to a few popular ones), categories (2000, Zipf), external
//    pages and mailboxes, text and integers;
//  - targets: about 60% resources, 30% literals, 10% xsd:integer; 20% of the text
//    literals carry a language tag, 1% the datatype xsd:string, 2% hold a line feed
//    (written \n), 3% a quote and a backslash, 5% raw UTF-8, 1.5% \u or \U escapes;
//  - a few long items: one long text in a thousand of 0.7 to 1.5 KB, one page
//    address in two thousand of 600 to 1200 bytes; every line stays under 3 KB.
// The output depends only on N and the seed: integer arithmetic and its own random
// source, nothing from the platform's distributions.
#include "gen/ntriples_gen.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Prefix of entity addresses when generate_ntriples gets a null entity_base. Categories and
// classes keep their own prefixes under every base, so two documents with different bases still
// share those targets.
constexpr const char* kResource = "http://example.org/resource/";
constexpr const char* kCategory = "http://example.org/category/";
constexpr const char* kOntology = "http://example.org/ontology/";
constexpr const char* kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
constexpr const char* kXsdString = "http://www.w3.org/2001/XMLSchema#string";

#define ONT "http://example.org/ontology/"
#define FOAF "http://xmlns.com/foaf/0.1/"
#define DCT "http://purl.org/dc/terms/"
#define SKOS "http://www.w3.org/2004/02/skos/core#"

// Optional arcs by kind of target, the most frequent first.
const char* const kLinkArcs[] = {
    FOAF "knows", ONT "relatedTo", DCT "isPartOf", ONT "locatedIn", ONT "author",
    ONT "memberOf", ONT "worksFor", ONT "cites", ONT "publisher", ONT "birthPlace",
    ONT "parent", ONT "child", ONT "spouse", ONT "successor", ONT "predecessor",
    ONT "manufacturer", ONT "sponsor", ONT "influencedBy"};
const char* const kCategoryArcs[] = {DCT "subject", ONT "genre", ONT "field"};
const char* const kPageArcs[] = {FOAF "homepage", "http://www.w3.org/2000/01/rdf-schema#seeAlso",
                                 "http://www.w3.org/2002/07/owl#sameAs", FOAF "depiction",
                                 FOAF "mbox"};
const char* const kTextArcs[] = {"http://www.w3.org/2000/01/rdf-schema#comment", FOAF "name",
                                 DCT "title", SKOS "altLabel", DCT "description",
                                 SKOS "prefLabel", FOAF "nick", ONT "motto", ONT "abstract",
                                 ONT "note"};
// integer() picks the range of values by the end of these names, so a new arc may fall into an
// existing case: "pageCount" does not end in "age" and takes the default range 1 to 5000.
const char* const kIntegerArcs[] = {ONT "year", ONT "population", ONT "rank",
                                    ONT "pageCount", ONT "age", ONT "elevation"};
constexpr const char* kAddressArc = ONT "address";
constexpr const char* kStreetArc = ONT "street";
constexpr const char* kCityArc = ONT "city";
constexpr const char* kPostalCodeArc = ONT "postalCode";
constexpr const char* kCountryArc = ONT "country";
constexpr const char* kGeoHashArc = ONT "geoHash";

#undef ONT
#undef FOAF
#undef DCT
#undef SKOS

// The position sets the frequency, with weight 1/(rank + 1). Place at rank 1 gets about 12% of the
// entities, Museum at rank 38 about 0.6%. Moving either one changes the row counts behind
// GEN_JOIN_CLASS and GEN_PROBE_CLASS.
const char* const kClasses[] = {
    "Person", "Place", "Organisation", "Work", "Book", "Film", "City", "Company",
    "Album", "Animal", "Event", "Building", "River", "Mountain", "Software", "Athlete",
    "Artist", "Politician", "School", "Award", "Ship", "Aircraft", "Language", "Game",
    "Journal", "Station", "Team", "Disease", "Drug", "Protein", "Gene", "Planet", "Food",
    "Holiday", "Instrument", "Theatre", "Lake", "Island", "Museum", "Bridge"};
constexpr long kCategories = 2000;

// Each word must start with an ASCII lower-case letter, because words() capitalises by arithmetic
// on the first byte. "lake" is the word that makes labels match GEN_LABEL_PATTERN once it is
// capitalised.
const char* const kWords[] = {
    "north", "south", "east", "west", "river", "lake", "mountain", "valley", "city",
    "town", "old", "new", "great", "little", "saint", "port", "fort", "green", "red",
    "black", "white", "blue", "golden", "silver", "stone", "wood", "field", "bridge",
    "castle", "hill", "forest", "island", "bay", "harbour", "spring", "summer", "winter",
    "autumn", "house", "hall", "church", "college", "university", "society", "company",
    "records", "press", "games", "studio", "theatre", "opera", "festival", "museum",
    "station", "line", "road", "street", "park", "garden", "tower", "gate", "market",
    "mill", "farm", "alpha", "beta", "gamma", "delta", "omega", "prime", "central",
    "royal", "national", "union", "first", "second", "third", "last", "early", "late",
    "high", "low", "upper", "lower", "grand", "history", "theory", "music", "art",
    "science", "law", "war", "peace", "love", "night", "day", "light", "dark", "fire",
    "water", "earth", "wind", "iron", "glass", "paper", "gold", "empire", "republic",
    "kingdom", "county", "district", "province", "region", "coast", "system", "network",
    "project", "model", "engine", "data", "open", "free", "public"};
const char* const kFirstNames[] = {
    "Anna", "Ben", "Carla", "David", "Elena", "Farid", "Greta", "Hugo", "Ines", "Jonas",
    "Kaito", "Lena", "Marco", "Nadia", "Oskar", "Priya", "Quentin", "Rosa", "Stefan",
    "Tamar", "Umar", "Vera", "Wei", "Xenia", "Yusuf", "Zoe", "José", "Zoë", "Søren",
    "Łukasz", "Ægir", "Chloé", "Björn"};
const char* const kLastNames[] = {
    "Smith", "Jones", "Garcia", "Müller", "Rossi", "Kowalski", "Nakamura", "Dubois",
    "Ivanov", "Andersson", "Novak", "Silva", "Haddad", "Okafor", "Kim", "Nguyen",
    "Schmidt", "Larsen", "Moreau", "Petrović", "Öztürk", "Fernández", "O'Brien", "Zhang",
    "Wang", "Rahman", "Costa", "Jansen"};
const char* const kUnicodeBits[] = {"é", "ß", "ñ", "Ω", "東京", "Москва", "Αθήνα", "القاهرة",
                                    "café", "naïve", "Zürich", "São Paulo", "🙂", "𝄞", "ℝ"};
const char* const kEscapedBits[] = {"été", "😀", "Ærø"};
const char* const kLanguages[] = {"en", "en", "en", "de", "fr", "es", "ja", "en-GB", "pt-BR"};

template <typename T, size_t N>
constexpr long count_of(const T (&)[N]) {
  return long(N);
}

// xoshiro256** seeded through splitmix64: the same numbers on every platform.
class random_source {
 public:
  // The four words come from four different inputs of a one-to-one mixing, so at most one of them
  // is zero. An all-zero state would yield zeros for ever, and no seed can cause it, 0 included.
  explicit random_source(uint64_t seed) {
    for (uint64_t& word : s_) {
      seed += 0x9E3779B97F4A7C15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    // Taken before s_[1] changes below. The order of the following updates matters too, as each
    // reads words already changed by the ones above it.
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n).
  long below(long n) { return long((unsigned __int128)next() * uint64_t(n) >> 64); }
  // Both ends are included: between(-400, 8848) draws below(9249) and shifts it by -400. below()
  // takes the high 64 bits of a 128-bit product, so it uses exactly one draw and has no modulo;
  // its n must be positive.
  long between(long low, long high) { return low + below(high - low + 1); }
  bool per_mille(long k) { return below(1000) < k; }

 private:
  // k must lie in 1 to 63, since a shift by 64 is undefined; the calls use 7 and 45.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// Ranks 0..n-1 with weights proportional to 1/(rank + offset), in integers.
class zipf_table {
 public:
  // Stores running totals of the weights. With n = 3 and offset 1 they are 1000000000000,
  // 1500000000000 and 1833333333333. n and offset must be at least 1: rank 0 divides by offset,
  // and pick() reads the last total. A larger offset flattens the head of the distribution.
  zipf_table(long n, long offset) : cumulative_(size_t(n)) {
    uint64_t total = 0;
    for (long i = 0; i < n; i++) {
      total += 1000000000000ull / uint64_t(i + offset);
      cumulative_[size_t(i)] = total;
    }
  }
  // Draws x below the grand total and finds the first rank whose running total exceeds it, by
  // binary search. In the three-rank example above, x = 1200000000000 gives rank 1.
  long pick(random_source& r) const {
    uint64_t x = uint64_t(r.below(long(cumulative_.back())));
    size_t low = 0, high = cumulative_.size() - 1;
    while (low < high) {
      size_t mid = (low + high) / 2;
      // Equality moves right because a rank's share ends just before its total: x = 1000000000000
      // already belongs to rank 1.
      if (cumulative_[mid] <= x) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return long(low);
  }

 private:
  std::vector<uint64_t> cumulative_;
};

enum target_kind { KIND_RESOURCE, KIND_BLANK, KIND_LITERAL, KIND_INTEGER };

// One statement of the subject being built: the target as written and as stored.
struct statement {
  // Not owned. The pointers passed here are to string constants, so copying or moving a statement
  // is harmless.
  const char* arc;
  target_kind kind;
  std::string written;  // the N-Triples form of the target
  std::string stored;   // the text the store keeps (literal text, IRI, decimal)
  bool language = false;
  bool line_feed = false;
};

void append_escaped(std::string* out, std::string_view text, bool escape_non_ascii) {
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': *out += "\\\""; continue;
      case '\\': *out += "\\\\"; continue;
      case '\n': *out += "\\n"; continue;
      case '\r': *out += "\\r"; continue;
      case '\t': *out += "\\t"; continue;
      default: break;
    }
    if (c < 0x80 || !escape_non_ascii) {
      *out += char(c);
      continue;
    }
    // The lead byte tells how many continuation bytes follow, and the mask on the next line keeps
    // its payload bits. For é, bytes C3 A9: extra is 1, C3 & 1F is 3, and (3 << 6) | 29 gives E9,
    // all in hexadecimal.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    uint32_t point = c & (0x3F >> extra);
    for (int k = 0; k < extra && i + 1 < text.size(); k++) {
      point = (point << 6) | (text[++i] & 0x3F);
    }
    // The longest form, \U with eight digits, takes 10 characters and the terminating zero.
    char code[12];
    snprintf(code, sizeof code, point > 0xFFFF ? "\\U%08X" : "\\u%04X", point);
    *out += code;
  }
}

std::string quoted(std::string_view text, bool escape_non_ascii) {
  std::string out(1, '"');
  append_escaped(&out, text, escape_non_ascii);
  out.push_back('"');
  return out;
}

// base, the letter and the number: the address of an entity or a category.
std::string numbered(const char* base, char letter, long number) {
  std::string out(base);
  out.push_back(letter);
  out.append(std::to_string(number));
  return out;
}

class generator {
 public:
  // An entity takes about 11.5 statements on average: type and label, 8.8 optional ones, and 0.66
  // for the address link and its node. Hence n * 10 / 115 entities, 8695 for n = 100000, with a
  // floor of 10 so that small documents have link targets too.
  generator(long n, uint64_t seed, const char* entity_base)
      : n_(n),
        entity_base_(entity_base),
        r_(seed),
        entities_(n * 10 / 115 > 10 ? n * 10 / 115 : 10),
        popular_(entities_, 1),
        classes_(count_of(kClasses), 1),
        categories_(kCategories, 1),
        words_(count_of(kWords), 4),
        link_arcs_(count_of(kLinkArcs), 1),
        category_arcs_(count_of(kCategoryArcs), 1),
        page_arcs_(count_of(kPageArcs), 1),
        text_arcs_(count_of(kTextArcs), 1),
        integer_arcs_(count_of(kIntegerArcs), 1) {}

  // Good for one call per generator, as the counters in shape_ start at zero only at construction
  // and the loop stops on them.
  int run(FILE* out, ntriples_shape* shape);

 private:
  // Half the links are uniform, half favour low numbers. The range is an estimate made before
  // generation and includes numbers whose subject turned out blank, so a link may name an entity
  // that has no statements of its own.
  long entity() { return r_.below(2) ? r_.below(entities_) : popular_.pick(r_); }
  std::string words(long count, bool title);
  statement text(const char* arc, bool long_text);
  statement integer(const char* arc);
  statement resource(const char* arc, std::string iri);
  statement optional_statement();
  bool add(std::vector<statement>* list, statement s);
  void emit(const std::string& subject, const statement& s);
  bool flush();

  long n_;
  const char* entity_base_;
  // All draws share this one sequence. Adding, dropping or reordering a single draw changes
  // everything generated after it for the same seed.
  random_source r_;
  // Must stay declared before popular_, whose initialiser reads it: members are initialised in the
  // order of declaration.
  long entities_;
  zipf_table popular_, classes_, categories_, words_;
  zipf_table link_arcs_, category_arcs_, page_arcs_, text_arcs_, integer_arcs_;
  std::unordered_set<std::string> seen_;  // arc and stored target of the subject's statements
  std::string buffer_;
  FILE* out_ = nullptr;
  ntriples_shape shape_;
};

// With title every word is capitalised, otherwise just the first. Labels use title, so "lake"
// becomes "Lake" at any position in them.
std::string generator::words(long count, bool title) {
  std::string text;
  for (long i = 0; i < count; i++) {
    if (i) text += ' ';
    size_t start = text.size();
    text += kWords[words_.pick(r_)];
    if (title || i == 0) text[start] = char(text[start] - 'a' + 'A');
  }
  return text;
}

// Builds the plain text first, then its written form with escapes and suffix. long_text selects a
// sentence of 12 to 60 words, or rarely 120 to 240; otherwise the text is a title of 1 to 4 words.
statement generator::text(const char* arc, bool long_text) {
  statement s{arc, KIND_LITERAL, {}, {}};
  std::string body;
  if (long_text && r_.per_mille(1)) {
    body = words(r_.between(120, 240), false) + ".";
  } else if (long_text) {
    body = words(r_.between(12, 60), false) + ".";
  } else {
    body = words(r_.between(1, 4), true);
  }
  bool escape = false;
  // A single draw selects the variant, so a text has at most one of them: 3% quotes and backslash,
  // 2% line feed, 5% raw UTF-8, 1.5% escapes. For example u = 42 adds a line feed, and 115 or more
  // leaves the text plain.
  long u = r_.below(1000);
  if (u < 30) {
    body = "The \"" + body + "\" \\ " + words(2, false);
  } else if (u < 50) {
    // The body holds a real line feed, which quoted() turns into \n, so the statement still takes
    // one line of the file.
    body += "\nsecond line";
    s.line_feed = true;
  } else if (u < 100) {
    body += std::string(" ") + kUnicodeBits[r_.below(count_of(kUnicodeBits))];
  } else if (u < 115) {
    body += std::string(" ") + kEscapedBits[r_.below(count_of(kEscapedBits))];
    escape = true;
  }
  s.written = quoted(body, escape);
  // One draw again, since a literal may carry a language tag or a datatype but not both.
  long v = r_.below(1000);
  if (v < 200) {
    s.written += '@';
    s.written += kLanguages[r_.below(count_of(kLanguages))];
    s.language = true;
  } else if (v < 210) {
    s.written += std::string("^^<") + kXsdString + ">";
  }
  // Moved last, after the written form was made from it. The stored text has neither tag nor
  // datatype, so add() sees texts that differ only there as duplicates.
  s.stored = std::move(body);
  return s;
}

statement generator::integer(const char* arc) {
  std::string_view name(arc);
  long value;
  if (name.ends_with("year")) {
    value = r_.between(1500, 2024);
  } else if (name.ends_with("population")) {
    // Drawing the number of digits first makes small populations as common as large ones: 3 digits
    // give a limit of 1000 and a value from 0 to 999.
    long digits = r_.between(1, 8);
    long limit = 1;
    for (long i = 0; i < digits; i++) limit *= 10;
    value = r_.below(limit);
  } else if (name.ends_with("elevation")) {
    value = r_.between(-400, 8848);
  } else if (name.ends_with("age")) {
    value = r_.between(0, 110);
  } else {
    value = r_.between(1, 5000);
  }
  // to_string gives no leading zeros or plus sign, so equal numbers have equal stored texts and
  // add() can compare them as strings.
  statement s{arc, KIND_INTEGER, {}, std::to_string(value)};
  s.written = "\"" + s.stored + "\"^^<" + kXsdInteger + ">";
  return s;
}

// The address goes between the angle brackets without escaping, so callers must pass characters
// that N-Triples allows there.
statement generator::resource(const char* arc, std::string iri) {
  statement s{arc, KIND_RESOURCE, "<" + iri + ">", {}};
  s.stored = std::move(iri);
  return s;
}

statement generator::optional_statement() {
  // The bands are 43% links, 11.5% categories, 8.2% pages and mailboxes, 25.8% text and 11.5%
  // integers. They differ from the shares of the whole document because each entity's type, label
  // and address add to these: about 8.8 * 0.627 + 1 + 0.35 resources in 11.5 statements make 60%.
  long u = r_.below(1000);
  if (u < 430) {
    return resource(kLinkArcs[link_arcs_.pick(r_)], numbered(entity_base_, 'E', entity()));
  }
  if (u < 545) {
    return resource(kCategoryArcs[category_arcs_.pick(r_)],
                    numbered(kCategory, 'C', categories_.pick(r_)));
  }
  if (u < 627) {
    const char* arc = kPageArcs[page_arcs_.pick(r_)];
    if (std::string_view(arc).ends_with("mbox")) {
      return resource(arc, "mailto:user" + std::to_string(r_.below(10000000)) + "@example.net");
    }
    std::string page = "http://www.example.com/page/" + std::to_string(r_.below(10000000)) + "/";
    if (r_.below(2000) == 0) {
      // The loop ends at 600 bytes or more and another word follows, so such a page counts among
      // the long items in emit().
      size_t length = size_t(r_.between(600, 1200));
      while (page.size() < length) page += kWords[words_.pick(r_)] + std::string("/");
    }
    page += kWords[words_.pick(r_)];
    return resource(arc, page);
  }
  if (u < 885) {
    const char* arc = kTextArcs[text_arcs_.pick(r_)];
    std::string_view name(arc);
    // These arcs take a person's name, without the variants, tags and datatypes of text().
    if (name.ends_with("name") || name.ends_with("nick")) {
      std::string person = std::string(kFirstNames[r_.below(count_of(kFirstNames))]) + " " +
                           kLastNames[r_.below(count_of(kLastNames))];
      statement s{arc, KIND_LITERAL, {}, {}};
      s.written = quoted(person, false);
      s.stored = std::move(person);
      return s;
    }
    return text(arc, name.ends_with("comment") || name.ends_with("abstract") ||
                         name.ends_with("description"));
  }
  return integer(kIntegerArcs[integer_arcs_.pick(r_)]);
}

// Adds s to the subject's list unless the store would take it for one already there.
bool generator::add(std::vector<statement>* list, statement s) {
  // A blank node is a resource to the store.
  char kind = char('0' + (s.kind == KIND_BLANK ? KIND_RESOURCE : s.kind));
  // The separator keeps arc and target apart, and the digit for the kind lets the literal "1999"
  // and the integer 1999 coexist. The subject is left out, so seen_ has to be cleared for each new
  // one.
  std::string key = std::string(s.arc) + '\x01' + kind + s.stored;
  // A duplicate is dropped and not drawn again, so a subject may end up with fewer statements than
  // run() asked for.
  if (!seen_.insert(std::move(key)).second) return false;
  list->push_back(std::move(s));
  return true;
}

// Appends one line to the buffer and counts it. run() measures the remaining room by
// shape_.statements, so every line has to pass through here.
void generator::emit(const std::string& subject, const statement& s) {
  buffer_ += subject;
  buffer_ += " <";
  buffer_ += s.arc;
  buffer_ += "> ";
  buffer_ += s.written;
  buffer_ += " .\n";
  shape_.statements++;
  switch (s.kind) {
    case KIND_RESOURCE:
    case KIND_BLANK: shape_.resources++; break;
    case KIND_LITERAL: shape_.literals++; break;
    case KIND_INTEGER: shape_.integers++; break;
  }
  if (s.language) shape_.language_tagged++;
  if (s.line_feed) shape_.line_feeds++;
  // Measures the stored text in bytes, without quotes, escapes or suffix.
  if (s.stored.size() >= 600) shape_.long_items++;
}

// Returns false on a short write and leaves the buffer as it was; run() then gives up.
bool generator::flush() {
  if (!buffer_.empty() && fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) {
    return false;
  }
  buffer_.clear();
  return true;
}

// The same test as GEN_LABEL_PATTERN, written by hand; the two must change together or
// label_matches no longer agrees with the query.
bool matches_label_pattern(const std::string& text) {
  return text.find("Lake") != std::string::npos || text.find("Rake") != std::string::npos;
}

int generator::run(FILE* out, ntriples_shape* shape) {
  out_ = out;
  long blank_entities = 0, addresses = 0;
  // The id advances for blank entities as well, so the numbers of named subjects have gaps: if id
  // 5 is blank, no subject E5 exists.
  for (long id = 0; shape_.statements < n_; id++) {
    std::string subject;
    bool blank = r_.per_mille(10);
    if (blank) {
      subject = "_:ent" + std::to_string(++blank_entities);
    } else {
      subject = numbered(entity_base_, 'E', id);
      subject.insert(subject.begin(), '<');
      subject.push_back('>');
    }
    seen_.clear();
    std::vector<statement> list;
    long class_rank = classes_.pick(r_);
    std::string class_iri = std::string(kOntology) + kClasses[class_rank];
    // Type and label go in first, so a last subject cut short still has its type. Neither arc
    // occurs in the tables of optional arcs, which keeps both to one per entity.
    add(&list, resource(GEN_RDF_TYPE, class_iri));
    statement label = text(GEN_RDFS_LABEL, false);
    // Must be read before the label is moved into the list.
    bool label_matches = matches_label_pattern(label.stored);
    add(&list, std::move(label));
    // Two draws of 1 to 7 add up to 2 to 14 with a peak at 8; one entity in fifty gets 20 to 79
    // instead.
    long more = r_.per_mille(20) ? r_.between(20, 79) : r_.between(1, 7) + r_.between(1, 7);
    for (long i = 0; i < more; i++) add(&list, optional_statement());
    std::string address;
    if (r_.per_mille(150)) {
      address = "_:addr" + std::to_string(++addresses);
      add(&list, statement{kAddressArc, KIND_BLANK, address, address});
    }

    // The last subject is trimmed to the room left. For a document of one statement the room is 1
    // and just the type is written. The loop condition keeps the room at 1 or more, so every
    // subject counted below has a line.
    long room = n_ - shape_.statements;
    long written = long(list.size()) < room ? long(list.size()) : room;
    // Takes the first named subject that starts at or past the middle, is written in full and has
    // 10 to 20 statements. An empty probe_subject means none was found yet, and it can stay empty
    // in a small document.
    if (shape_.probe_subject.empty() && !blank && shape_.statements >= n_ / 2 &&
        written == long(list.size()) && written >= 10 && written <= 20) {
      shape_.probe_subject = subject.substr(1, subject.size() - 2);
      shape_.probe_subject_statements = written;
    }
    shape_.subjects++;
    if (blank) shape_.blank_nodes++;
    if (class_iri == GEN_PROBE_CLASS) shape_.probe_class_subjects++;
    for (long i = 0; i < written; i++) {
      const statement& s = list[size_t(i)];
      emit(subject, s);
      if (class_iri == GEN_JOIN_CLASS && std::string_view(s.arc) == GEN_JOIN_ARC) {
        shape_.join_rows++;
      }
      if (label_matches && std::string_view(s.arc) == GEN_RDFS_LABEL) shape_.label_matches++;
      // An address node is counted at its one link, so it counts even if the document ends before
      // its own statements.
      if (s.kind == KIND_BLANK) shape_.blank_nodes++;
    }
    // Runs only if the link to the address was written and room is left. The node's statements
    // follow those of its entity, so both subjects stay grouped.
    if (written == long(list.size()) && !address.empty() && shape_.statements < n_) {
      seen_.clear();
      std::vector<statement> parts;
      std::string street = std::to_string(r_.between(1, 999)) + " " + words(1, true) + " Street";
      add(&parts, statement{kStreetArc, KIND_LITERAL, quoted(street, false), street});
      add(&parts, resource(kCityArc, numbered(entity_base_, 'E', entity())));
      // Starting at 1000 avoids leading zeros, which an integer would lose when stored.
      std::string code = std::to_string(r_.between(1000, 99999));
      add(&parts, statement{kPostalCodeArc, KIND_INTEGER,
                            "\"" + code + "\"^^<" + kXsdInteger + ">", code});
      if (r_.per_mille(300)) {
        add(&parts, resource(kCountryArc, numbered(kCategory, 'C', r_.below(200))));
      }
      if (r_.per_mille(100)) {
        char hash[16];
        // The value is below 2^28 and so fits seven hexadecimal digits: 255 gives u00000ff.
        snprintf(hash, sizeof hash, "u%07lx", r_.below(1L << 28));
        add(&parts, statement{kGeoHashArc, KIND_LITERAL, quoted(hash, false), hash});
      }
      shape_.subjects++;
      for (const statement& s : parts) {
        if (shape_.statements >= n_) break;
        emit(address, s);
      }
    }
    // Checked between subjects, so the buffer exceeds 1 MiB by no more than one entity and its
    // address.
    if (buffer_.size() >= (size_t(1) << 20) && !flush()) return -1;
  }
  if (!flush()) return -1;
  *shape = shape_;
  return 0;
}

}  // namespace

int generate_ntriples(const char* path, long statements, uint64_t seed, ntriples_shape* shape,
                      const char* entity_base) {
  // Closes the file on the early returns below. Opening truncates an existing file, and a failed
  // run leaves whatever was written so far.
  std::unique_ptr<FILE, int (*)(FILE*)> out(fopen(path, "wb"), fclose);
  if (!out) return -1;
  generator g(statements, seed, entity_base ? entity_base : kResource);
  if (g.run(out.get(), shape) != 0) return -1;
  // Ownership is taken back because the result of fclose matters: data still buffered by stdio may
  // fail to reach the file only then.
  FILE* file = out.release();
  if (ferror(file)) {
    fclose(file);
    errno = EIO;
    return -1;
  }
  return fclose(file) == 0 ? 0 : -1;
}

double rapper_parse_seconds(const char* path, long* parsed) {
  // The count is in rapper's messages on standard error, so that stream is merged into the pipe.
  std::string command = "rapper -c -i ntriples '" + std::string(path) + "' 2>&1";
  auto start = std::chrono::steady_clock::now();
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  char line[512];
  while (fgets(line, sizeof line, out)) {
    // Skips the 9 characters of "returned " to reach the number. *parsed keeps its old value if no
    // line has that text.
    if (const char* at = strstr(line, "returned ")) *parsed = atol(at + 9);
  }
  // Waits for the process to end before the clock is read, so the time covers the whole run,
  // including the start of the shell.
  int rc = pclose(out);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc == 0 ? elapsed : -1;
}
