/*
 * Checks SQL migrations for statements that would lock, rewrite or break tables already in use, or
 * that the chosen dialect refuses, and formats each result as text or JSON. LintSources feeds the
 * sources in order through FileLinter, which tokenizes a file, runs its up blocks against one
 * Schema shared by the whole call, then its down blocks against a schema built on top of that.
 * Each statement is walked with a Cursor and sent to a handler by its leading words. Handlers
 * update the schema and report findings; many rules stay quiet when a table counts as new, so the
 * order of sources and statements matters. A block's findings wait until its end, because a later
 * statement may retract an earlier one.
 */
#include "pkg/lint/lint.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

using namespace std::string_view_literals;

#include "pkg/base/duration.h"
#include "pkg/base/json.h"
#include "pkg/base/sql_tokenizer.h"
#include "pkg/base/text.h"
#include "pkg/lint/internal.h"
#include "pkg/tarnix/parser.h"
#include "pkg/tarnix/transaction_guard.h"

namespace tarnix::lint {
namespace {

using Kind = Token::Kind;

// Compares without regard to ASCII case, but only the token's side is lowered, so `lower` must
// already be lower case. A quoted token never matches, which keeps a quoted column called "check"
// from being taken for the keyword.
bool isWord(const Token& t, std::string_view lower) {
  if (t.kind != Kind::kWord || t.text.size() != lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (base::AsciiLower(t.text[i]) != lower[i]) return false;
  }
  return true;
}

bool isPunct(const Token& t, char c) {
  return t.kind == Kind::kPunct && t.text.size() == 1 && t.text[0] == c;
}

// An identifier as the database folds it: unquoted words to lower case,
// quoted ones as written.
std::string folded(const Token& t) {
  return t.kind == Kind::kQuoted ? std::string(t.text) : base::AsciiLower(t.text);
}

// A read position in one statement's (or one clause's) tokens.
class Cursor {
 public:
  // Keeps a reference to the tokens, so the vector must outlive the cursor. Copying a cursor costs
  // little, and the handlers copy one when they need to look ahead without losing their place.
  Cursor(const std::vector<Token>& tokens, size_t begin, size_t end)
      : t_(tokens), i_(begin), end_(end) {}

  bool done() const { return i_ >= end_; }
  size_t index() const { return i_; }
  // Returns null past the end of the range rather than of the vector, so a cursor over one ALTER
  // TABLE action cannot see into the next.
  const Token* peek(size_t ahead = 0) const {
    return i_ + ahead < end_ ? &t_[i_ + ahead] : nullptr;
  }
  // Offset of the current token, or of the last one at the end.
  size_t offset() const {
    if (!done()) return t_[i_].offset;
    return end_ > 0 ? t_[end_ - 1].offset : 0;
  }
  bool at(std::string_view word, size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t != nullptr && isWord(*t, word);
  }
  bool accept(std::string_view word) {
    if (!at(word)) return false;
    ++i_;
    return true;
  }
  // Accepts the words of `words` in a row, or nothing.
  bool acceptAll(std::initializer_list<std::string_view> words) {
    // Matches by looking ahead and moves only once every word has fitted. With "if exists" in the
    // tokens, asking for "if not exists" fails at the second word and leaves the cursor on "if".
    size_t k = 0;
    for (std::string_view w : words) {
      if (!at(w, k)) return false;
      ++k;
    }
    i_ += k;
    return true;
  }
  void skip() {
    if (!done()) ++i_;
  }
  // A possibly qualified name; its last part, folded. Empty when the
  // current token is no name.
  std::string name() {
    // Both app.users and users give "users", so tables of the same name in different schemas share
    // one schema entry. Any unquoted word passes as a name, keywords included, so callers must
    // accept or test for keywords before they call this.
    std::string last;
    while (!done() && (t_[i_].kind == Kind::kWord || t_[i_].kind == Kind::kQuoted)) {
      last = folded(t_[i_]);
      ++i_;
      if (!done() && isPunct(t_[i_], '.')) {
        ++i_;
        continue;
      }
      break;
    }
    return last;
  }
  // Skips a parenthesised group when the cursor is on its "(".
  void skipGroup() {
    // Ends just past the matching ")", counting nested pairs on the way, or at the end of the
    // range when the group is never closed.
    if (done() || !isPunct(t_[i_], '(')) return;
    int depth = 0;
    for (; i_ < end_; ++i_) {
      if (isPunct(t_[i_], '(')) ++depth;
      if (isPunct(t_[i_], ')') && --depth == 0) {
        ++i_;
        return;
      }
    }
  }
  // Whether the word appears at parenthesis depth zero from here on.
  bool findWord(std::string_view word) const {
    // Looks from the current token on without moving the cursor. In "generated always as (stored +
    // 1) stored" only the last word counts, since the first one sits at depth one.
    int depth = 0;
    for (size_t k = i_; k < end_; ++k) {
      if (isPunct(t_[k], '(')) ++depth;
      if (isPunct(t_[k], ')')) --depth;
      if (depth == 0 && isWord(t_[k], word)) return true;
    }
    return false;
  }

 private:
  const std::vector<Token>& t_;
  size_t i_;
  size_t end_;
};

// The clauses of `tokens` between `begin` and `end` separated by commas at
// parenthesis depth zero, as [begin, end) index pairs.
std::vector<std::pair<size_t, size_t>> splitAtCommas(const std::vector<Token>& tokens, size_t begin,
                                                     size_t end) {
  // For "a int, b numeric(10, 2), c text" this gives three parts, as the comma inside the
  // parentheses is at depth one. An empty clause between two commas is kept as a pair with equal
  // ends; an empty one at the very end is dropped.
  std::vector<std::pair<size_t, size_t>> parts;
  int depth = 0;
  size_t start = begin;
  for (size_t k = begin; k < end; ++k) {
    if (isPunct(tokens[k], '(')) ++depth;
    if (isPunct(tokens[k], ')')) --depth;
    if (depth == 0 && isPunct(tokens[k], ',')) {
      parts.emplace_back(start, k);
      start = k + 1;
    }
  }
  if (start < end) parts.emplace_back(start, end);
  return parts;
}

// Functions whose value differs from row to row, so that a default calling
// one is computed for every existing row when the column is added.
constexpr std::array kVolatileFunctions{
    "random"sv,        "gen_random_uuid"sv, "uuid_generate_v1"sv,
    "uuid_generate_v1mc"sv,              "uuid_generate_v4"sv, "clock_timestamp"sv,
    "timeofday"sv,                       "nextval"sv,          "random_normal"sv,
    "gen_random_bytes"sv,                "txid_current"sv,     "uuidv4"sv,
    "uuidv7"sv};

// These type names are shorthand for an integer column whose default calls nextval(), so adding
// one to a filled table has to compute a value for each row.
constexpr std::array kSerialTypes{"serial"sv, "bigserial"sv, "smallserial"sv,
                                  "serial2"sv, "serial4"sv, "serial8"sv};

template <size_t N>
bool oneOf(const Token& t, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (isWord(t, w)) return true;
  }
  return false;
}

// Words that end a column's default expression.
constexpr std::array kConstraintWords{
    "not"sv, "null"sv, "constraint"sv, "check"sv, "references"sv, "unique"sv,
    "primary"sv, "generated"sv, "collate"sv};

// "column IS NOT NULL" inside the parentheses that start at `open`.
std::optional<std::string> notNullCheckColumn(const std::vector<Token>& t, size_t open,
                                              size_t end) {
  // The pattern takes six tokens, from "(" at open to ")" at open + 5, as in (email IS NOT NULL).
  // A longer condition such as (email IS NOT NULL AND id > 0) has AND where the ")" must be and
  // gives nothing, as does a column written with its table's name.
  if (open + 5 >= end + 1 || !isPunct(t[open], '(')) return std::nullopt;
  if (open + 5 < end && (t[open + 1].kind == Kind::kWord || t[open + 1].kind == Kind::kQuoted) &&
      isWord(t[open + 2], "is") && isWord(t[open + 3], "not") && isWord(t[open + 4], "null") &&
      isPunct(t[open + 5], ')')) {
    return folded(t[open + 1]);
  }
  return std::nullopt;
}

// Line starts of one file, for turning offsets into lines and columns.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  // 0-based line of `offset`.
  size_t lineOf(size_t offset) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    return static_cast<size_t>(it - starts_.begin()) - 1;
  }
  size_t start(size_t line) const { return starts_[line]; }
  std::string_view text(size_t line) const {
    const size_t b = starts_[line];
    // Leaves out the newline, which is the byte before the next line's start; the last line has
    // none and runs to the end of the text. A carriage return before the newline is cut below.
    const size_t e = line + 1 < starts_.size() ? starts_[line + 1] - 1 : text_.size();
    std::string_view s = text_.substr(b, e - b);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }
  size_t count() const { return starts_.size(); }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
};

