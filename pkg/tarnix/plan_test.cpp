#include "pkg/tarnix/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/base/sha256.h"
#include "pkg/tarnix/errors.h"
#include "testing/testing.h"

namespace tarnix {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testutil::IsErr;

// A migration list as FindMigrations gives it: `entries` holds one entry per
// file, "V" for a pending version and "V*" for an applied one.
std::vector<Migration> listOf(const std::vector<std::string>& entries) {
  std::vector<Migration> out;
  // Taken by value because the star is cut off the copy: "2*" becomes an applied migration with
  // version "2" and file name "2_m.sql".
  for (std::string v : entries) {
    Migration m;
    m.Applied = v.ends_with('*');
    if (m.Applied) v.pop_back();
    m.Version = v;
    m.FileName = v + "_m.sql";
    m.FilePath = m.FileName;
    out.push_back(m);
  }
  return out;
}

// Keeps the plan's order, so a comparison also checks the sequence in which migrations would run.
std::vector<std::string> versions(const std::vector<const Migration*>& plan) {
  std::vector<std::string> out;
  for (const Migration* m : plan) out.push_back(m->Version);
  return out;
}

HistoryRow row(std::string version, bool up, std::string checksum, std::string at = "t") {
  HistoryRow r;
  r.version = std::move(version);
  r.direction = up ? HistoryDirection::kUp : HistoryDirection::kDown;
  r.checksum = std::move(checksum);
  r.appliedAt = std::move(at);
  return r;
}

TEST(ReviewMigrations, ChecksumStatesAgainstTheLastUpRow) {
  const std::vector<Migration> list = listOf({"1*", "2*", "3*", "4*", "5*", "6"});
  const std::vector<std::string> now = {"a", "b", "c", "d", "", "f"};
  const std::vector<HistoryRow> history = {
      row("1", true, "a", "t1"),
      row("2", true, "old", "t2"),  // edited after it ran
      row("3", true, "old", "t3a"),
      row("3", false, "old", "t3b"),
      row("3", true, "c", "t3c"),  // edited, rolled back and applied again
      row("4", true, "", "t4"),    // written without a checksum
      row("5", true, "e", "t5"),   // its file cannot be read now
      row("6", true, "f", "t6"),
      row("6", false, "f", "t6b"),  // rolled back: pending, not reviewed
  };
  Review review = ReviewMigrations(list, now, history, {});
  std::vector<std::string> got;
  for (const AppliedMigration& a : review.applied) {
    got.push_back(a.migration->Version + " " + std::string(ChecksumStateName(a.checksum)) + " " +
                  a.appliedAt);
  }
  EXPECT_THAT(got,
              ElementsAre("1 ok t1", "2 changed t2", "3 ok t3c", "4 unknown t4", "5 unknown t5"));
  EXPECT_THAT(versions(review.Changed()), ElementsAre("2"));
  ASSERT_EQ(review.pending.size(), 1u);
  EXPECT_EQ(review.pending[0].migration->Version, "6");
}

HistoryRow mark(std::string version, HistoryDirection direction, std::string checksum,
               std::string at) {
  HistoryRow r = row(std::move(version), true, std::move(checksum), std::move(at));
  r.direction = direction;
  return r;
}

TEST(ReviewMigrations, RowsAfterTheLastRollBackGiveTheAppliedText) {
  using D = HistoryDirection;
  // All applied now, their files' texts "a" to "h".
  const std::vector<Migration> list = listOf({"1*", "2*", "3*", "4*", "5*", "6*", "7*", "8*"});
  const std::vector<HistoryRow> history = {
      // Text A applied and rolled back, then applied again with the history
      // off: nothing says which text that was.
      row("1", true, "old", "t1"),
      row("1", false, "old", "t1b"),
      // Applied by hand and marked so with the text of this build.
      mark("2", D::kMarkApplied, "b", "t2"),
      // Drift accepted: the embedded text is the applied one from then on,
      // and it was still applied when the first row says.
      row("3", true, "old", "t3"),
      mark("3", D::kAccept, "c", "t3b"),
      // Marked pending and then applied with the history off.
      row("4", true, "d", "t4"),
      mark("4", D::kMarkPending, "", "t4b"),
      mark("5", D::kBaseline, "old", "t5"),
      // A newer build's row of a direction this one does not know: neither
      // an apply (its checksum is no applied text, its time no apply's) nor
      // a roll back (the version's last apply stays), but the text it left
      // is not known.
      row("6", true, "f", "t6"),
      mark("6", D::kUnknown, "f", "t6b"),
      row("7", true, "old", "t7"),
      mark("7", D::kUnknown, "g", "t7b"),
      mark("8", D::kUnknown, "h", "t8"),
  };
  Review review =
      ReviewMigrations(list, {"a", "b", "c", "d", "e", "f", "g", "h"}, history, {});
  std::vector<std::string> got;
  for (const AppliedMigration& a : review.applied) {
    got.push_back(a.migration->Version + " " + std::string(ChecksumStateName(a.checksum)) + " " +
                  a.appliedAt);
  }
  EXPECT_THAT(got, ElementsAre("1 unknown ", "2 ok t2", "3 ok t3", "4 unknown ", "5 changed t5",
                               "6 unknown t6", "7 unknown t7", "8 unknown "));
}

TEST(ReviewMigrations, AVersionMissingFromTheHistoryIsUnknown) {
  // Applied by an older build or another tool: valid, just not checkable.
  const std::vector<Migration> list = listOf({"1*", "2*"});
  Review review = ReviewMigrations(list, {"a", "b"}, {row("2", true, "b")}, {});
  ASSERT_EQ(review.applied.size(), 2u);
  EXPECT_EQ(review.applied[0].checksum, ChecksumState::kUnknown);
  EXPECT_EQ(review.applied[0].appliedAt, "");
  EXPECT_EQ(review.applied[1].checksum, ChecksumState::kOk);
  EXPECT_THAT(review.Changed(), IsEmpty());
}

TEST(ReviewMigrations, OutOfOrderIsAPendingVersionBelowTheHighestApplied) {
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> outOfOrder;
  };
  for (const Case& c : std::vector<Case>{
           {{"1", "2", "3"}, {}},            // nothing applied
           {{"1*", "2*", "3"}, {}},          // pending after the applied ones
           {{"1*", "2", "3*", "4"}, {"2"}},  // a late older migration
           {{"1", "2", "3*"}, {"1", "2"}},
           {{"1*", "2*", "3*"}, {}},
       }) {
    const std::vector<Migration> list = listOf(c.list);
    Review review = ReviewMigrations(list, std::vector<std::string>(list.size()), {}, {});
    EXPECT_EQ(versions(review.OutOfOrder()), c.outOfOrder) << testing::PrintToString(c.list);
  }
}

