#include "pkg/sqldb/sqldb.h"

namespace tarnix::sqldb {

std::string ServerError::Message() const {
  std::string s = severity_ + ": " + message_;
  if (!sqlstate_.empty()) s += " (SQLSTATE " + sqlstate_ + ")";
  return s;
}

std::unique_ptr<Handle> OpenPostgres(std::string) { return nullptr; }

}  // namespace tarnix::sqldb