// One "-- tarnix:allow RULE REASON" comment.
struct Allow {
  std::string rule;
  size_t offset;
  // Set by report() when this allow has taken a finding. One allow covers one finding, so a
  // statement that breaks the same rule twice needs two comments.
  bool used = false;
};

constexpr std::string_view kAllowWord = "tarnix:allow";

// Lints the blocks of one file against what the files before it created.
class FileLinter {
 public:
  // The references and the views in lines_ point at the caller's objects, so the source, options,
  // schema and output must live until Run() returns.
  FileLinter(const Source& source, const Options& options, Schema& schema,
             std::vector<Finding>& out)
      : source_(source), options_(options), schema_(schema), out_(out), lines_(source.text) {}

  void Run() {
    if (!source_.readError.empty()) {
      emit("parse", 0, "cannot read the file: " + source_.readError);
      return;
    }
    auto parsed = parseMigrationContents(source_.text);
    if (!parsed) {
      emit("parse", 0, "the migration does not parse: " + parsed.error().Message());
      return;
    }
    // Tokenize every block before anything counts, so that a file that
    // cannot be read teaches later files nothing.
    struct Block {
      const ParsedMigration* section;
      bool up;
      Tokenized tokens;
    };
    // Each block points at its section inside `parsed`, which stays untouched until Run() ends, so
    // the pointers hold.
    std::vector<Block> blocks;
    for (const ParsedMigration& section : *parsed) {
      for (bool up : {true, false}) {
        // Each text goes to the tokenizer with its offset in the file, so the offsets that come
        // back can be looked up in lines_ and source_.text directly, without knowing the block.
        const std::string& text = up ? section.Up : section.Down;
        Tokenized tokens =
            Tokenize(text, up ? section.UpOffset : section.DownOffset, options_.dialect);
        if (!tokens.error.empty()) {
          emit("parse", tokens.errorOffset, tokens.error);
          return;
        }
        blocks.push_back(Block{&section, up, std::move(tokens)});
      }
    }
    // The up blocks build the schema that later files see; each down block
    // runs against the schema its file's up blocks left, and what it
    // undoes is no concern of the files after it.
    for (Block& b : blocks) {
      if (b.up) lintBlock(*b.section, true, b.tokens, schema_);
    }
    for (Block& b : blocks) {
      if (b.up) continue;
      Schema afterUp(&schema_);
      lintBlock(*b.section, false, b.tokens, afterUp);
    }
  }

 private:
  struct BlockState {
    const ParsedMigrationOptions* options = nullptr;
    // Whether the migration engine wraps the block in its own transaction. It is fixed for the
    // block, unlike inTransaction, which a BEGIN or COMMIT in a block without that wrapping
    // switches on and off.
    bool transactional = true;
    bool inTransaction = true;  // a BEGIN of the block's own counts too
    // Whether a lock timeout is in force at the current statement. It starts from the options and
    // follows SET and RESET as the statements go by.
    bool lockTimeout = false;
    // Limits the block to one lock-timeout finding, since one SET at the top would answer them
    // all.
    bool lockNoted = false;
    Schema* schema = nullptr;
    std::vector<Allow> allows;  // of the current statement
    // The block's first DDL on an existing table and first data change.
    std::optional<std::pair<size_t, std::string>> ddl;
    // Offset of the first data change; together with ddl it is judged once the block has been read
    // to its end.
    std::optional<size_t> dataChange;
    // A copy of the allows that stood above that data change. By the time the mixed finding is
    // reported, `allows` belongs to a later statement.
    std::vector<Allow> dataChangeAllows;
    // Tables dropped or renamed away in this block, with the index of the
    // finding that said so: a rebuild (new table renamed into the old
    // name) takes those back.
    std::map<std::string, size_t> dropped;
    // For a rebuild that starts with "ALTER TABLE users RENAME TO users_old", this maps "users" to
    // the rename finding, and a later CREATE TABLE users takes that finding back.
    std::map<std::string, size_t> renamedAway;
    // The names such tables were moved to, "users_old" in that case. Dropping one of them later in
    // the block is the end of the rebuild and is not reported.
    std::set<std::string> rebuilt;
    // Constraints this block added NOT VALID: validating one in the same
    // transaction checks every row under the lock the ADD took.
    std::set<std::string> addedNotValid;
    // Entries are emptied, not erased, when a finding is taken back: dropped and renamedAway hold
    // indexes into this list, and erasing would shift them.
    std::vector<std::optional<Finding>> findings;
  };

  // An object counts as new when a pending source made it or when this same file did. New tables
  // are where the rules about locks, rewrites and broken readers mostly stay silent.
  static bool fresh(const Origin& o, const std::string& file) {
    return o.pending || o.file == file;
  }
  // A table that no source has created is not in the schema and counts as existing, so a lone
  // ALTER TABLE on an unknown table is still reported.
  bool freshTable(const BlockState& b, const std::string& table) const {
    const Origin* o = b.schema->tables.find(table);
    return o != nullptr && fresh(*o, source_.name);
  }
  // Columns are keyed "table.column", both folded; each place that sets or erases a column has to
  // build the key the same way.
  bool freshColumn(const BlockState& b, const std::string& table, const std::string& col) const {
    const Origin* o = b.schema->columns.find(table + "." + col);
    return o != nullptr && fresh(*o, source_.name);
  }
  // " (created by FILE)" for a table that an earlier file of the set made.
  std::string createdBy(const BlockState& b, const std::string& table) const {
    const Origin* o = b.schema->tables.find(table);
    if (o == nullptr) return "";
    return " (created by " + o->file + ")";
  }
  Origin here() const { return Origin{source_.name, source_.pending}; }

