/*
 * Builds the nodes behind Error values and searches them by identity. FormatError renders its text
 * once and keeps the %w errors beside it, Mark hangs a second error next to the first, and Is
 * walks both kinds through Unwrap, comparing node addresses and never texts.
 */
#include "pkg/base/error.h"

#include <cstdio>
#include <cstdlib>

namespace tarnix::base {
namespace {

class TextNode final : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// The text is complete when the node is built; inner_ serves only Is and As, and is empty when the
// format had no %w.
class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string text, std::vector<Error> inner)
      : text_(std::move(text)), inner_(std::move(inner)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return inner_; }

 private:
  std::string text_;
  std::vector<Error> inner_;
};

// Reads as its error; unwraps to the error and then to the mark.
class MarkNode final : public ErrorNode {
 public:
  MarkNode(Error err, Error kind) : err_(std::move(err)), kind_(std::move(kind)) {}
  std::string Message() const override { return err_.Message(); }
  // The error comes before the mark, so As finds a matching type in the error's own chain first.
  std::vector<Error> Unwrap() const override { return {err_, kind_}; }

 private:
  Error err_;
  Error kind_;
};

}  // namespace

// Defined here because Error is still an incomplete type where ErrorNode is declared.
std::vector<Error> ErrorNode::Unwrap() const { return {}; }

Error Mark(Error err, Error kind) {
  if (!err) return err;
  return MakeError<MarkNode>(std::move(err), std::move(kind));
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match each other; an empty one matches nothing else.
  if (!err.node_ || !target.node_) return !err.node_ && !target.node_;
  if (err.node_ == target.node_) return true;
  for (const Error& inner : err.node_->Unwrap()) {
    if (Is(inner, target)) return true;
  }
  return false;
}

Error NewError(std::string text) { return MakeError<TextNode>(std::move(text)); }

namespace internal {

void EmptyErrorInResult() {
  std::fputs("fatal: a failed Result or Status was built from an empty Error\n", stderr);
  std::abort();
}


Error FormatError(std::string_view format, std::vector<FormatArg> args) {
  std::string out;
  std::vector<Error> wrapped;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no verb to read, so it is kept as text.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    FormatArg& arg = args[next++];
    switch (verb) {
      case 'w':
        out += arg.text;
        if (arg.isError && arg.err) wrapped.push_back(arg.err);
        break;
      case 's':
      case 'v':
      case 'd':
        out += arg.text;
        break;
      default:
        out += '%';
        out += verb;
        // An unknown verb gives its argument back: "%x %s" with "a" prints "%x a".
        --next;
        break;
    }
  }
  return MakeError<WrapNode>(std::move(out), std::move(wrapped));
}

}  // namespace internal
}  // namespace tarnix::base
