// Placeholder bodies of the store's operations until the store lands.
#include "store/store.h"

// Constant, so the difference between two readings is 0.
uint32_t assertion_count() { return 0; }
void count_assertion() {}
// Non-zero tells the caller that start-up failed, while shut-down below still reports success.
int triple_store_init() { return 1; }
int triple_store_deinit() { return 0; }
const char* data_directory() { return nullptr; }
// No name resolves to a database, so callers must handle null.
database_handle* get_database(const char*) { return nullptr; }
int open_named_database(const char*, int, database_handle**) { return ERR_FAILED; }
const char* database_name(const database_handle*) { return nullptr; }
int sync_database(const char*) { return ERR_FAILED; }
database_guard::database_guard(database_handle* db, mode m) : db_(db), mode_(m) {}
// The name is ignored and db_ keeps its default of nullptr, so handle() returns null.
database_guard::database_guard(const char*, mode m) : mode_(m) {}
// Clears the source's handle so that only one guard refers to the database after a move.
database_guard::database_guard(database_guard&& other) noexcept : db_(other.db_), mode_(other.mode_) {
  other.db_ = nullptr;
}
database_guard::~database_guard() {}
// Statement calls fail without reading their arguments, and nothing is counted.
int assert_triple(const char*, const char*, const char*, term_value, int) { return ERR_FAILED; }
int unassert_triple(const char*, const char*, const char*, term_value, int) { return ERR_FAILED; }
int update_triple_indexes(const char*, const char*, const char*, term_value, int, int, const char*) {
  return ERR_FAILED;
}
void trace_statement(uint32_t, const char*, const char*, const char*, term_value, int) {}
int has_assertion(const char*, const char*, const char*, int, term_value) { return ERR_FAILED; }
// The look-ups fail without touching the output pointer, so a caller must test the result before
// using it.
int get_targets(const char*, const char*, const char*, result_set**) { return ERR_FAILED; }
int get_arcs_out(const char*, const char*, result_set**) { return ERR_FAILED; }
int get_arcs_in(const char*, int, term_value, result_set**) { return ERR_FAILED; }
int get_arc_sources(const char*, const char*, result_set**) { return ERR_FAILED; }
int get_sources(const char*, int, term_value, const char*, result_set**) { return ERR_FAILED; }
int find_statements(const char*, const char*, const char*, int, term_value, result_set**) {
  return ERR_FAILED;
}
// Any walk ends at its first step, and the accessors below return the same code without writing
// their outputs.
int result_next(result_set*) { return RESULT_END; }
int result_value(const result_set*, term_value*) { return RESULT_END; }
int result_length(const result_set*, int32_t*) { return RESULT_END; }
int result_type(const result_set*, int32_t*) { return RESULT_END; }
int result_subject(const result_set*, const char**) { return RESULT_END; }
int result_arc(const result_set*, const char**) { return RESULT_END; }
std::string_view result_text(const result_set*) { return {}; }
// Accepts any pointer, null included, so result_closer can run on every path.
int result_close(result_set*) { return 0; }
// Returns 0 yet sets neither output, so callers must initialise number and file themselves and
// test them afterwards.
int open_source_log(const char*, const char*, const char**, FILE**, int) { return 0; }