  void lintBlock(const ParsedMigration& section, bool up, const Tokenized& tokens,
                 Schema& schema) {
    BlockState b;
    // Null options mean that the marker line set none, in which case the block runs in a
    // transaction.
    b.options = up ? section.UpOptions.get() : section.DownOptions.get();
    b.transactional = b.options == nullptr || b.options->Transaction();
    b.inTransaction = b.transactional;
    // Keep this the same as the RESET case in statement(), which puts the block back to this
    // starting value.
    b.lockTimeout = options_.lockTimeout || optionLockTimeout(b.options);
    b.schema = &schema;
    const size_t blockBegin = up ? section.UpOffset : section.DownOffset;
    if (std::optional<std::string> bad = badLockTimeout(b.options)) {
      emit("parse", blockBegin,
           "invalid lock_timeout \"" + *bad +
               "\" on the marker line: write a duration with a unit, such as 5s or 1m");
    }
    size_t previousEnd = blockBegin;
    for (const Statement& s : tokens.statements) {
      // Must come before the statement is judged, since report() looks only at b.allows.
      // previousEnd keeps a comment that belongs to the statement before from counting here.
      b.allows = allowsBefore(s.begin, previousEnd);
      // createTable() and addColumn() read the tokens through this pointer using cursor indexes,
      // so it has to be set before statement() is called.
      currentTokens_ = &s.tokens;
      statement(b, s);
      previousEnd = s.end;
    }
    if (!up && tokens.statements.empty()) {
      // An allow for an empty block stands anywhere in it, or just above
      // its marker.
      b.allows = allowsBefore(blockBegin, 0);
      // The walk above covers the comments before the block; this one covers the lines inside it,
      // up to the end of the down text.
      for (size_t line = lines_.lineOf(blockBegin); line < lines_.count(); ++line) {
        const size_t start = lines_.start(line);
        if (start >= blockBegin + section.Down.size()) break;
        addAllow(b.allows, lines_.text(line), start);
      }
      report(b, "empty-down", blockBegin,
             "the down block has no statements, so rolling this migration back reports success "
             "and undoes nothing");
    }
    // Judged after the last statement because either half may come first. It asks for the engine's
    // own transaction, not inTransaction, as the message speaks of a lock held until the whole
    // block commits.
    if (b.ddl && b.dataChange && b.transactional && postgres()) {
      b.allows = b.dataChangeAllows;
      report(b, "mixed-data-and-ddl", *b.dataChange,
             "this data change runs in the same transaction as the DDL on " + b.ddl->second +
                 " at line " + std::to_string(lines_.lineOf(b.ddl->first) + 1) +
                 ", whose lock is held until the whole block commits");
    }
    // Slots emptied by retract() are left out here, so a finding that was taken back never reaches
    // the output.
    for (std::optional<Finding>& f : b.findings) {
      if (f) out_.push_back(std::move(*f));
    }
  }

  // The section's lock_timeout value when the run refuses it.
  static std::optional<std::string> badLockTimeout(const ParsedMigrationOptions* options) {
    // A false result from LockTimeout() means that the value could not be read. A value that was
    // never set is a good result holding nothing, and so is not reported.
    if (options == nullptr || options->LockTimeout()) return std::nullopt;
    auto* o = dynamic_cast<const migrationOptions*>(options);
    // An options object of another type gives an empty string rather than nothing, so the caller
    // still reports the bad value, only without its text.
    return o == nullptr ? std::string() : o->Values().at("lock_timeout");
  }

  static bool optionLockTimeout(const ParsedMigrationOptions* options) {
    if (options == nullptr) return false;
    auto d = options->LockTimeout();
    // Three things must hold: the value was readable, it was set at all, and it is above zero. A
    // timeout of zero turns waiting limits off in PostgreSQL, so it does not count as one.
    return d && *d && (*d)->count() > 0;
  }

  // The allow comments on the lines just above the statement that starts
  // at `begin`, after the end of the statement before it.
  std::vector<Allow> allowsBefore(size_t begin, size_t previousEnd) {
    std::vector<Allow> allows;
    // In "SELECT 1; DROP TABLE t;" on one line, the second statement has text before it and gets
    // no allows, as a comment above that line speaks for the first statement.
    size_t line = lines_.lineOf(begin);
    // The statement's own line may hold nothing before it but white space.
    if (!base::TrimAsciiSpace(std::string_view(source_.text)
                                  .substr(lines_.start(line), begin - lines_.start(line)))
             .empty()) {
      return allows;
    }
    while (line > 0) {
      --line;
      // A line that starts before the previous statement's end is part of that statement, even if
      // it looks like a comment.
      if (lines_.start(line) < previousEnd) break;
      std::string_view text = base::TrimAsciiSpace(lines_.text(line));
      // The comments must touch the statement: a blank line or any other text ends the walk.
      // Allows are gathered from the nearest line upwards.
      if (!text.starts_with("--")) break;
      addAllow(allows, lines_.text(line), lines_.start(line));
    }
    return allows;
  }

  // Reads one comment line; an allow with an unknown rule or without a
  // reason is reported where it stands.
  void addAllow(std::vector<Allow>& allows, std::string_view line, size_t lineStart) {
    std::string_view text = base::TrimAsciiSpace(line);
    if (!text.starts_with("--")) return;
    // Trimming gives a view into the same line, so the distance between the two pointers is the
    // width of the indent, and the finding points at the dashes.
    const size_t indent = static_cast<size_t>(text.data() - line.data());
    text = base::TrimAsciiSpace(text.substr(2));
    if (!text.starts_with(kAllowWord)) return;
    text = base::TrimAsciiSpace(text.substr(kAllowWord.size()));
    // "-- tarnix:allow drop-table unused since the split" gives the rule "drop-table" and the
    // reason "unused since the split". With no space after the rule, the whole rest is the rule
    // and the reason is empty.
    const size_t space = text.find_first_of(" \t");
    const std::string rule(text.substr(0, space));
    const std::string_view reason =
        space == std::string_view::npos ? std::string_view() : base::TrimAsciiSpace(text.substr(space));
    const size_t at = lineStart + indent;
    if (rule.empty() || FindRule(rule) == nullptr) {
      emit("allow", at,
           rule.empty() ? std::string("tarnix:allow names no rule")
                        : "tarnix:allow names no rule called \"" + rule + "\"");
      return;
    }
    // An allow without a reason is reported but still added, so the author gets one complaint
    // instead of that one plus the finding it was meant to cover. An unknown rule has already
    // returned above, as it could cover nothing.
    if (reason.empty()) {
      emit("allow", at, "tarnix:allow " + rule + " gives no reason");
    }
    allows.push_back(Allow{rule, at});
  }

  bool postgres() const { return options_.dialect == Dialect::kPostgres; }

  // Records a finding of `rule` at `offset` unless the rule does not apply
  // to the dialect or an allow of the current statement takes it.
  size_t report(BlockState& b, std::string_view rule, size_t offset, std::string message) {
    // Returns the finding's index in b.findings, or npos when nothing was recorded. Callers that
    // may take the finding back must check for npos before they store the index.
    const Rule* r = FindRule(rule);
    if (r == nullptr || (postgres() ? !r->postgres : !r->sqlite)) return npos;
    // Filtered before the allows are looked at, so a finding that would not be shown does not use
    // one up.
    if (options_.errorsOnly && r->level != Level::kError) return npos;
    for (Allow& a : b.allows) {
      if (!a.used && a.rule == rule) {
        a.used = true;
        return npos;
      }
    }
    b.findings.push_back(make(*r, offset, std::move(message)));
    return b.findings.size() - 1;
  }

  // A finding outside any block (a file that does not parse, a bad allow).
  void emit(std::string_view rule, size_t offset, std::string message) {
    // Call this only with a rule that FindRule knows, because the result is used as it comes.
    // These findings go straight to the output, so no allow can cover them and nothing can retract
    // them.
    const Rule* r = FindRule(rule);
    if (options_.errorsOnly && r->level != Level::kError) return;
    out_.push_back(make(*r, offset, std::move(message)));
  }

