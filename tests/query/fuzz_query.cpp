// Any bytes as a request text, up to the first NUL; the record is freed after.
#include <cstddef>
#include <cstdint>
#include <string>

#include "query/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  query* q = nullptr;
  parse_query(text.c_str(), &q);
  query_free(q);
  return 0;
}
