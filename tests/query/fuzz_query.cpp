// Any bytes as a request text, up to the first NUL. A parse that succeeds gives a
// record of a known operation that holds the text, and whose names and URL are taken
// from it; the record is freed after.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "query/query.h"

namespace {

constexpr int32_t kOperations[] = {OP_SELECT, OP_LOAD,   OP_UNLOAD, OP_ENTER,        OP_LEAVE,
                                   OP_INSERT, OP_DELETE, OP_CREATE, OP_DROP,         OP_LOGIN,
                                   OP_EXPORT, OP_DELETE_WHERE, OP_DELETE_FROM_SOURCE, OP_INSERT_FROM_SOURCE};

void require(bool holds) {
  if (!holds) abort();
}

// Null, or a text that the request holds.
void require_taken_from(const char* part, const std::string& text) {
  require(!part || text.find(part) != std::string::npos);
}

void check(const query& q, const std::string& text) {
  require(q.text && text == q.text);
  bool known = false;
  for (int32_t op : kOperations) known = known || q.optype == op;
  require(known);
  require_taken_from(q.db_name, text);
  require_taken_from(q.url, text);
  for (const variable* v = q.variables; v; v = v->next) require_taken_from(v->name, text);
  for (const condition* c = q.conditions; c; c = c->next) require_taken_from(c->name, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string text = bytes.c_str();
  query* q = nullptr;
  int rc = parse_query(bytes.c_str(), &q);
  if (rc == -1) require(q == nullptr);
  if (rc == 0) {
    require(q != nullptr);
    check(*q, text);
  }
  query_free(q);
  return 0;
}