  Finding make(const Rule& r, size_t offset, std::string message) const {
    Finding f;
    f.rule = std::string(r.id);
    f.level = r.level;
    f.file = source_.name;
    f.offset = offset;
    const size_t line = lines_.lineOf(offset);
    f.line = static_cast<int>(line) + 1;
    f.lineText = std::string(lines_.text(line));
    // The line is cut out first and the offset taken relative to its start, so the column counts
    // within the line and not within the file.
    f.column = base::LocateSqlOffset(f.lineText, offset - lines_.start(line)).column;
    f.message = std::move(message);
    f.fix = std::string(r.fix);
    return f;
  }

  // An index outside the list, npos included, is ignored.
  void retract(BlockState& b, size_t finding) {
    if (finding < b.findings.size()) b.findings[finding].reset();
  }

  // The statement locks an existing table: without a lock timeout it may
  // queue behind a long transaction and block everyone behind itself.
  void locks(BlockState& b, size_t offset, const std::string& table, std::string_view what) {
    // Recorded before the early return: mixed-data-and-ddl needs the first DDL even in a block
    // that has a lock timeout.
    if (!b.ddl) b.ddl = std::pair{offset, table};
    if (b.lockTimeout || b.lockNoted || !postgres()) return;
    // Set before report(), so an allow above the first locking statement settles the question for
    // the whole block.
    b.lockNoted = true;
    report(b, "lock-timeout", offset,
           std::string(what) + " locks " + table +
               " with no lock timeout set, so it may wait behind a long transaction while every "
               "query on the table queues behind it");
  }

  void statement(BlockState& b, const Statement& s) {
    const std::vector<Token>& t = s.tokens;
    // A statement without tokens has no first word to go by, and t[0] below needs one.
    if (t.empty()) return;
    Cursor c(t, 0, t.size());
    const size_t at = t[0].offset;
    if (c.accept("create")) {
      c.acceptAll({"or", "replace"});
      const bool unique = c.accept("unique");
      if (c.accept("index")) return createIndex(b, c, at, unique);
      if (c.accept("database") || c.accept("tablespace")) {
        return outsideOnly(b, at, "CREATE " + upperWord(t[1]));
      }
      // Each || chain tries the words in turn and takes at most one; the result does not matter,
      // only that the cursor gets past it. So CREATE TABLE, CREATE TEMP TABLE and CREATE UNLOGGED
      // TABLE all reach the same test below.
      c.accept("global") || c.accept("local");
      c.accept("temp") || c.accept("temporary") || c.accept("unlogged");
      if (c.accept("virtual")) {
        if (c.accept("table")) return createTable(b, c);
        return;
      }
      if (c.accept("table")) return createTable(b, c);
      return;
    }
    if (c.accept("drop")) {
      if (c.accept("index")) return dropIndex(b, c, at);
      if (c.accept("table")) return dropTable(b, c, at);
      if (c.accept("database") || c.accept("tablespace")) {
        return outsideOnly(b, at, "DROP " + upperWord(t[1]));
      }
      return;
    }
    if (c.accept("alter")) {
      if (c.accept("table")) return alterTable(b, c, s);
      if (c.accept("system")) return outsideOnly(b, at, "ALTER SYSTEM");
      return;
    }
    if (c.accept("reindex")) return reindex(b, c, at);
    if (c.accept("vacuum")) return vacuum(b, c, at);
    if (c.accept("cluster")) {
      if (!postgres()) return;
      // VERBOSE may stand before the table's name and would itself pass as a name, so it is tested
      // first. "CLUSTER VERBOSE users" and "CLUSTER users" both give "users"; a bare CLUSTER
      // leaves the name empty and stands for every clustered table.
      std::string table = c.done() || c.at("verbose") ? "" : c.name();
      if (c.accept("verbose")) table = c.name();
      if (!table.empty() && freshTable(b, table)) return;
      report(b, "cluster", at,
             "CLUSTER rewrites " + (table.empty() ? std::string("every clustered table") : table) +
                 " under an ACCESS EXCLUSIVE lock");
      locks(b, at, table.empty() ? "the database's tables" : table, "CLUSTER");
      return;
    }
    if (c.accept("lock")) {
      if (!postgres()) return;
      c.accept("table");
      c.accept("only");
      const std::string table = c.name();
      if (freshTable(b, table)) return;
      report(b, "lock-table", at,
             "LOCK TABLE " + table + " holds its lock until the migration's transaction ends");
      locks(b, at, table, "LOCK TABLE");
      return;
    }
    // Uses at() and not accept(), because dataChange() still has to see which of the three words
    // it is.
    if (c.at("update") || c.at("delete") || c.at("insert")) return dataChange(b, c, s);
    if (c.at("with")) {
      // A WITH counts as a data change only when one of these words stands outside the
      // parentheses, so WITH ... SELECT passes through unreported.
      for (const char* w : {"update", "delete", "insert"}) {
        if (c.findWord(w)) return dataChange(b, c, s);
      }
      return;
    }
    if (c.at("begin") || c.at("start")) {
      // BEGIN ... in a plpgsql body is a string to the tokenizer; here it
      // opens a transaction of the block's own.
      if (!b.transactional) b.inTransaction = true;
      return;
    }
    if (endsTransaction(s)) {
      if (b.transactional) {
        report(b, "transaction-control", at,
               upperWord(t[0]) +
                   " would end the migration's transaction, which also records its version; "
                   "the engine refuses to run this block");
      } else {
        // After BEGIN; ...; COMMIT; in a block without the engine's transaction, a CREATE INDEX
        // CONCURRENTLY runs outside any transaction again and is not reported.
        b.inTransaction = false;
      }
      return;
    }
    if (postgres() && c.accept("set")) {
      c.accept("session") || c.accept("local");
      if (c.accept("lock_timeout")) {
        // Both "SET lock_timeout = '5s'" and "SET lock_timeout TO '5s'" are allowed; this steps
        // over whichever sign is there to reach the value.
        if (c.peek() != nullptr && (isPunct(*c.peek(), '=') || isWord(*c.peek(), "to"))) c.skip();
        const Token* v = c.peek();
        // Zero and DEFAULT count as no timeout, so a later "SET lock_timeout = 0" undoes an
        // earlier setting for the statements after it.
        b.lockTimeout = v != nullptr && !isWord(*v, "default") && v->text != "0" &&
                        v->text != "'0'";
        if (v != nullptr && v->kind == Kind::kString) b.lockTimeout = v->text != "0";
      }
      return;
    }
    if (postgres() && c.accept("reset")) {
      if (c.at("all") || c.at("lock_timeout")) {
        // Goes back to the value the block started with, not simply to false, since the options
        // may have set a timeout for the whole run.
        b.lockTimeout = options_.lockTimeout || optionLockTimeout(b.options);
      }
      return;
    }
  }

  static std::string upperWord(const Token& t) {
    std::string w(t.text);
    for (char& ch : w) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    return w;
  }

  // Whether the statement ends the transaction it runs in, by the words
  // the engine's own guard refuses.
  bool endsTransaction(const Statement& s) const {
    // Hands over the statement's raw text instead of its tokens, so that the linter and the guard
    // judge the same characters. s.begin and s.end are offsets in the file, hence the cut from
    // source_.text.
    return !TransactionEndWord(std::string_view(source_.text).substr(s.begin, s.end - s.begin),
                               options_.dialect == Dialect::kPostgres ? base::SqlDialect::kPostgres
                                                                      : base::SqlDialect::kSqlite)
                .empty();
  }

  void outsideOnly(BlockState& b, size_t at, const std::string& what) {
    // Tests inTransaction, so these statements are reported under the engine's transaction and
    // after a BEGIN of the block's own, but not once that one has been committed.
    if (!b.inTransaction) return;
    report(b, "outside-transaction-only", at,
           what + " cannot run inside a transaction block, and this block runs in one");
  }

