// The initializer and deinitializer lists that start and stop every subsystem.
#include "access/access.h"
#include "exec/exec.h"
#include "interchange/interchange.h"
#include "query/query.h"
#include "server/server.h"
#include "store/store.h"

namespace {

using lifecycle_step = int (*)();

constexpr lifecycle_step INITIALIZERS[] = {
    triple_store_init, import_init, command_parsers_init, global_namespaces_init, access_init, server_init,
};

// Not the reverse of the initializers: the server goes first so that no connection
// thread is left when the tables it reads are released.
constexpr lifecycle_step DEINITIALIZERS[] = {
    server_deinit, access_deinit, triple_store_deinit, import_deinit, command_parsers_deinit,
    global_namespaces_deinit,
};

template <size_t N>
int run_all(const lifecycle_step (&steps)[N]) {
  int failed = 0;
  for (lifecycle_step step : steps) {
    if (step() != 0) failed++;
  }
  return failed;
}

}  // namespace

int run_initializers() { return run_all(INITIALIZERS); }

int run_deinitializers() { return run_all(DEINITIALIZERS); }
