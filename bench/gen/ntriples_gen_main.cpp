// Writes a generated N-Triples document and prints its figures.
//
// Usage: ntriples_gen STATEMENTS OUT.nt [--seed=S]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/ntriples_gen.h"

// Reads the arguments, has the document written and prints the figures gathered on the way. The
// seed option may stand anywhere; of the other arguments the first is the count and a later one
// the path. It exits with 0 on success, 1 when writing fails and 2 on wrong usage.
int main(int argc, char** argv) {
  const char* path = nullptr;
  long statements = -1;
  uint64_t seed = GEN_DEFAULT_SEED;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--seed=", 7) == 0) {
      seed = strtoull(argv[i] + 7, nullptr, 10);
    } else if (statements < 0) {
      statements = strtol(argv[i], nullptr, 10);
    } else {
      path = argv[i];
    }
  }
  // Text that is not a number parses as 0 and is refused here, before the output file is opened
  // and emptied.
  if (!path || statements <= 0) {
    fprintf(stderr, "usage: ntriples_gen STATEMENTS OUT.nt [--seed=S]\n");
    return 2;
  }
  ntriples_shape shape;
  if (generate_ntriples(path, statements, seed, &shape) != 0) {
    // errno must still be that of the failed write, so nothing may be called in between.
    fprintf(stderr, "cannot write %s: %s\n", path, strerror(errno));
    return 1;
  }
  printf("statements %ld\nsubjects %ld\nblank nodes %ld\n", shape.statements, shape.subjects,
         shape.blank_nodes);
  printf("targets: resources %ld, literals %ld, integers %ld\n", shape.resources, shape.literals,
         shape.integers);
  printf("literals with a language tag %ld, with a line feed %ld; long items %ld\n",
         shape.language_tagged, shape.line_feeds, shape.long_items);
  printf("subject %s: %ld statements\n", shape.probe_subject.c_str(),
         shape.probe_subject_statements);
  printf("subjects of rdf:type <%s>: %ld\n", GEN_PROBE_CLASS, shape.probe_class_subjects);
  printf("<%s> targets of subjects of rdf:type <%s>: %ld\n", GEN_JOIN_ARC, GEN_JOIN_CLASS,
         shape.join_rows);
  printf("labels matching %s: %ld\n", GEN_LABEL_PATTERN, shape.label_matches);
  return 0;
}
