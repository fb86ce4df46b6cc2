// Malformed migration files in a folder between two good ones, run through
// the engine on any database: each gives its fixed error, nothing of the file
// is applied, and the file before it stays applied.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/tarnix/db.h"
#include "pkg/tarnix/errors.h"
#include "testing/testing.h"
#include "tests/reliability_util.h"

namespace tarnix::reliability {

struct BadFile {
  std::string name, contents;
  const base::Error* error;  // null: a failing statement (the driver's QueryError)
  // The end of the error's text when it is more than the fixed error's.
  std::string messageEnd = {};
};

inline std::vector<BadFile> BadFiles() {
  const std::string create = "create table bad_x (id int);\n";
  const std::string nul(1, '\0');
  return {
      {"empty file", "", &ErrParseMissingUp},
      {"no up marker", create, &ErrParseMissingUp},
      {"statement before the up marker", create + "-- migrate:up\n" + create + "-- migrate:down\n",
       &ErrParseUnexpectedStmt},
      {"no down marker", "-- migrate:up\n" + create, &ErrParseMissingDown},
      {"down marker above the up marker", "-- migrate:down\n-- migrate:up\n" + create,
       &ErrParseMissingDown},
      {"two down markers", "-- migrate:up\n" + create + "-- migrate:down\n-- migrate:down\n",
       &ErrParseMissingUp},
      {"good first section, second without down marker",
       "-- migrate:up\n" + create +
           "-- migrate:down\n-- migrate:up\ncreate table bad_y (id int);\n",
       &ErrParseMissingDown},
      // The database clients would stop reading at the NUL: the second
      // table would never exist, yet the version would be recorded. Down
      // blocks are checked on the way up too, so nothing is applied that
      // could not be rolled back.
      {"NUL byte in the up block",
       "-- migrate:up\n" + create + "create table bad_y (id int);" + nul + "\n-- migrate:down\n",
       &ErrParseNulByte, "/002_bad.sql: migration holds a NUL byte at line 3, column 29"},
      {"NUL byte in the down block",
       "-- migrate:up\n" + create + "-- migrate:down\ndrop table bad_x;" + nul + "drop table good_a;\n",
       &ErrParseNulByte, "/002_bad.sql: migration holds a NUL byte at line 4, column 18"},
      {"failing second statement",
       "-- migrate:up\n" + create + "insert into no_such_table values (1);\n-- migrate:down\n",
       nullptr},
  };
}

// `makeDB` gives an engine on a fresh database for the folder, logging to
// the stream; `query` runs a one-value query on that database.
inline void CheckBadFiles(const std::function<DB(const std::string&, std::ostream&)>& makeDB,
                          const std::function<std::string(const std::string&)>& query) {
  for (const BadFile& bad : BadFiles()) {
    SCOPED_TRACE(bad.name);
    testutil::TempDir set;
    set.Write("001_good.sql", "-- migrate:up\ncreate table good_a (id int);\n-- migrate:down\n");
    set.Write("002_bad.sql", bad.contents);
    set.Write("003_good.sql", "-- migrate:up\ncreate table good_c (id int);\n-- migrate:down\n");
    std::ostringstream log;
    DB db = makeDB(set.path(), log);
    base::Status s = db.CreateAndMigrate();
    ASSERT_FALSE(s.has_value());
    if (bad.error) {
      EXPECT_TRUE(base::Is(s.error(), *bad.error)) << s.error().Message();
      if (bad.messageEnd.empty()) {
        EXPECT_EQ(s.error().Message(), bad.error->Message());
      } else {
        EXPECT_THAT(s.error().Message(), ::testing::EndsWith(bad.messageEnd));
      }
    } else {
      EXPECT_NE(base::As<QueryError>(s.error()), nullptr) << s.error().Message();
    }
    EXPECT_EQ(CountLines(log.str(), "Applying: 002_bad.sql"), 1) << log.str();
    EXPECT_EQ(CountLines(log.str(), "Applying: 003_good.sql"), 0) << log.str();
    EXPECT_EQ(query("select count(*) from schema_migrations"), "1");
    EXPECT_EQ(query("select version from schema_migrations"), "001");
    EXPECT_EQ(query("select count(*) from good_a"), "0");
    EXPECT_THAT(query("select count(*) from bad_x"), ::testing::StartsWith("error: "));
    EXPECT_THAT(query("select count(*) from bad_y"), ::testing::StartsWith("error: "));
    EXPECT_THAT(query("select count(*) from good_c"), ::testing::StartsWith("error: "));
  }
}

}  // namespace tarnix::reliability