  void concurrentlyInTransaction(BlockState& b, size_t at, std::string_view what) {
    if (!b.inTransaction) return;
    report(b, "concurrently-in-transaction", at,
           std::string(what) +
               " CONCURRENTLY cannot run inside a transaction block, and this block runs in one");
  }

  void createTable(BlockState& b, Cursor& c) {
    c.acceptAll({"if", "not", "exists"});
    const std::string table = c.name();
    if (table.empty()) return;
    b.schema->tables.set(table, here());
    if (b.renamedAway.contains(table)) {
      // The old table was renamed out of the way to be rebuilt.
      retract(b, b.renamedAway[table]);
      b.renamedAway.erase(table);
    }
    // Its columns are as new as the table.
    if (!c.done() && isPunct(*c.peek(), '(')) {
      // After skipGroup() the cursor is one past the ")", so the clauses lie between open + 1 and
      // close. For "(id int, name text)" the first tokens are id and name.
      const size_t open = c.index();
      c.skipGroup();
      const size_t close = c.index() - 1;
      for (auto [from, to] : splitAtCommas(tokensOf(c), open + 1, close)) {
        const Token& first = tokensOf(c)[from];
        if (first.kind == Kind::kWord || first.kind == Kind::kQuoted) {
          b.schema->columns.set(table + "." + folded(first), here());
        }
        (void)to;
      }
    }
  }

  // The cursor keeps its tokens private. Every cursor in this class is built over the current
  // statement's list, so an index taken from one is valid here; a cursor over other tokens would
  // break that.
  const std::vector<Token>& tokensOf(const Cursor&) const { return *currentTokens_; }

  void createIndex(BlockState& b, Cursor& c, size_t at, bool unique) {
    const bool concurrently = c.accept("concurrently");
    c.acceptAll({"if", "not", "exists"});
    std::string index;
    // The name is optional: in "CREATE INDEX ON users (email)" the word ON comes at once and would
    // otherwise be read as the index's name.
    if (!c.at("on")) index = c.name();
    if (!c.accept("on")) return;
    c.accept("only");
    const std::string table = c.name();
    const std::string what = unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX";
    if (!index.empty()) {
      // Recorded before the returns below, for both dialects and for CONCURRENTLY too, so that a
      // later DROP INDEX or REINDEX can tell which table the index is on.
      b.schema->indexes.set(index, table);
      b.schema->indexOrigins.set(index, here());
    }
    if (!postgres()) return;
    // A concurrent build lets writes go on, so it neither counts as a lock nor as the block's DDL;
    // all that is left to check is the transaction.
    if (concurrently) return concurrentlyInTransaction(b, at, what);
    if (table.empty() || freshTable(b, table)) return;
    report(b, "index-without-concurrently", at,
           what + " on " + table + createdBy(b, table) +
               " blocks every write to the table until the index is built");
    locks(b, at, table, what);
  }

  void dropIndex(BlockState& b, Cursor& c, size_t at) {
    const bool concurrently = c.accept("concurrently");
    c.acceptAll({"if", "exists"});
    std::vector<std::string> names;
    while (!c.done()) {
      std::string n = c.name();
      if (n.empty()) break;
      names.push_back(n);
      if (c.done() || !isPunct(*c.peek(), ',')) break;
      c.skip();
    }
    for (const std::string& index : names) {
      const std::string* indexed = b.schema->indexes.find(index);
      // The table's name is copied and the origin judged before the two erases below, which remove
      // the entries that both pointers refer to.
      const std::string table = indexed != nullptr ? *indexed : "";
      const Origin* origin = b.schema->indexOrigins.find(index);
      // Either is enough: an index that is new itself, or one on a new table. An index that no
      // source created has no known table and counts as existing.
      const bool isFresh = (origin != nullptr && fresh(*origin, source_.name)) ||
                           (!table.empty() && freshTable(b, table));
      b.schema->indexes.erase(index);
      b.schema->indexOrigins.erase(index);
      if (!postgres()) continue;
      if (concurrently) {
        concurrentlyInTransaction(b, at, "DROP INDEX");
        return;
      }
      if (isFresh) continue;
      report(b, "index-without-concurrently", at,
             "DROP INDEX " + index + (table.empty() ? "" : " on " + table) +
                 " blocks every read and write of its table until it is dropped");
      locks(b, at, table.empty() ? "its table" : table, "DROP INDEX");
      return;
    }
  }

  void reindex(BlockState& b, Cursor& c, size_t at) {
    if (!postgres()) return;
    // Without this, the options would be read as the kind, since the kind is whatever token comes
    // next.
    c.skipGroup();  // (VERBOSE, ...)
    std::string kind = c.done() ? "" : base::AsciiLower(c.peek()->text);
    c.skip();
    bool concurrently = c.accept("concurrently");
    const std::string name = c.name();
    if (concurrently) return concurrentlyInTransaction(b, at, "REINDEX");
    if (kind == "schema" || kind == "database" || kind == "system") {
      outsideOnly(b, at, "REINDEX " + base::AsciiLower(kind));
    }
    std::string table = name;
    if (kind == "index") {
      const std::string* indexed = b.schema->indexes.find(name);
      // For an index the lock falls on its table, so the name is looked up. When the index is
      // unknown the table stays empty, and the index's own name is used in the lock message.
      table = indexed != nullptr ? *indexed : "";
      if (!table.empty() && freshTable(b, table)) return;
    } else if (kind == "table" && freshTable(b, name)) {
      return;
    }
    report(b, "index-without-concurrently", at,
           "REINDEX " + upperWordText(kind) + " " + name +
               " blocks writes to the table (and reads that use the index) until it finishes");
    locks(b, at, table.empty() ? name : table, "REINDEX");
  }

  static std::string upperWordText(std::string w) {
    for (char& ch : w) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    return w;
  }

  void vacuum(BlockState& b, Cursor& c, size_t at) {
    outsideOnly(b, at, "VACUUM");
    if (!postgres()) return;
    bool full = false;
    if (!c.done() && isPunct(*c.peek(), '(')) {
      // VACUUM (FULL, ANALYZE) or VACUUM (FULL true)
      Cursor group = c;
      // `group` is a copy that looks for FULL inside the parentheses, while `c` stays on the "("
      // so that skipGroup() can jump to the table's name.
      group.skip();
      while (!group.done() && !isPunct(*group.peek(), ')')) {
        // FULL alone or FULL true switches it on. In "VACUUM (FULL false) users" the next word is
        // false, so the statement counts as a plain VACUUM.
        if (group.at("full") && !group.at("false", 1) && !group.at("off", 1)) full = true;
        group.skip();
      }
      c.skipGroup();
    } else {
      full = c.accept("full");
      // Steps over the other options, which would otherwise be taken for the table's name.
      while (c.accept("freeze") || c.accept("verbose") || c.accept("analyze")) {
      }
    }
    // Without FULL, VACUUM does not rewrite the table or shut out its readers and writers, so only
    // the transaction check above applies.
    if (!full) return;
    const std::string table = c.name();
    if (!table.empty() && freshTable(b, table)) return;
    report(b, "vacuum-full", at,
           "VACUUM FULL rewrites " + (table.empty() ? std::string("every table") : table) +
               " under an ACCESS EXCLUSIVE lock");
    locks(b, at, table.empty() ? "every table" : table, "VACUUM FULL");
  }

