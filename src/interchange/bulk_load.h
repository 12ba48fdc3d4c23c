// A load, or an insert from a document, into a database that holds no statement: its
// statements go to the store's bulk build (its index files built outside the log) in
// place of batches under guards, and a load's source-log lines are written beside.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "store/store.h"

class bulk_load {
 public:
  // Begins a build when the database holds no statement (active() then). log_number and
  // log_file are the load's source log (nullptr for an insert).
  bulk_load(const char* db_name, const char* log_number, FILE* log_file);
  bulk_load(const bulk_load&) = delete;
  bulk_load& operator=(const bulk_load&) = delete;
  ~bulk_load();  // ends the build, and removes what was not published
  bool active() const { return build_ != nullptr; }
  // 0, or why no build could begin (a negative code) when the database was empty.
  int begin_error() const { return begin_error_; }

  // Keeps statements in the document's order and writes the source-log lines of those
  // kept; *refused counts those over the store's limits. 0, or a negative code.
  int add(batch_statement* items, size_t n, int* refused);

  // Builds and publishes the files once every statement is added, and counts the new
  // ones. When the store asks for it, writes the statements through the logged path
  // with replay (batches in the document's order; a negative result stops it) instead.
  // 0, or a negative code: nothing of the build is stored, and the load's lines are
  // taken out of its log again.
  int finish(int (*replay)(void* context, batch_statement* items, size_t n), void* context);
  // Gives the build up after a failure of the import: nothing is stored, and the load's
  // lines are taken out of its log again. 0, or a negative code.
  int abandon() { return take_lines_back(); }

 private:
  int drop_repeated_lines();
  int take_lines_back();

  bulk_build* build_ = nullptr;
  int begin_error_ = 0;
  FILE* log_ = nullptr;
  long log_start_ = 0;
  // The kept statements whose texts hold line feeds, with how many: their lines span
  // that many more lines of the log.
  std::vector<std::pair<uint64_t, uint32_t>> long_lines_;
  uint64_t kept_ = 0;
};
