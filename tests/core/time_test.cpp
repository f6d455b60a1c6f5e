#include "support/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>

namespace worktree_runtime::support {

void PrintTo(const Instant& instant, std::ostream* out) {
  *out << instant.seconds << "s+" << instant.nanoseconds << "ns";
}

namespace {

struct TimestampCase {
  std::string text;
  std::optional<Instant> instant;  // as parse_rfc3339 reads it
  bool own_layout;                 // parse_own_timestamp reads it too
  friend void PrintTo(const TimestampCase& timestamp_case, std::ostream* out) { *out << timestamp_case.text; }
};

constexpr std::int64_t k20250301 = 1740787200;

class OwnTimestamp : public testing::TestWithParam<TimestampCase> {};

// The reading at fixed places takes the writer's layout and gives what the
// general parser gives; every other text it leaves to that parser, whatever
// that parser makes of it.
TEST_P(OwnTimestamp, ReadsItsLayoutAsTheGeneralParserAndLeavesTheRest) {
  const TimestampCase& timestamp_case = GetParam();
  EXPECT_EQ(parse_rfc3339(timestamp_case.text), timestamp_case.instant);
  const std::optional<Instant> expected = timestamp_case.own_layout ? timestamp_case.instant : std::nullopt;
  EXPECT_EQ(parse_own_timestamp(timestamp_case.text), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OwnTimestamp,
    testing::Values(
        // The writer's layout: whole seconds and the three fraction lengths,
        // and the other lengths of a fraction the general parser reads alike.
        TimestampCase{"2025-03-01T00:00:00Z", Instant{k20250301, 0}, true},
        TimestampCase{"2025-03-01T00:00:00.123Z", Instant{k20250301, 123000000}, true},
        TimestampCase{"2025-03-01T00:00:00.000001Z", Instant{k20250301, 1000}, true},
        TimestampCase{"2025-03-01T00:00:00.999999999Z", Instant{k20250301, 999999999}, true},
        TimestampCase{"2025-03-01T00:00:00.5Z", Instant{k20250301, 500000000}, true},
        TimestampCase{"2025-03-01T23:59:60Z", Instant{k20250301 + 86400, 0}, true},
        TimestampCase{"2024-02-29T12:34:56Z", Instant{1709210096, 0}, true},
        TimestampCase{"1970-01-01T00:00:00Z", Instant{0, 0}, true},
        TimestampCase{"0000-01-01T00:00:00Z", Instant{-62167219200, 0}, true},
        TimestampCase{"9999-12-31T23:59:59Z", Instant{253402300799, 0}, true},
        // Date-times in other layouts: the general parser's alone.
        TimestampCase{"2025-03-01T00:00:00z", Instant{k20250301, 0}, false},
        TimestampCase{"2025-03-01t00:00:00Z", Instant{k20250301, 0}, false},
        TimestampCase{"2025-03-01 00:00:00Z", Instant{k20250301, 0}, false},
        TimestampCase{"2025-03-01T01:00:00+01:00", Instant{k20250301, 0}, false},
        TimestampCase{"2025-03-01T00:00:00.1234567891Z", Instant{k20250301, 123456789}, false},
        // Nobody's date-time.
        TimestampCase{"2025-02-29T00:00:00Z", std::nullopt, false},
        TimestampCase{"2100-02-29T00:00:00Z", std::nullopt, false},
        TimestampCase{"2025-00-01T00:00:00Z", std::nullopt, false},
        TimestampCase{"2025-13-01T00:00:00Z", std::nullopt, false},
        TimestampCase{"2025-04-31T00:00:00Z", std::nullopt, false},
        TimestampCase{"2025-03-00T00:00:00Z", std::nullopt, false},
        TimestampCase{"2025-03-01T24:00:00Z", std::nullopt, false},
        TimestampCase{"2025-03-01T00:60:00Z", std::nullopt, false},
        TimestampCase{"2025-03-01T00:00:61Z", std::nullopt, false},
        TimestampCase{"2025-03-01T00:00:00.Z", std::nullopt, false},
        TimestampCase{"2025-03-01T00:00:00,5Z", std::nullopt, false},
        TimestampCase{"2025-03-01T00:00:00.5aZ", std::nullopt, false},
        TimestampCase{"2025-03-01T00:00:00", std::nullopt, false},
        TimestampCase{"2025-03-01T00:00:00ZZ", std::nullopt, false},
        TimestampCase{"+025-03-01T00:00:00Z", std::nullopt, false},
        TimestampCase{"2025-3-01T00:00:00Z", std::nullopt, false},
        TimestampCase{"2025/03/01T00:00:00Z", std::nullopt, false},
        TimestampCase{"2025-03-01T00:00:0Z", std::nullopt, false},
        TimestampCase{"", std::nullopt, false}));

// Whatever the writer stamps, from any day of the years it can write and at
// each precision of its fraction, reads back at fixed places.
TEST(OwnTimestamp, ReadsEveryTextTheWriterWritesAsTheGeneralParser) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> seconds(-62167219200, 253402300799);
  std::uniform_int_distribution<std::int32_t> nanoseconds(0, 999999999);
  for (const std::int32_t precision : {1000000000, 1000000, 1000, 1}) {
    for (int round = 0; round < 10000; ++round) {
      const std::int32_t fraction = nanoseconds(random);
      const Instant instant{seconds(random), fraction - fraction % precision};
      const std::string text = format_timestamp(instant);
      ASSERT_EQ(parse_own_timestamp(text), instant) << text;
      ASSERT_EQ(parse_rfc3339(text), instant) << text;
    }
  }
}

}  // namespace
}  // namespace worktree_runtime::support