  void dropTable(BlockState& b, Cursor& c, size_t at) {
    c.acceptAll({"if", "exists"});
    for (int n = 0; !c.done(); ++n) {
      // In "DROP TABLE a, b" the finding for a stands at DROP and the one for b at its own name,
      // which tells the two apart.
      const size_t where = n == 0 ? at : c.offset();
      const std::string table = c.name();
      if (table.empty()) break;
      // Asked before the erase below, after which the table would look unknown and so count as
      // existing. A table moved aside earlier in the block counts as new here.
      const bool isFresh = freshTable(b, table) || b.rebuilt.contains(table);
      b.schema->tables.erase(table);
      if (!isFresh) {
        const size_t f = report(b, "drop-table", where,
                                "DROP TABLE " + table + createdBy(b, table) +
                                    " breaks the running application that still uses it");
        // Remembered only when a finding was recorded, as there is nothing to take back otherwise.
        if (f != npos) b.dropped[table] = f;
        if (postgres()) locks(b, at, table, "DROP TABLE");
      }
      if (c.done() || !isPunct(*c.peek(), ',')) break;
      c.skip();
    }
  }

  void dataChange(BlockState& b, Cursor& c, const Statement& s) {
    // An INSERT counts only when it copies rows: INSERT ... SELECT.
    if (c.at("insert") && !c.findWord("select")) return;
    // A copy walks on to the table's name; `c` must stay on the verb, because it is tested for
    // "insert" again below.
    Cursor target = c;
    target.skip();
    target.accept("into") || target.accept("from");
    target.accept("only");
    const std::string table = target.name();
    // An UPDATE or DELETE on a new table is left out, as no one else uses its rows yet. INSERT ...
    // SELECT counts even into a new table, since the copying takes time while other locks are
    // held.
    if (c.at("insert") || !freshTable(b, table)) {
      if (!b.dataChange) {
        b.dataChange = s.begin;
        // Kept with the first data change only, the one that the mixed finding will point at.
        b.dataChangeAllows = b.allows;
      }
    }
  }

  void alterTable(BlockState& b, Cursor& c, const Statement& s) {
    const std::vector<Token>& t = s.tokens;
    const size_t at = t[0].offset;
    const bool ifExists = c.acceptAll({"if", "exists"});
    const bool only = c.accept("only");
    const size_t nameAt = c.offset();
    const std::string table = c.name();
    if (table.empty()) return;
    if (!c.done() && isPunct(*c.peek(), '*')) c.skip();
    // "ADD a int, DROP b" gives two actions, each judged with a cursor of its own. An empty action
    // is passed over in alterAction().
    const auto actions = splitAtCommas(t, c.index(), t.size());
    if (!postgres()) {
      if (ifExists || only) {
        report(b, "sqlite-alter-table", nameAt,
               std::string("SQLite's ALTER TABLE has no ") + (ifExists ? "IF EXISTS" : "ONLY"));
      }
      if (actions.size() > 1) {
        report(b, "sqlite-alter-table", t[actions[1].first].offset,
               "SQLite's ALTER TABLE takes one action per statement");
      }
    }
    // Worked out once, before any action runs: a RENAME TO moves the table's schema entry, and a
    // later look under the old name would find nothing.
    const bool isFresh = freshTable(b, table);
    if (!isFresh && postgres()) locks(b, at, table, "ALTER TABLE");
    for (auto [from, to] : actions) {
      Cursor a(t, from, to);
      alterAction(b, a, t, table, isFresh);
    }
  }

  void alterAction(BlockState& b, Cursor& a, const std::vector<Token>& t, const std::string& table,
                   bool isFresh) {
    if (a.done()) return;
    const size_t at = a.offset();
    const bool pg = postgres();
    if (a.accept("add")) {
      // Tested before the optional COLUMN, because name() would otherwise take a word like CHECK
      // or CONSTRAINT for the new column's name.
      if (a.at("constraint") || a.at("check") || a.at("foreign") || a.at("unique") ||
          a.at("primary") || a.at("exclude")) {
        if (!pg) {
          return (void)report(b, "sqlite-alter-table", at,
                              "SQLite's ALTER TABLE cannot add a constraint");
        }
        return addConstraint(b, a, t, table, isFresh, at);
      }
      a.accept("column");
      const bool ifNotExists = a.acceptAll({"if", "not", "exists"});
      if (!pg && ifNotExists) {
        report(b, "sqlite-alter-table", at, "SQLite's ALTER TABLE has no ADD COLUMN IF NOT EXISTS");
      }
      const std::string column = a.name();
      if (column.empty()) return;
      // Recorded even on an existing table, so that dropping or renaming the column again in the
      // same file is not reported: no running application uses it yet.
      b.schema->columns.set(table + "." + column, here());
      return addColumn(b, a, table, column, isFresh, at);
    }
    if (a.accept("drop")) {
      if (a.at("constraint") || a.at("not") || a.at("default") || a.at("expression") ||
          a.at("identity")) {
        if (!pg) {
          report(b, "sqlite-alter-table", at, "SQLite's ALTER TABLE cannot drop a constraint");
        }
        return;
      }
      a.accept("column");
      const bool ifExists = a.acceptAll({"if", "exists"});
      if (!pg && ifExists) {
        report(b, "sqlite-alter-table", at, "SQLite's ALTER TABLE has no DROP COLUMN IF EXISTS");
      }
      const std::string column = a.name();
      // Quiet when the table is new or just the column is.
      if (column.empty() || isFresh || freshColumn(b, table, column)) return;
      report(b, "drop-column", at,
             "dropping " + table + "." + column +
                 " breaks the running application that still reads or writes it");
      return;
    }
    if (a.accept("rename")) {
      if (a.accept("to")) {
        const std::string target = a.name();
        if (const Origin* o = b.schema->tables.find(table)) {
          // Copied before the map changes, since the pointer refers to the entry that is about to
          // be erased.
          const Origin moved = *o;
          b.schema->tables.set(target, moved);
          b.schema->tables.erase(table);
        }
        // The names are gathered first and changed afterwards, so that the map is not altered
        // while forEach walks it.
        std::vector<std::string> moved;
        b.schema->indexes.forEach([&](const std::string& index, const std::string& on) {
          if (on == table) moved.push_back(index);
        });
        for (const std::string& index : moved) b.schema->indexes.set(index, target);
        // Sequence this serves: CREATE TABLE users_new, DROP TABLE users, ALTER TABLE users_new
        // RENAME TO users. The rename into "users" takes back the drop-table finding, as the name
        // is in use again when the block ends.
        if (isFresh) {
          // A new table moved into the place of one dropped: a rebuild.
          if (auto d = b.dropped.find(target); d != b.dropped.end()) {
            retract(b, d->second);
            b.dropped.erase(d);
          }
          return;
        }
        const size_t f = report(b, "rename-table", at,
                                "renaming " + table + " to " + target +
                                    " breaks the running application, which uses the old name");
        // When an allow has covered the rename there is no finding to take back, and the target is
        // not entered as part of a rebuild either.
        if (f != npos) {
          b.renamedAway[table] = f;
          b.rebuilt.insert(target);
        }
        return;
      }
      if (a.accept("constraint")) {
        if (!pg) report(b, "sqlite-alter-table", at, "SQLite's ALTER TABLE cannot rename a constraint");
        return;
      }
      a.accept("column");
      const std::string from = a.name();
      a.accept("to");
      const std::string to = a.name();
      if (from.empty()) return;
      if (const Origin* o = b.schema->columns.find(table + "." + from)) {
        // As with tables, the origin is copied before the entry is set under its new name and the
        // old one erased.
        const Origin kept = *o;
        b.schema->columns.set(table + "." + to, kept);
        b.schema->columns.erase(table + "." + from);
      }
      // Looked up under the new name, where the entry has just been moved.
      if (isFresh || freshColumn(b, table, to)) return;
      report(b, "rename-column", at,
             "renaming " + table + "." + from + " to " + to +
                 " breaks the running application, which uses the old name");
      return;
    }
    // ADD, DROP and RENAME have returned by now, so on SQLite whatever is left is unsupported. A
    // failed accept() does not move the cursor, so a.index() below is still the action's first
    // word.
    if (!pg) {
      report(b, "sqlite-alter-table", at,
             "SQLite's ALTER TABLE has no " + upperWord(t[a.index()]) + " form");
      return;
    }
    if (a.accept("detach")) {
      if (a.findWord("concurrently")) concurrentlyInTransaction(b, at, "DETACH PARTITION");
      return;
    }
    if (a.accept("validate")) {
      a.accept("constraint");
      const std::string name = a.name();
      // Across two transactions this is the recommended way to add a constraint and passes. Only
      // when both steps share a transaction does the ADD's lock last through the check.
      if (b.inTransaction && b.addedNotValid.contains(name)) {
        report(b, "constraint-not-valid", at,
               "validating " + name + " in the transaction that added it checks every row of " +
                   table + " while the ADD's lock still blocks writes");
      }
      // Once a check of the form (column IS NOT NULL) is validated, PostgreSQL can rely on it and
      // skip the scan for SET NOT NULL. The pending entry is in the schema and not in the block's
      // state, so the ADD and the VALIDATE may be in different files.
      if (const std::string* checked = b.schema->pendingNotNullChecks.find(name)) {
        b.schema->validatedNotNull.set(*checked, true);
      }
      return;
    }
    if (a.accept("alter")) {
      a.accept("column");
      const std::string column = a.name();
      // acceptAll() leaves the cursor alone when it fails, so "set data type" can still be matched
      // from its first word below.
      if (a.acceptAll({"set", "not", "null"})) {
        if (isFresh || b.schema->validatedNotNull.contains(table + "." + column)) return;
        report(b, "set-not-null", at,
               "SET NOT NULL on " + table + "." + column +
                   " scans the whole table under an ACCESS EXCLUSIVE lock");
        return;
      }
      const bool type = a.accept("type") || a.acceptAll({"set", "data", "type"});
      if (!type || isFresh) return;
      const Token* target = a.peek();
      if (target == nullptr) return;
      // Changing to text, varchar or character varying without a length passes. With "varchar(50)"
      // the next token is "(", so the change is reported.
      const bool unbounded = !a.peek(1) || !isPunct(*a.peek(1), '(');
      if (isWord(*target, "text") || (unbounded && isWord(*target, "varchar")) ||
          (isWord(*target, "character") && a.at("varying", 1) &&
           (!a.peek(2) || !isPunct(*a.peek(2), '(')))) {
        return;
      }
      report(b, "column-type-rewrite", at,
             "changing the type of " + table + "." + column + " to " + std::string(target->text) +
                 " rewrites the table and its indexes under an ACCESS EXCLUSIVE lock");
      return;
    }
  }