TEST(CheckTarget, AVersionOfTheSetOrZeroForARollback) {
  const std::vector<Migration> list = listOf({"10*", "20", "30"});
  TARNIX_EXPECT_OK(CheckTarget(list, "20", false));
  TARNIX_EXPECT_OK(CheckTarget(list, "10", true));
  TARNIX_EXPECT_OK(CheckTarget(list, "0", true));
  // "0" is a target only when rolling back; for an apply it has to be a version in the list.
  EXPECT_THAT(CheckTarget(list, "0", false), IsErr(ErrUnknownTarget));
  EXPECT_THAT(CheckTarget(list, "25", false), IsErr(ErrUnknownTarget));
  // Versions must match whole: "2" is only the beginning of "20".
  EXPECT_THAT(CheckTarget(list, "2", true), IsErr(ErrUnknownTarget));
  base::Status s = CheckTarget(list, "25", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "no migration of this build has the target version: 25");
}

// The target limits the list position, not the number of migrations. For 1*, 2, 3*, 4 and target
// "4" the end is 4, and the two pending entries before it are planned.
TEST(PlanApply, PendingUpToAndIncludingTheTarget) {
  struct Case {
    std::vector<std::string> list;
    std::optional<std::string> target;
    std::vector<std::string> plan;
  };
  for (const Case& c : std::vector<Case>{
           {{"1", "2", "3"}, std::nullopt, {"1", "2", "3"}},
           {{"1", "2", "3"}, "2", {"1", "2"}},
           {{"1", "2", "3"}, "3", {"1", "2", "3"}},
           {{"1*", "2", "3"}, "1", {}},     // already there
           {{"1*", "2*", "3"}, "1", {}},    // beyond it: an apply never rolls back
           {{"1", "2*", "3"}, "2", {"1"}},  // an older pending one comes along
           {{"1*", "2", "3*", "4"}, "4", {"2", "4"}},
       }) {
    const std::vector<Migration> list = listOf(c.list);
    EXPECT_EQ(versions(PlanApply(list, c.target)), c.plan)
        << testing::PrintToString(c.list) << " to " << c.target.value_or("(none)");
  }
}

