// The benchmarks' generator of N-Triples documents of a realistic shape, with the
// figures the benchmarks check replies against.
#pragma once

#include <cstdint>
#include <string>

// The class, arc and label pattern that the server benchmark's queries ask for.
constexpr const char* GEN_RDF_TYPE = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* GEN_RDFS_LABEL = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr const char* GEN_PROBE_CLASS = "http://example.org/ontology/Museum";
constexpr const char* GEN_JOIN_CLASS = "http://example.org/ontology/Place";
constexpr const char* GEN_JOIN_ARC = "http://purl.org/dc/terms/subject";
// A regular expression that a text matches exactly when it holds "Lake" or "Rake".
constexpr const char* GEN_LABEL_PATTERN = "[LR]ake";

constexpr uint64_t GEN_DEFAULT_SEED = 1;

// Figures of one generated document. Counts of rows are those the server gives when
// the document is its only content.
struct ntriples_shape {
  long statements = 0;   // lines written, all distinct also as stored statements
  long subjects = 0;     // distinct subjects
  long blank_nodes = 0;  // distinct blank nodes
  long resources = 0;    // statements by kind of target
  long literals = 0;
  long integers = 0;
  long language_tagged = 0;   // literals written with a language tag
  long line_feeds = 0;        // literals holding a line feed
  long long_items = 0;        // literals and resources of 600 bytes or more
  std::string probe_subject;  // a subject in the second half of the document
  long probe_subject_statements = 0;
  long probe_class_subjects = 0;  // subjects whose rdf:type is GEN_PROBE_CLASS
  long join_rows = 0;             // pairs (a subject of GEN_JOIN_CLASS, its GEN_JOIN_ARC target)
  long label_matches = 0;         // rdfs:label statements whose text GEN_LABEL_PATTERN matches
};

// The start of the entities' addresses of a second document, so that none of its
// statements is one of a first document's (with another seed as well).
constexpr const char* GEN_SECOND_ENTITY_BASE = "http://example.org/second/";
constexpr uint64_t GEN_SECOND_SEED = 2;

// Writes exactly `statements` distinct statements to path, byte-identical for the same
// count, seed and entity base (nullptr: the default, http://example.org/resource/), and
// fills *shape. 0, or -1 when the file cannot be written (errno set).
int generate_ntriples(const char* path, long statements, uint64_t seed, ntriples_shape* shape,
                      const char* entity_base = nullptr);

// Seconds that `rapper -c` takes to parse and count the N-Triples file at path (its
// count goes to *parsed), or a negative value when it cannot be run or fails.
double rapper_parse_seconds(const char* path, long* parsed);
