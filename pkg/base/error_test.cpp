/*
 * Checks the error values of error.h through gtest: message formatting, identity, typed lookup,
 * marking, and the Result type with its two propagation macros. Formatting is driven by a table
 * whose rows build an error and state its expected text; the rest are single tests that wrap an
 * error in layers and then look for it with Is or As. Small helper functions return Status or
 * Result so that the macros run inside a real enclosing function. The death tests at the end cover
 * construction from an empty Error, which ends the process.
 */
#include "pkg/base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <functional>

#include "testing/testing.h"

namespace tarnix::base {
namespace {

using testutil::IsErr;

// One row of the table. `make` is a callable, so the error is built while the test runs, not while
// the table is set up; `name` becomes the test's suffix, so it must be unique and hold only
// characters that gtest accepts in a name.
struct FormatCase {
  std::string name;
  std::function<Error()> make;
  std::string want;
};

// gtest prints a parameter with this operator, so a failing row shows its name.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.name; }

class ErrorfTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ErrorfTest, Formats) { EXPECT_EQ(GetParam().make().Message(), GetParam().want); }

// The static gives each caller the same error, hence the same identity.
const Error& Inner() {
  static const Error inner = NewError("no such thing");
  return inner;
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, ErrorfTest,
    ::testing::Values(
        FormatCase{"Plain", [] { return Errorf("plain text"); }, "plain text"},
        FormatCase{"WrapsError", [] { return Errorf("failed to query tables: %w", Inner()); },
                   "failed to query tables: no such thing"},
        FormatCase{"TextVerbs",
                   [] { return Errorf("%s|%v|%s|%v", "a", std::string("b"), Inner(), Inner()); },
                   "a|b|no such thing|no such thing"},
        FormatCase{"Integers",
                   [] { return Errorf("%d of %d, %d", 3, int64_t{-12}, size_t{7}); },
                   "3 of -12, 7"},
        FormatCase{"Bool", [] { return Errorf("%v", true); }, "true"},
        FormatCase{"Percent", [] { return Errorf("100%% done %s%%", "x"); }, "100% done x%"},
        FormatCase{"MissingArgument", [] { return Errorf("a %s and %d", "one"); },
                   "a one and %!d(MISSING)"},
        FormatCase{"TrailingPercent", [] { return Errorf("50%"); }, "50%"},
        FormatCase{"ExtraArgumentIgnored", [] { return Errorf("x", "y"); }, "x"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// Wraps twice and expects the fixed error to be found at both depths: from `twice` the search
// passes through `once` to reach `fixed`. A copy shares the chain, so it matches as well.
TEST(ErrorTest, WrapKeepsIdentityThroughTwoLayers) {
  const Error fixed = NewError("can't rollback: no migrations have been applied");
  Error once = Errorf("engine: %w", fixed);
  Error twice = Errorf("run %s: %w", "x", once);
  EXPECT_EQ(twice.Message(), "run x: engine: can't rollback: no migrations have been applied");
  EXPECT_TRUE(Is(twice, fixed));
  EXPECT_TRUE(Is(once, fixed));
  Error copy = twice;
  EXPECT_TRUE(Is(copy, fixed));
  EXPECT_THAT(copy, IsErr(fixed));
}

TEST(ErrorTest, IdentityIsNotText) {
  const Error a = NewError("same");
  const Error b = NewError("same");
  EXPECT_FALSE(Is(a, b));
  // %s and %v copy the text only.
  EXPECT_FALSE(Is(Errorf("x: %s", a), a));
  EXPECT_FALSE(Is(Errorf("x: %v", a), a));
  // Two empty errors count as the same value, but an empty one matches no real error, whichever
  // side it is on.
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), a));
  EXPECT_FALSE(Is(a, Error()));
}

TEST(ErrorTest, WrapsSeveralErrors) {
  const Error a = NewError("a");
  const Error b = NewError("b");
  Error both = Errorf("%w and %w", a, b);
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
}

// A typed leaf: it does not override Unwrap and carries a number that callers can read back only
// through As.
class CodeError final : public ErrorNode {
 public:
  explicit CodeError(int code) : code_(code) {}
  std::string Message() const override { return "code " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};

TEST(ErrorTest, AsFindsTypedNodeInChain) {
  Error typed = MakeError<CodeError>(42);
  Error wrapped = Errorf("outer: %w", Errorf("middle: %w", typed));
  EXPECT_EQ(wrapped.Message(), "outer: middle: code 42");
  // As tries the outer node, then descends through "middle" to the CodeError. The pointer belongs
  // to the chain, so it is valid only while an Error such as `wrapped` keeps that chain alive.
  const CodeError* found = As<CodeError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), 42);
  EXPECT_EQ(As<CodeError>(NewError("x")), nullptr);
  EXPECT_EQ(As<CodeError>(Error()), nullptr);
}

