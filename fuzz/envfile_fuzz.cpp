// Fuzzes the env-file reader on arbitrary file contents: reading never
// crashes, values never keep a leading or trailing quote, and the process
// environment is put back after each input so inputs do not pile up.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/migrate/env_file.h"
#include "pkg/base/fs.h"

extern char** environ;

namespace {

std::vector<std::string>& savedEnvironment() {
  static auto* saved = [] {
    auto* v = new std::vector<std::string>();
    for (char** e = environ; *e != nullptr; ++e) v->emplace_back(*e);
    return v;
  }();
  return *saved;
}

void restoreEnvironment() {
  clearenv();
  for (std::string& entry : savedEnvironment()) putenv(entry.data());
}

bool quoted(const std::string& v) {
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  return !v.empty() && (isQuote(v.front()) || isQuote(v.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  savedEnvironment();
  tarnix::base::UniqueFd fd(memfd_create("envfile", MFD_CLOEXEC));
  if (fd.get() < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fd.get(), data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  auto config = tarnix::cli::loadEnvFile(path);
  fd.Close();
  if (config && (quoted(config->DatabaseURL) || quoted(config->MigrationsDir) ||
                 quoted(config->SchemaFile))) {
    std::abort();
  }
  restoreEnvironment();
  return 0;
}