  // ADD COLUMN's definition, the cursor after the column's name.
  void addColumn(BlockState& b, Cursor& a, const std::string& table, const std::string& column,
                 bool isFresh, size_t at) {
    const std::vector<Token>& t = *currentTokens_;
    const bool pg = postgres();
    const size_t typeAt = a.index();
    bool notNull = false, hasDefault = false, nonConstantDefault = false;
    bool uniqueOrPk = false, stored = false;
    std::optional<size_t> volatileAt;
    std::string volatileWhat;
    std::optional<size_t> referencesAt, checkAt;
    // The type is the first token after the column's name, so only that place is tested for
    // serial.
    if (!a.done() && oneOf(t[typeAt], kSerialTypes)) {
      volatileAt = t[typeAt].offset;
      volatileWhat =
          "the type " + base::AsciiLower(t[typeAt].text) + " (its default calls nextval())";
    }
    // Goes through the definition word by word. Each branch must move the cursor, or the loop
    // would not end; those that need an offset take it before they move.
    while (!a.done()) {
      if (a.acceptAll({"not", "null"})) {
        notNull = true;
      } else if (a.accept("default")) {
        hasDefault = true;
        // The default expression runs to the next constraint word.
        int depth = 0;
        // The first token belongs to the default whatever it is. Without this, DEFAULT NULL would
        // end at once, because NULL is also a constraint word.
        bool first = true;
        while (!a.done()) {
          const Token& tok = *a.peek();
          // Only words outside parentheses end the expression: "DEFAULT coalesce(null, 1) NOT
          // NULL" runs on past the inner null and stops at NOT, which the outer loop then reads.
          if (depth == 0 && !first && oneOf(tok, kConstraintWords)) break;
          if (first && (isWord(tok, "null"))) {
            // SQLite treats this like having no default, so NOT NULL DEFAULT NULL is reported
            // there.
            hasDefault = false;  // DEFAULT NULL
          }
          if (isPunct(tok, '(')) {
            // SQLite refuses an expression in parentheses as the default of an added column, even
            // one that has a constant value.
            if (first) nonConstantDefault = true;
            ++depth;
          }
          if (isPunct(tok, ')')) --depth;
          if (isWord(tok, "current_timestamp") || isWord(tok, "current_date") ||
              isWord(tok, "current_time")) {
            nonConstantDefault = true;
          }
          if (tok.kind == Kind::kWord && a.peek(1) != nullptr && isPunct(*a.peek(1), '(')) {
            nonConstantDefault = true;
            // "DEFAULT now()" is not constant but gives one value for the whole statement, so
            // PostgreSQL need not rewrite the table. "DEFAULT gen_random_uuid()" is in the list
            // and is reported. The first cause found is kept.
            if (oneOf(tok, kVolatileFunctions) && !volatileAt) {
              volatileAt = tok.offset;
              volatileWhat = "the volatile default " + base::AsciiLower(tok.text) + "()";
            }
          }
          first = false;
          a.skip();
        }
      } else if (a.at("generated")) {
        const size_t g = a.offset();
        a.skip();
        // findWord() looks ahead without moving, and the outer loop then walks the rest. Both
        // GENERATED ALWAYS AS IDENTITY and GENERATED ALWAYS AS (a * b) STORED are told apart by
        // the word outside the parentheses.
        if (a.findWord("identity") && !volatileAt) {
          volatileAt = g;
          volatileWhat = "an identity column";
        }
        if (a.findWord("stored")) {
          stored = true;
          if (!volatileAt) {
            volatileAt = g;
            volatileWhat = "a stored generated column";
          }
        }
      } else if (a.accept("unique") || a.acceptAll({"primary", "key"})) {
        uniqueOrPk = true;
      } else if (a.at("references")) {
        referencesAt = a.offset();
        a.skip();
      } else if (a.at("check")) {
        checkAt = a.offset();
        a.skip();
      } else if (!a.done() && isPunct(*a.peek(), '(')) {
        // Jumps over type lengths, CHECK conditions and referenced columns, so that words inside
        // them are not taken for constraints of this column.
        a.skipGroup();
      } else {
        a.skip();
      }
    }
    // Handled before isFresh is looked at: SQLite refuses these forms on a new table just as on an
    // old one.
    if (!pg) {
      if (uniqueOrPk) {
        report(b, "sqlite-alter-table", at,
               "SQLite cannot add a PRIMARY KEY or UNIQUE column to " + table);
      }
      if (notNull && !hasDefault) {
        report(b, "sqlite-alter-table", at,
               "SQLite cannot add the NOT NULL column " + column + " without a default other than "
               "NULL");
      }
      if (nonConstantDefault) {
        report(b, "sqlite-alter-table", at,
               "SQLite cannot add the column " + column + " with a non-constant default");
      }
      if (stored) {
        report(b, "sqlite-alter-table", at, "SQLite cannot add a STORED generated column");
      }
      return;
    }
    if (isFresh) return;
    if (volatileAt) {
      report(b, "volatile-default", *volatileAt,
             "adding " + table + "." + column + " with " + volatileWhat +
                 " rewrites the whole table under an ACCESS EXCLUSIVE lock");
    }
    if (uniqueOrPk) {
      report(b, "unique-without-index", at,
             "adding " + table + "." + column +
                 " with UNIQUE or PRIMARY KEY builds its index under an ACCESS EXCLUSIVE lock");
    }
    if (referencesAt) {
      report(b, "constraint-not-valid", *referencesAt,
             "the foreign key of " + table + "." + column +
                 " is checked against every row while writes to both tables are blocked");
    }
    if (checkAt) {
      report(b, "constraint-not-valid", *checkAt,
             "the CHECK on " + table + "." + column + " is checked against every row while "
             "writes are blocked");
    }
  }

