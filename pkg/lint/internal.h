// What the linter's rules see of a block: its statements as the project's
// SQL tokenizer cuts them, each a list of tokens with their offsets into the
// migration file, and the schema that the migrations before it built.
// Private to pkg/lint.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/lint/lint.h"

namespace tarnix::lint {

struct Token {
  enum class Kind {
    kWord,    // a keyword or an unquoted identifier
    kQuoted,  // a quoted identifier; text without its quotes
    kString,  // a string literal, dollar-quoted bodies included
    kNumber,
    kPunct,  // one operator or punctuation character: ( ) , ; . = and the rest
  };
  Kind kind = Kind::kWord;
  std::string_view text;
  size_t offset = 0;  // into the file's text
};

struct Statement {
  size_t begin = 0;  // offset of its first token
  size_t end = 0;    // offset just past its last byte
  std::vector<Token> tokens;
};

// The statements of `block`, which starts at byte `offset` of its file,
// without their comments and semicolons. A quote, comment or body that the
// block ends inside sets `error` and its offset.
struct Tokenized {
  std::vector<Statement> statements;
  std::string error;
  size_t errorOffset = 0;
};
Tokenized Tokenize(std::string_view block, size_t offset, Dialect dialect);

// Where an object came from: the file that created it, and whether that
// file is still pending.
struct Origin {
  std::string file;
  bool pending = false;
};

// A map from names that may lie over another, which it leaves untouched: a
// down block reads what the up blocks built and changes only its own layer,
// so the set's schema is never copied.
template <class V>
class Layer {
 public:
  explicit Layer(const Layer* parent = nullptr) : parent_(parent) {}
  // The value of `key`, or nullptr.
  const V* find(const std::string& key) const {
    if (auto it = own_.find(key); it != own_.end()) return it->second ? &*it->second : nullptr;
    return parent_ != nullptr ? parent_->find(key) : nullptr;
  }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  void set(const std::string& key, V value) { own_[key] = std::move(value); }
  void erase(const std::string& key) {
    if (parent_ != nullptr) {
      own_[key] = std::nullopt;
    } else {
      own_.erase(key);
    }
  }
  // Calls f(key, value) for every key that has a value.
  void forEach(const std::function<void(const std::string&, const V&)>& f) const {
    if (parent_ != nullptr) {
      parent_->forEach([&](const std::string& k, const V& v) {
        if (!own_.contains(k)) f(k, v);
      });
    }
    for (const auto& [k, v] : own_) {
      if (v) f(k, *v);
    }
  }

 private:
  std::map<std::string, std::optional<V>> own_;
  const Layer* parent_;
};

// What the migrations linted so far created. Names are folded as the
// database folds them (unquoted to lower case) and kept without their
// schema.
struct Schema {
  Schema() = default;
  // A schema over `parent`, which must outlive it.
  explicit Schema(const Schema* parent)
      : tables(&parent->tables),
        columns(&parent->columns),
        indexes(&parent->indexes),
        indexOrigins(&parent->indexOrigins),
        pendingNotNullChecks(&parent->pendingNotNullChecks),
        validatedNotNull(&parent->validatedNotNull) {}

  Layer<Origin> tables;
  Layer<Origin> columns;             // "table.column"
  Layer<std::string> indexes;        // index -> table
  Layer<Origin> indexOrigins;
  // Constraints added NOT VALID that check "column IS NOT NULL":
  // constraint -> "table.column".
  Layer<std::string> pendingNotNullChecks;
  // "table.column" with a validated CHECK (column IS NOT NULL).
  Layer<bool> validatedNotNull;
};

}  // namespace tarnix::lint