TEST(PlanRollback, LatestFirstDownToTheTarget) {
  struct Case {
    std::vector<std::string> list;
    RollbackScope scope;
    std::vector<std::string> plan;
  };
  using S = RollbackScope;
  for (const Case& c : std::vector<Case>{
           {{"1*", "2*", "3"}, {S::kLatest, ""}, {"2"}},
           {{"1*", "2", "3*"}, {S::kLatest, ""}, {"3"}},
           {{"1*", "2*", "3*"}, {S::kAll, ""}, {"3", "2", "1"}},
           {{"1", "2"}, {S::kAll, ""}, {}},
           {{"1*", "2*", "3*"}, {S::kTo, "1"}, {"3", "2"}},  // the target stays applied
           {{"1*", "2*", "3*"}, {S::kTo, "3"}, {}},
           {{"1*", "2*", "3*"}, {S::kTo, "0"}, {"3", "2", "1"}},
           {{"1*", "2", "3*"}, {S::kTo, "1"}, {"3"}},  // pending ones are skipped
           {{"1", "2*", "3"}, {S::kTo, "2"}, {}},
       }) {
    const std::vector<Migration> list = listOf(c.list);
    auto plan = PlanRollback(list, c.scope);
    TARNIX_ASSERT_OK(plan);
    EXPECT_EQ(versions(*plan), c.plan) << testing::PrintToString(c.list) << " " << c.scope.target;
  }
  EXPECT_THAT(PlanRollback(listOf({"1", "2"}), {}), IsErr(ErrNoRollback));
  // Back "to" a version that is not applied would leave it unapplied.
  for (const auto& list : {listOf({"1*", "2", "3*"}), listOf({"1", "2"})}) {
    EXPECT_THAT(PlanRollback(list, {S::kTo, "2"}), IsErr(ErrTargetNotApplied));
  }
  EXPECT_EQ(PlanRollback(listOf({"1*", "2"}), {S::kTo, "2"}).error().Message(),
            "the target version is not applied: 2");
}

