// Errors as values.
//
// An Error is either empty (no error) or a shared, immutable chain of nodes.
// Copies share the chain, so comparing identities with Is() works through any
// number of copies and wrappings. Fixed error values (ErrNoRollback, ...) are
// created once with NewError and compared by identity, never by text.
//
// Typed errors (a statement's QueryError, a server error record) derive from
// ErrorNode and are found again with As<T>().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnix::base {

class Error;

// One link of an error chain. Subclasses provide the text and, when they wrap
// another error, that inner error.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The errors this node keeps inside it (the %w arguments), outermost first.
  virtual std::vector<Error> Unwrap() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True iff this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  // The full text; empty for no error.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* Node() const { return node_.get(); }

  // True iff `err` or any error wrapped inside it is the very value `target`.
  friend bool Is(const Error& err, const Error& target);

  // The first node of type T in the chain of `err`, or nullptr.
  template <class T>
  friend const T* As(const Error& err);

 private:
  std::shared_ptr<const ErrorNode> node_;
};

bool Is(const Error& err, const Error& target);

template <class T>
const T* As(const Error& err) {
  if (!err.node_) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.node_.get())) return t;
  for (const Error& inner : err.node_->Unwrap()) {
    if (auto* t = As<T>(inner)) return t;
  }
  return nullptr;
}

// A fresh error with a fresh identity: two calls with the same text give two
// different errors.
Error NewError(std::string text);

// Builds a typed error node.
template <class T, class... A>
Error MakeError(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// `err` with its text and its chain unchanged, and also marked as `kind`, so
// that Is(result, kind) holds: a lower layer classifies a fault for the
// layers above without changing what the user reads. An empty `err` stays
// empty.
Error Mark(Error err, Error kind);

namespace internal {
// Ends the process with a message on standard error: a failed Result or
// Status was built from an empty Error, which would read as a failure whose
// text is empty and whose cause is lost. A programming fault, so it is caught
// where it happens, in every build type (the usual build defines NDEBUG, where
// an assert would never fire).
[[noreturn]] void EmptyErrorInResult();
inline Error CheckedError(Error err) {
  if (!err) EmptyErrorInResult();
  return err;
}
}  // namespace internal

// A must-use result: a value or an Error. A failed one always holds a
// non-empty Error; building it from an empty one aborts (see above).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // Lets `return err;` stand for `return std::unexpected(err);`.
  Result(Error err)  // NOLINT
      : std::expected<T, Error>(std::unexpected(internal::CheckedError(std::move(err)))) {}
  Result(std::unexpected<Error> err)  // NOLINT
      : std::expected<T, Error>(
            std::unexpected(internal::CheckedError(std::move(err).error()))) {}
};

using Status = Result<void>;

// Formats `format` with `args`, in the engine's message style:
//   %w  an Error: its text, and the error is kept inside the result for Is/As
//   %s  a text, or an Error's text
//   %v  the same as %s
//   %d  a decimal integer
//   %%  a percent sign
// A verb without an argument prints as %!v(MISSING); extra arguments are
// ignored.
namespace internal {
struct FormatArg {
  std::string text;
  Error err;
  bool isError = false;
};
inline FormatArg ToFormatArg(const Error& e) { return {e.Message(), e, true}; }
inline FormatArg ToFormatArg(std::string_view s) { return {std::string(s), {}, false}; }
inline FormatArg ToFormatArg(const std::string& s) { return {s, {}, false}; }
inline FormatArg ToFormatArg(const char* s) { return {s ? s : "", {}, false}; }
template <class I>
requires std::is_integral_v<I> FormatArg ToFormatArg(I i) {
  if constexpr (std::is_same_v<I, bool>)
    return {i ? "true" : "false", {}, false};
  else
    return {std::to_string(i), {}, false};
}
Error FormatError(std::string_view format, std::vector<FormatArg> args);
}  // namespace internal

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return internal::FormatError(format, {internal::ToFormatArg(args)...});
}

// Formats like Errorf and returns the text only.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Errorf(format, args...).Message();
}

}  // namespace tarnix::base

// Propagates the error of a Status or Result expression out of the enclosing
// function, which must return a Status or Result.
#define TARNIX_RETURN_IF_ERROR(expr)                                                             \
  do {                                                                                           \
    if (auto tarnix_status_ = (expr); !tarnix_status_) return std::move(tarnix_status_).error(); \
  } while (0)

// Evaluates `expr`, a Result, once: on an error returns it from the
// enclosing function (which must return a Status, a Result or an Error);
// else moves the value into `lhs`, a declaration ("auto rows") or a
// variable. It is one statement of the enclosing block, so `lhs` stays in
// scope after it; it cannot be the body of an unbraced if.
#define TARNIX_ASSIGN_OR_RETURN(lhs, expr) \
  TARNIX_ASSIGN_OR_RETURN_(TARNIX_CONCAT_(tarnix_result_, __LINE__), lhs, expr)
#define TARNIX_ASSIGN_OR_RETURN_(result, lhs, expr)       \
  auto result = (expr);                                   \
  if (!result) return std::move(result).error();          \
  lhs = std::move(*result)
#define TARNIX_CONCAT_(a, b) TARNIX_CONCAT_INNER_(a, b)
#define TARNIX_CONCAT_INNER_(a, b) a##b
