/*
 * Pins the exact text that DescribeFailedBlock gives for a failed migration block. Each test that
 * expects text fills a FailedBlock, wraps it together with a plain error in a BlockFailure through
 * MakeError, and compares the whole returned string, so that one changed space fails it. The
 * expected text has two parts: where the block failed, then what of it remains in the database.
 */
#include "cmd/migrate/failed_block.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/error.h"
#include "pkg/tarnix/db.h"

namespace tarnix::cli {
namespace {

// `column` and `offset` are given apart because the printed position uses the one and the caret
// the other: At(5, 4, ..., 7) prints :5:4 but sets the caret under byte 7, counted from 0.
FailedBlock::Location At(int line, int column, std::string source, size_t offset) {
  return {line, column, std::move(source), offset};
}

TEST(DescribeFailedBlockTest, PointsIntoTheFile) {
  // 243 bytes, of which 100 are shown. With the failure at byte 120 both ends are cut: 40 bytes
  // before it, BAD, and 57 after.
  const std::string longLine = std::string(120, 'a') + "BAD" + std::string(120, 'b');
  struct Case {
    const char* name;
    FailedBlock block;
    std::string want;
  };
  const std::string path = "db/pg/migrations/001_x.sql";
  // Leaves `up`, `inTransaction` and `refused` at their defaults, which the expected text shows to
  // mean an up block that was rolled back. The 3 of blockLine is printed only in the case without
  // a location.
  auto block = [&](std::optional<FailedBlock::Location> loc) {
    FailedBlock b;
    b.path = path;
    b.version = "001";
    b.blockLine = 3;
    b.location = std::move(loc);
    return b;
  };
  // Each caret line has 4 spaces of indent, then the width of the text shown before the failure.
  // In the escaped case that is \t 2, x 1, \x01 4, y 1, \xff 4 and the two-byte \xc3\xa9 1, so 13
  // columns for 7 bytes.
  const Case cases[] = {
      {"caret under the column", block(At(5, 8, "create tabel x (id int);", 7)),
       path + ":5:8\n    create tabel x (id int);\n           ^\n"},
      {"control bytes escaped, the caret after them", block(At(5, 4, "\tx\x01y\xff\xc3\xa9z", 7)),
       path + ":5:4\n    \\tx\\x01y\\xff\xc3\xa9z\n" + std::string(4 + 13, ' ') + "^\n"},
      {"after the end of the line", block(At(4, 4, "abc", 3)), path + ":4:4\n    abc\n       ^\n"},
      {"long line cut around the failure", block(At(9, 121, longLine, 120)),
       path + ":9:121\n    ..." + std::string(40, 'a') + "BAD" + std::string(57, 'b') + "...\n" +
           std::string(4 + 3 + 40, ' ') + "^\n"},
      {"long line cut at its end only", block(At(9, 2, longLine, 1)),
       path + ":9:2\n    " + std::string(100, 'a') + "...\n     ^\n"},
      {"no position", block(std::nullopt),
       path + ":3: in the up block that starts here (the database gave no position)\n"},
  };
  const std::string rolledBack =
      "The up block ran in a transaction, which was rolled back; version 001 was not recorded "
      "as applied.\n";
  for (const Case& c : cases) {
    base::Error err = base::MakeError<BlockFailure>(base::NewError("boom"), c.block);
    EXPECT_EQ(DescribeFailedBlock(err), c.want + rolledBack) << c.name;
    // The error line itself stays the block's error.
    EXPECT_EQ(err.Message(), "boom");
  }
}

TEST(DescribeFailedBlockTest, ADownBlockInATransactionKeepsItsVersion) {
  FailedBlock b;
  b.path = "db/sqlite/migrations/002_y.sql";
  b.version = "002";
  b.up = false;
  b.blockLine = 7;
  EXPECT_EQ(DescribeFailedBlock(base::MakeError<BlockFailure>(base::NewError("x"), b)),
            b.path +
                ":7: in the down block that starts here (the database gave no position)\n"
                "The down block ran in a transaction, which was rolled back; version 002 is "
                "still recorded as applied.\n");
}

// A file its text refused ran not at all, up or down.
TEST(DescribeFailedBlockTest, ARefusedFileSaysNothingRan) {
  FailedBlock b;
  b.path = "db/pg/migrations/003_z.sql";
  b.version = "003";
  b.refused = true;
  b.location = At(9, 1, "COMMIT;", 0);
  const std::string where = b.path + ":9:1\n    COMMIT;\n    ^\n";
  EXPECT_EQ(DescribeFailedBlock(base::MakeError<BlockFailure>(base::NewError("x"), b)),
            where + "No part of the file was run; version 003 was not recorded as applied.\n");
  // Only the half about the record changes with the direction: a refused up leaves no record, a
  // refused down leaves the one there was.
  b.up = false;
  EXPECT_EQ(DescribeFailedBlock(base::MakeError<BlockFailure>(base::NewError("x"), b)),
            where + "No part of the file was run; version 003 is still recorded as applied.\n");
}

TEST(DescribeFailedBlockTest, SaysWhatStayedOutsideATransaction) {
  const std::string path = "db/sqlite/migrations/002_y.sql";
  FailedBlock b;
  b.path = path;
  b.version = "002";
  b.inTransaction = false;
  b.location = At(4, 1, "insert into nowhere values (1);", 0);
  const std::string where = path + ":4:1\n    insert into nowhere values (1);\n    ^\n";

  FailedBlock none = b;
  EXPECT_EQ(DescribeFailedBlock(base::MakeError<BlockFailure>(base::NewError("x"), none)),
            where +
                "The up block ran outside a transaction; no statement of it had taken effect "
                "before the failing one.\nVersion 002 was not recorded as applied.\n");

  FailedBlock some = b;
  // Each statement is listed on one line. The second is cut at its first line feed; the third is
  // cut after 72 bytes, the 8 of select ' and 64 of the 80 x.
  some.applied = {{2, "create table a (id int);"},
                  {3, "create table b (\n  id int\n);"},
                  {3, "select '" + std::string(80, 'x') + "';"}};
  EXPECT_EQ(
      DescribeFailedBlock(base::MakeError<BlockFailure>(base::NewError("x"), some)),
      where +
          "The up block ran outside a transaction; these statements ran before the failing one "
          "and took effect:\n"
          "  " +
          path +
          ":2: create table a (id int);\n"
          "  " +
          path +
          ":3: create table b ( ...\n"
          "  " +
          path + ":3: select '" + std::string(64, 'x') +
          "...\n"
          "Version 002 was not recorded as applied; undo these statements by hand, or make them "
          "safe to repeat, before running again.\n");

  FailedBlock down = some;
  down.up = false;
  down.applied.resize(1);
  // No statement failed here, so the text speaks of all statements instead of those before the
  // failing one, and blockLine gives the place.
  down.allStatementsRan = true;
  down.location.reset();
  down.blockLine = 7;
  EXPECT_EQ(DescribeFailedBlock(base::MakeError<BlockFailure>(base::NewError("x"), down)),
            path +
                ":7: in the down block that starts here (the database gave no position)\n"
                "The down block ran outside a transaction; all its statements took effect:\n"
                "  " +
                path +
                ":2: create table a (id int);\n"
                "Version 002 is still recorded as applied; undo these statements by hand, or "
                "make them safe to repeat, before running again.\n");
}

// An error without a BlockFailure gives an empty string, so a caller can print the result after
// any error.
TEST(DescribeFailedBlockTest, OtherErrorsAddNothing) {
  EXPECT_EQ(DescribeFailedBlock(base::NewError("plain")), "");
}

}  // namespace
}  // namespace tarnix::cli