// The one plan of a run: the steps (version, "+" up or "-" down) or the
// error, for each action. A target no file has fails before anything that
// depends on what is recorded.
TEST(PlanOf, EachActionsStepsAndRefusals) {
  using R = PlanRequest;
  using S = RollbackScope;
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> unknown;  // recorded, no file
    PlanRequest request;
    std::vector<std::string> steps;
    std::string error;  // empty: planned
  };
  const std::vector<Case> cases = {
      {{"1*", "2", "3"}, {}, R{}, {"2+", "3+"}, ""},
      {{"1*", "2", "3"}, {}, R{.target = "2"}, {"2+"}, ""},
      {{"1*", "2", "3"}, {}, R{.target = "9", .strict = true}, {},
       "no migration of this build has the target version: 9"},
      {{"1", "2*"}, {}, R{.strict = true}, {}, "migration `1` is out of order"},
      {{"1", "2"}, {"5"}, R{.strict = true}, {}, "migration `1` is out of order"},
      {{"1*", "2*", "3*"}, {}, R{.action = R::kRollback}, {"3-"}, ""},
      {{"1*", "2*", "3*"}, {}, R{.action = R::kRollback, .rollback = S::kAll}, {"3-", "2-", "1-"},
       ""},
      {{"1*", "2*", "3*"}, {}, R{.action = R::kRollback, .target = "1", .rollback = S::kTo},
       {"3-", "2-"}, ""},
      {{"1*", "2*"}, {}, R{.action = R::kRollback, .target = "0", .rollback = S::kTo},
       {"2-", "1-"}, ""},
      {{"1*", "2"}, {}, R{.action = R::kRollback, .target = "2", .rollback = S::kTo}, {},
       "the target version is not applied: 2"},
      {{"1*"}, {}, R{.action = R::kRollback, .target = "7", .rollback = S::kTo}, {},
       "no migration of this build has the target version: 7"},
      {{"1", "2"}, {}, R{.action = R::kRollback}, {}, "no migrations have been applied"},
      {{"1*", "2*", "3"}, {}, R{.action = R::kRedo}, {"2-", "2+"}, ""},
      {{"1", "2"}, {}, R{.action = R::kRedo}, {}, "no migrations have been applied"},
      {{"1", "2", "3"}, {}, R{.action = R::kBaseline, .target = "2"}, {"1+", "2+"}, ""},
      {{"1", "2"}, {}, R{.action = R::kBaseline, .target = "0"}, {},
       "no migration of this build has the target version: 0"},
      {{"1*", "2"}, {"5"}, R{.action = R::kBaseline, .target = "2"}, {},
       "the database records 2 applied versions already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.list) + " " + c.error);
    Discovery found;
    found.Migrations = listOf(c.list);
    found.UnknownVersions = c.unknown;
    base::Result<Plan> plan = PlanOf(found, c.request);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_THAT(plan.error().Message(), testing::HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    std::vector<std::string> steps;
    for (const Plan::Step& step : plan->steps) {
      steps.push_back(step.migration->Version + (step.up ? "+" : "-"));
    }
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(PlanMark, TheVersionsFileInTheStateTheMarkChanges) {
  using D = HistoryDirection;
  const std::vector<Migration> list = listOf({"1*", "2"});
  struct Case {
    std::string version;
    D direction;
    std::string error;  // empty: the mark applies to that version's file
  };
  for (const Case& c : std::vector<Case>{
           {"2", D::kMarkApplied, ""},
           {"1", D::kMarkPending, ""},
           {"1", D::kAccept, ""},
           {"1", D::kMarkApplied, "1_m.sql is recorded as applied already; nothing was changed"},
           {"2", D::kMarkPending, "2_m.sql is not recorded as applied; nothing was changed"},
           {"2", D::kAccept, "2_m.sql is not recorded as applied; nothing was changed"},
           {"3", D::kMarkApplied, "no migration of this build has the target version: 3"},
       }) {
    auto m = PlanMark(list, c.version, c.direction);
    const std::string label = c.version + " " + std::string(HistoryDirectionName(c.direction));
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << label << ": " << m.error().Message();
      EXPECT_EQ((*m)->Version, c.version) << label;
    } else {
      ASSERT_FALSE(m.has_value()) << label;
      EXPECT_EQ(m.error().Message(), c.error) << label;
    }
  }
  EXPECT_THAT(PlanMark(list, "3", D::kAccept), IsErr(ErrUnknownTarget));
}

// Tells an empty file from a missing one: 2_b.sql has no text but still gets a digest, while
// 3_missing.sql is not in kFiles and gives an empty string. The result keeps three entries, in
// list order.
TEST(MigrationChecksums, TheDigestOfEachEmbeddedText) {
  static constexpr std::array<base::EmbeddedFile, 2> kFiles = {{
      {"1_a.sql", "-- migrate:up\n-- migrate:down\n"},
      {"2_b.sql", ""},
  }};
  auto fs = std::make_shared<base::EmbedFS>(kFiles);
  std::vector<Migration> list = listOf({"1", "2", "3"});
  // Replaces the "_m.sql" paths from listOf with the names used in kFiles.
  list[0].FilePath = "1_a.sql";
  list[1].FilePath = "2_b.sql";
  list[2].FilePath = "3_missing.sql";
  for (Migration& m : list) m.FS = fs;
  EXPECT_THAT(MigrationChecksums(list),
              ElementsAre(*base::Sha256Hex("-- migrate:up\n-- migrate:down\n"),
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ""));
}

TEST(FormatUtcTime, MicrosecondsInUtc) {
  using namespace std::chrono;
  EXPECT_EQ(FormatUtcTime(system_clock::time_point(seconds(1775223029) + microseconds(123456))),
            "2026-04-03T13:30:29.123456Z");
  EXPECT_EQ(FormatUtcTime(system_clock::time_point()), "1970-01-01T00:00:00.000000Z");
  // One microsecond before the epoch exercises the borrow from the seconds; without it the
  // fraction would be negative.
  EXPECT_EQ(FormatUtcTime(system_clock::time_point(microseconds(-1))),
            "1969-12-31T23:59:59.999999Z");
}

}  // namespace
}  // namespace tarnix
