// The rule table: what each rule blocks and its safe form. The README, the
// manual page and docs/lint.md describe the same rules; a test keeps them
// listing every id.
#include <array>

#include "pkg/lint/lint.h"

namespace tarnix::lint {
namespace {

// Holds the linter's fixed list of rules and answers lookups on it: Rules() hands out the whole
// table, FindRule() one entry by its id, and LevelName() the word for an entry's level. The table
// is built at compile time and is not changed afterwards, so the span and the pointers given out
// stay valid while the program runs. Entries are filled by position: swapping the two neighbouring
// flags, or the two texts, still compiles but changes the rule. The entry about SQLite alone has
// false, true; those about CONCURRENTLY have true, false. Errors come first, then warnings, then
// the note.
constexpr std::array kRules{
    Rule{"parse", Level::kError, true, true,
         "a file that cannot be read, that the migration parser or the SQL tokenizer refuses, or "
         "whose lock_timeout option is no duration never applies",
         "fix the file so that it reads and parses: an up and a down marker, closed quotes and "
         "comments, a lock_timeout with a unit"},
    Rule{"concurrently-in-transaction", Level::kError, true, false,
         "CREATE INDEX, DROP INDEX, REINDEX or DETACH PARTITION with CONCURRENTLY cannot run "
         "inside a transaction block, so the migration fails every time",
         "put the statement in a section of its own marked -- migrate:up transaction:false"},
    Rule{"outside-transaction-only", Level::kError, true, true,
         "VACUUM, CREATE or DROP DATABASE, CREATE or DROP TABLESPACE and ALTER SYSTEM refuse to "
         "run inside a transaction block",
         "put the statement in a section of its own marked -- migrate:up transaction:false"},
    Rule{"transaction-control", Level::kError, true, true,
         "a COMMIT, END, ABORT, ROLLBACK or PREPARE TRANSACTION in a transactional block would "
         "end the transaction that also records the migration's version, so the engine refuses "
         "to run the block",
         "drop the statement, or mark the section transaction:false and manage the transaction "
         "in the block"},
    Rule{"sqlite-alter-table", Level::kError, false, true,
         "SQLite's ALTER TABLE has only RENAME TO, RENAME COLUMN, ADD COLUMN (no PRIMARY KEY, "
         "UNIQUE, NOT NULL without a default, or non-constant default) and DROP COLUMN, one "
         "action per statement; any other form fails",
         "rebuild the table: CREATE TABLE new, INSERT INTO new SELECT ... FROM old, DROP TABLE "
         "old, ALTER TABLE new RENAME TO old"},
    Rule{"index-without-concurrently", Level::kWarning, true, false,
         "CREATE INDEX, DROP INDEX and REINDEX without CONCURRENTLY on a table that already "
         "exists block every write to it until they finish",
         "use CONCURRENTLY, in a section marked transaction:false"},
    Rule{"volatile-default", Level::kWarning, true, false,
         "ADD COLUMN with a volatile default (random(), gen_random_uuid(), clock_timestamp(), "
         "nextval(), a serial type, an identity or a stored generated column) rewrites the whole "
         "table under an ACCESS EXCLUSIVE lock",
         "add the column without a default (or with a constant one), set the default, then "
         "backfill the rows in batches"},
    Rule{"column-type-rewrite", Level::kWarning, true, false,
         "ALTER COLUMN ... TYPE rewrites the table and rebuilds its indexes under an ACCESS "
         "EXCLUSIVE lock, unless the new type is binary-compatible (to text or to an unbounded "
         "varchar)",
         "add a column of the new type, backfill it in batches, and switch the application over "
         "to it"},
    Rule{"set-not-null", Level::kWarning, true, false,
         "SET NOT NULL scans the whole table under an ACCESS EXCLUSIVE lock, unless a validated "
         "CHECK (column IS NOT NULL) already proves it",
         "ADD CONSTRAINT c CHECK (column IS NOT NULL) NOT VALID, VALIDATE CONSTRAINT c in a "
         "transaction of its own (a later migration or a transaction:false section), then SET "
         "NOT NULL"},
    Rule{"constraint-not-valid", Level::kWarning, true, false,
         "a foreign key or CHECK added without NOT VALID, or validated in the transaction that "
         "added it, checks every row while it holds a lock that blocks writes (a foreign key: on "
         "both tables)",
         "ADD CONSTRAINT ... NOT VALID, then VALIDATE CONSTRAINT in a transaction of its own (a "
         "later migration or a transaction:false section)"},
    Rule{"unique-without-index", Level::kWarning, true, false,
         "ADD UNIQUE or ADD PRIMARY KEY builds its index under an ACCESS EXCLUSIVE lock, "
         "blocking reads and writes until it is built",
         "CREATE UNIQUE INDEX CONCURRENTLY first, then ADD CONSTRAINT ... UNIQUE USING INDEX"},
    Rule{"drop-column", Level::kWarning, true, true,
         "dropping a column breaks the running application that still reads or writes it",
         "stop using the column in the application first, deploy, then drop it in a later "
         "migration"},
    Rule{"drop-table", Level::kWarning, true, true,
         "dropping a table breaks the running application that still uses it",
         "stop using the table in the application first, deploy, then drop it in a later "
         "migration"},
    Rule{"rename-column", Level::kWarning, true, true,
         "renaming a column breaks the running application, which still uses the old name",
         "add the new column, write both, backfill, move the readers over, then drop the old "
         "one"},
    Rule{"rename-table", Level::kWarning, true, true,
         "renaming a table breaks the running application, which still uses the old name",
         "create the new table (or a view under the old name), move the application over, then "
         "drop the old name"},
    Rule{"vacuum-full", Level::kWarning, true, false,
         "VACUUM FULL rewrites the table under an ACCESS EXCLUSIVE lock, blocking reads and "
         "writes until it finishes",
         "use plain VACUUM, or rebuild the table online outside the migration"},
    Rule{"cluster", Level::kWarning, true, false,
         "CLUSTER rewrites the table under an ACCESS EXCLUSIVE lock, blocking reads and writes "
         "until it finishes",
         "leave reordering out of migrations; run it in a maintenance window if at all"},
    Rule{"lock-table", Level::kWarning, true, false,
         "LOCK TABLE holds its lock (ACCESS EXCLUSIVE by default) until the migration's "
         "transaction ends, blocking everything behind it",
         "drop the explicit lock, or take the weakest mode that serves and keep the block short"},
    Rule{"mixed-data-and-ddl", Level::kWarning, true, false,
         "a transactional block that changes rows (UPDATE, DELETE, INSERT ... SELECT) and alters "
         "an existing table holds the DDL's lock for as long as the data change runs",
         "move the data change to a migration of its own, or to a transaction:false section run "
         "in batches"},
    Rule{"empty-down", Level::kWarning, true, true,
         "a down block without statements rolls back as a success and undoes nothing",
         "write the statements that undo the up block, or say why it cannot be undone with "
         "-- tarnix:allow empty-down REASON"},
    Rule{"allow", Level::kWarning, true, true,
         "a -- tarnix:allow comment that names no rule, or gives no reason, suppresses nothing "
         "anyone can review",
         "write -- tarnix:allow RULE REASON with one of the rule ids"},
    Rule{"lock-timeout", Level::kNote, true, false,
         "a statement that locks an existing table waits without limit when no lock timeout is "
         "set, and while it waits it blocks every query queued behind it",
         "set TARNIX_DDL_LOCK_TIMEOUT, or lock_timeout:DURATION on the section's marker line"},
};

}  // namespace

// Gives a read-only view of the table in its written order, without copying any entry. The array's
// length is deduced from its entries, so a rule added above shows up here with no count to update.
// The array itself has internal linkage, which leaves this function and FindRule() as the ways to
// reach it from other source files.
std::span<const Rule> Rules() { return kRules; }

// Walks the table from the top and compares whole ids, case included: "drop-table" is found at the
// thirteenth entry, while "Drop-Table" or "drop" matches nothing. The caller gets a pointer into
// the table, not a copy, and must not delete it. Ids have to stay unique, because the first match
// ends the search and a second entry with the same id could never be found here.
const Rule* FindRule(std::string_view id) {
  for (const Rule& r : kRules) {
    // The loop variable has to be a reference: its address is then that of the table's own entry.
    // With a copy per step, the pointer returned would dangle as soon as the function ended.
    if (r.id == id) return &r;
  }
  // An unknown id is an ordinary outcome, not a failure, so callers must test for null before they
  // use the result. An empty id ends here too, since no entry has one.
  return nullptr;
}

// Turns a level into its lower-case word. The views point at string literals, so they need no
// owner and remain valid after the call.
std::string_view LevelName(Level level) {
  // The switch has no default label, which lets a compiler that warns about unhandled enumerators
  // point here when a level is added.
  switch (level) {
    case Level::kNote:
      return "note";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
  }
  // Reached only by a value that matches none of the cases, such as one cast from an integer. It
  // gets the same word as kError, and the function returns a value on every path.
  return "error";
}

}  // namespace tarnix::lint
