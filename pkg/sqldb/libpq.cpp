#include "pkg/sqldb/libpq.h"
#include "pkg/sqldb/sqldb.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnix::sqldb {

const base::Error ErrLibpqUnavailable = base::NewError("libpq is not available");

namespace {

// libpq's soname, unchanged since PostgreSQL 8.0; Debian's package libpq5.
constexpr const char* kLibpqSoname = "libpq.so.5";

struct Loaded {
  Libpq functions;
  std::string error;  // empty once every function was found
};

Loaded load() {
  Loaded l;
  // RTLD_LOCAL: libpq's symbols serve this table only.
  void* lib = ::dlopen(kLibpqSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    l.error = std::string("PostgreSQL URLs need libpq (package libpq5), which could not be loaded: ") +
              (why != nullptr ? why : kLibpqSoname);
    return l;
  }
#define TARNIX_LIBPQ_LOOKUP(name)                                                      \
  if (l.error.empty()) {                                                               \
    l.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name));       \
    if (l.functions.name == nullptr) {                                                 \
      l.error = std::string("the libpq loaded (") + kLibpqSoname + ") lacks " #name;   \
    }                                                                                  \
  }
  TARNIX_LIBPQ_FUNCTIONS(TARNIX_LIBPQ_LOOKUP)
#undef TARNIX_LIBPQ_LOOKUP
  // The library stays loaded for the life of the process.
  return l;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

base::Status LoadLibpq() {
  if (const std::string& error = loaded().error; !error.empty()) {
    return base::Mark(base::NewError(error), ErrLibpqUnavailable);
  }
  return {};
}

const Libpq& Pq() {
  const Loaded& l = loaded();
  if (!l.error.empty()) {
    // A way into the handle that skipped LoadLibpq: a fault of this program.
    std::fprintf(stderr, "libpq used before it was loaded: %s\n", l.error.c_str());
    std::abort();
  }
  return l.functions;
}

}  // namespace tarnix::sqldb