  void addConstraint(BlockState& b, Cursor& a, const std::vector<Token>& t,
                     const std::string& table, bool isFresh, size_t at) {
    std::string name;
    if (a.accept("constraint")) name = a.name();
    // Points at the kind of constraint, past ADD and any name, so the caret lands on the word the
    // message is about.
    const size_t kindAt = a.offset();
    const auto remember = [&] {
      if (!name.empty()) b.addedNotValid.insert(name);
    };
    // The word must appear outside parentheses first, so CHECK (valid) on a column of that name
    // does not pass for NOT VALID.
    const bool notValid = a.findWord("valid") && [&] {
      for (size_t k = a.index(); k + 1 < t.size(); ++k) {
        if (isWord(t[k], "not") && isWord(t[k + 1], "valid")) return true;
      }
      return false;
    }();
    if (a.accept("check")) {
      const std::optional<std::string> column = notNullCheckColumn(t, a.index(), t.size());
      if (column) {
        if (notValid) {
          if (!name.empty()) b.schema->pendingNotNullChecks.set(name, table + "." + *column);
        } else {
          // Without NOT VALID the check holds for every row as soon as it is added, so SET NOT
          // NULL on the column needs no scan from here on.
          b.schema->validatedNotNull.set(table + "." + *column, true);
        }
      }
      if (notValid) remember();
      // Comes after the bookkeeping above, which later statements need whether or not anything is
      // reported here.
      if (notValid || isFresh) return;
      report(b, "constraint-not-valid", kindAt,
             "adding a CHECK to " + table +
                 " without NOT VALID checks every row while writes to the table are blocked");
      return;
    }
    if (a.at("foreign")) {
      if (notValid) remember();
      if (notValid || isFresh) return;
      report(b, "constraint-not-valid", kindAt,
             "adding a foreign key to " + table +
                 " without NOT VALID checks every row while writes to both tables are blocked");
      return;
    }
    const bool unique = a.accept("unique");
    const bool primary = !unique && a.acceptAll({"primary", "key"});
    // Other kinds, such as EXCLUDE, have no rule here.
    if (!unique && !primary) return;
    a.acceptAll({"nulls", "not", "distinct"});
    // USING INDEX takes over an index that has already been built, so there is no long build under
    // the lock.
    if (a.at("using") && a.at("index", 1)) return;
    if (isFresh) return;
    (void)at;
    report(b, "unique-without-index", kindAt,
           std::string(unique ? "ADD UNIQUE" : "ADD PRIMARY KEY") + " on " + table +
               " builds its index under an ACCESS EXCLUSIVE lock, blocking reads and writes");
  }

  // What report() returns when it records nothing. It lies outside any list, so retract() ignores
  // it.
  static constexpr size_t npos = static_cast<size_t>(-1);
  const Source& source_;
  const Options& options_;
  Schema& schema_;
  std::vector<Finding>& out_;
  Lines lines_;
  const std::vector<Token>* currentTokens_ = nullptr;
};

}  // namespace

std::vector<Finding> LintSources(std::span<const Source> sources, const Options& options) {
  std::vector<Finding> out;
  // One schema for the whole call: what a source creates is known to those after it. The sources
  // must therefore come in the order in which the migrations run.
  Schema schema;
  for (const Source& source : sources) {
    std::vector<Finding> found;
    FileLinter(source, options, schema, found).Run();
    // Up blocks are linted before down blocks, and the mixed finding comes last in its block, so
    // findings do not arrive in file order. The sort is stable, so findings at the same offset
    // keep the order in which they were reported.
    std::stable_sort(found.begin(), found.end(),
                     [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
    for (Finding& f : found) out.push_back(std::move(f));
  }
  return out;
}

namespace {

// `line` as it may be echoed to a terminal: each control byte and each byte
// that starts no valid UTF-8 sequence escaped, tabs kept, so a binary or
// hostile file cannot drive the terminal and the line still reads as written.
std::string EchoLine(std::string_view line) {
  std::string out;
  // Goes from tab to tab and leaves through the return once no tab is left, so a line without
  // tabs, or an empty one, takes a single round.
  for (size_t b = 0;;) {
    const size_t tab = line.find('\t', b);
    // Only the text between tabs is escaped; a tab is a control byte too and would not survive
    // otherwise.
    out += base::EscapeControlBytes(line.substr(b, tab == std::string_view::npos ? tab : tab - b));
    if (tab == std::string_view::npos) return out;
    out += '\t';
    b = tab + 1;
  }
}

}  // namespace

std::string FormatText(const Finding& f) {
  std::string out = base::EscapeControlBytes(f.file) + ":" + std::to_string(f.line) + ":" +
                    std::to_string(f.column) + ": " + std::string(LevelName(f.level)) + ": " +
                    base::EscapeControlBytes(f.message) + " [" + f.rule + "]\n";
  // A file that could not be read has no line to show.
  if (f.lineText.empty()) return out + "  fix: " + base::EscapeControlBytes(f.fix) + "\n";
  out += "  " + EchoLine(f.lineText) + "\n  ";
  // The caret goes under the echoed form of the characters before the
  // column (an escape is several columns wide); tabs stay tabs under the
  // line, so it lines up in any terminal.
  size_t prefix = 0;
  // Moves over column - 1 characters, counted by their UTF-8 length and not by bytes, and stops at
  // the end of the line. For column 3 of a line made of a tab followed by "ab", prefix becomes 2.
  for (int column = 1; prefix < f.lineText.size() && column < f.column; ++column)
    prefix += base::DecodeUtf8(f.lineText, prefix).length;
  for (const char ch : EchoLine(std::string_view(f.lineText).substr(0, prefix))) {
    // Continuation bytes add no space, so a letter stored in two bytes takes one column under the
    // line.
    if ((static_cast<unsigned char>(ch) & 0xC0) == 0x80) continue;
    out += ch == '\t' ? '\t' : ' ';
  }
  out += "^\n  fix: " + base::EscapeControlBytes(f.fix) + "\n";
  return out;
}

std::string FormatJson(const Finding& f) {
  // The strings go in as they are, without the terminal escaping used for text; putting them into
  // valid JSON is the writer's job.
  base::JsonWriter w;
  w.BeginObject()
      .Key("file")
      .String(f.file)
      .Key("line")
      .Int(f.line)
      .Key("column")
      .Int(f.column)
      .Key("rule")
      .String(f.rule)
      .Key("level")
      .String(LevelName(f.level))
      .Key("message")
      .String(f.message)
      .Key("fix")
      .String(f.fix)
      .EndObject();
  return w.Text() + "\n";
}

}  // namespace tarnix::lint
