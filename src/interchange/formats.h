// The format codes the interchange reads and writes (inside the interchange only).
#pragma once

// The values of the query record's format_code, which lives above this subsystem.
namespace doc_format {
constexpr int RDF_XML = 0;
constexpr int RSS = 1;
constexpr int NTRIPLES = 3;
constexpr int TURTLE = 4;
constexpr int CSV = 5;
}  // namespace doc_format