TEST(ErrorTest, MarkKeepsTextAndChainAndAddsTheKind) {
  const Error kind = NewError("kind");
  const Error inner = MakeError<CodeError>(7);
  Error marked = Mark(Errorf("outer: %w", inner), kind);
  EXPECT_EQ(marked.Message(), "outer: code 7");
  EXPECT_TRUE(Is(marked, kind));
  EXPECT_TRUE(Is(marked, inner));
  ASSERT_NE(As<CodeError>(marked), nullptr);
  EXPECT_EQ(As<CodeError>(marked)->code(), 7);
  // The mark belongs to the value Mark returned; wrapping the same `inner` again does not carry
  // it.
  EXPECT_FALSE(Is(Errorf("outer: %w", inner), kind));
  EXPECT_FALSE(Mark(Error(), kind));
}

// Relies on the implicit conversion from Error to Status, so `e` must not be empty.
Status FailsWith(const Error& e) { return e; }
Result<int> Doubles(Result<int> in) {
  if (!in) return in.error();
  return *in * 2;
}
Status Propagates(const Error& e) {
  TARNIX_RETURN_IF_ERROR(FailsWith(e));
  return {};
}

TEST(ErrorTest, ResultAndReturnIfError) {
  const Error e = NewError("boom");
  EXPECT_THAT(Propagates(e), IsErr(e));
  EXPECT_EQ(*Doubles(21), 42);
  EXPECT_THAT(Doubles(Result<int>(e)), IsErr(e));
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Message(), "");
  EXPECT_EQ(Sprintf("%s=%d", "k", 5), "k=5");
}

// The value moves out (a move-only one too), the expression runs once, and
// an error returns unchanged, into a Status as into a Result.
Result<std::unique_ptr<int>> Boxed(int* calls, Result<int> in) {
  // Counted before the error check, so a failing call counts too.
  ++*calls;
  if (!in) return in.error();
  return std::make_unique<int>(*in);
}
Result<int> Unboxed(int* calls, Result<int> in) {
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<int> box, Boxed(calls, std::move(in)));
  return *box + 1;
}
Status Checked(int* calls, Result<int> in) {
  int value = 0;
  // Here the macro assigns to an existing variable, where Unboxed lets it declare one.
  TARNIX_ASSIGN_OR_RETURN(value, Unboxed(calls, std::move(in)));
  return value > 0 ? Status() : Status(NewError("not positive"));
}

TEST(ErrorTest, AssignOrReturn) {
  const Error e = NewError("boom");
  int calls = 0;
  EXPECT_EQ(*Unboxed(&calls, 41), 42);
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(Unboxed(&calls, Result<int>(e)), IsErr(e));
  EXPECT_THAT(Checked(&calls, Result<int>(e)), IsErr(e));
  // Boxed holds 1, Unboxed returns 2, and 2 > 0 gives success.
  EXPECT_TRUE(Checked(&calls, 1).has_value());
  // One call from each of the four expressions above; a macro that evaluated its argument twice
  // would raise the count.
  EXPECT_EQ(calls, 4);
}

// A failed Result or Status built from an empty Error would carry no cause;
// it is refused where it is built, by every way of building one.
TEST(ErrorDeathTest, FailedResultFromEmptyErrorAborts) {
  // This style runs each death statement in a freshly started copy of the test program instead of
  // continuing in a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Matched against the child's standard error, so the message in EmptyErrorInResult must keep
  // these words.
  const char* kFault = "built from an empty Error";
  EXPECT_DEATH({ Status s = Error(); (void)s; }, kFault);
  EXPECT_DEATH({ Result<int> r = Error(); (void)r; }, kFault);
  EXPECT_DEATH({ Result<int> r = std::unexpected(Error()); (void)r; }, kFault);
  EXPECT_DEATH({ Status s{std::unexpected(Error())}; (void)s; }, kFault);
  // A real error passes unchanged.
  Status s = NewError("x");
  EXPECT_EQ(s.error().Message(), "x");
}

}  // namespace
}  // namespace tarnix::base
