#include "support/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

namespace worktree_runtime::support {
namespace {

class TrimWhiteSpace : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const auto& [input, expected] = GetParam();
  EXPECT_EQ(trim_white_space(input), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimWhiteSpace,
    testing::Values(std::tuple{"", ""}, std::tuple{" \t\r\n\v\f", ""}, std::tuple{"  a b  ", "a b"},
                    std::tuple{"\xC2\x85"
                               "a"
                               "\xC2\xA0",
                               "a"},  // NEL, NO-BREAK SPACE
                    std::tuple{"\xE1\x9A\x80"
                               "a"
                               "\xE3\x80\x80",
                               "a"},  // OGHAM SPACE MARK, IDEOGRAPHIC SPACE
                    std::tuple{"\xE2\x80\x8A"
                               "a"
                               "\xE2\x80\xAF",
                               "a"},                                         // HAIR SPACE, NARROW NO-BREAK SPACE
                    std::tuple{"\xE2\x80\xA8\xE2\x80\xA9\xE2\x81\x9F", ""},  // LINE/PARAGRAPH SEPARATOR, MMSP
                    // Not White_Space: ZERO WIDTH SPACE, the information separators, BOM.
                    std::tuple{"\xE2\x80\x8B", "\xE2\x80\x8B"}, std::tuple{"\x1C\x1F", "\x1C\x1F"},
                    std::tuple{"\xEF\xBB\xBF", "\xEF\xBB\xBF"},
                    // Ill-formed bytes are never white space.
                    std::tuple{"\x85 a \xA0", "\x85 a \xA0"}, std::tuple{" \xE2\x80", "\xE2\x80"}));

class ToValidUtf8 : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(ToValidUtf8, ReplacesEachMaximalIllFormedSubsequence) {
  const auto& [input, expected] = GetParam();
  EXPECT_EQ(to_valid_utf8(input), expected);
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, ToValidUtf8,
    testing::Values(std::tuple{"plain/path", "plain/path"},
                    std::tuple{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    std::tuple{"a\xFF"
                               "b",
                               std::string("a") + kReplacement + "b"},
                    std::tuple{"\xE2\x82", std::string(kReplacement)},  // truncated sequence
                    std::tuple{"\xE2\x82"
                               "A",
                               std::string(kReplacement) + "A"},
                    std::tuple{"\xC0\xAF", std::string(kReplacement) + kReplacement},                     // overlong
                    std::tuple{"\xED\xA0\x80", std::string(kReplacement) + kReplacement + kReplacement},  // surrogate
                    std::tuple{"\xF4\x90\x80\x80",
                               std::string(kReplacement) + kReplacement + kReplacement + kReplacement},
                    std::tuple{std::string("a\0b", 3), std::string("a\0b", 3)}));

// Well-formed UTF-8 byte sequences as the Unicode standard tables them: the
// range of each byte after the lead, by lead.
bool is_well_formed_utf8(std::string_view bytes) {
  struct Row {
    unsigned char lead_low, lead_high, second_low, second_high;
    int length;
  };
  constexpr std::array<Row, 9> kRows{{{0x00, 0x7F, 0, 0, 1},
                                      {0xC2, 0xDF, 0x80, 0xBF, 2},
                                      {0xE0, 0xE0, 0xA0, 0xBF, 3},
                                      {0xE1, 0xEC, 0x80, 0xBF, 3},
                                      {0xED, 0xED, 0x80, 0x9F, 3},
                                      {0xEE, 0xEF, 0x80, 0xBF, 3},
                                      {0xF0, 0xF0, 0x90, 0xBF, 4},
                                      {0xF1, 0xF3, 0x80, 0xBF, 4},
                                      {0xF4, 0xF4, 0x80, 0x8F, 4}}};
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto row =
        std::ranges::find_if(kRows, [&](const Row& r) { return byte(at) >= r.lead_low && byte(at) <= r.lead_high; });
    if (row == kRows.end() || at + static_cast<std::size_t>(row->length) > bytes.size()) return false;
    for (int index = 1; index < row->length; ++index) {
      const unsigned char next = byte(at + static_cast<std::size_t>(index));
      const bool in_range =
          index == 1 ? next >= row->second_low && next <= row->second_high : next >= 0x80 && next <= 0xBF;
      if (!in_range) return false;
    }
    at += static_cast<std::size_t>(row->length);
  }
  return true;
}

// Every text of up to three bytes drawn from the bytes where the table's
// ranges begin and end, and of four bytes when the first leads four, alone and
// amid a block of ASCII long enough that the check runs its vector path.
TEST(Utf8Validity, AgreesWithTheStandardsTableOnEveryBoundaryByte) {
  constexpr std::array<unsigned char, 24> kBoundaries{0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                                      0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                                      0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  const std::string ascii(70, 'a');
  std::vector<std::string> texts{""};
  for (std::size_t begin = 0, length = 1; length <= 4; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t index = begin; index < end; ++index) {
      const bool leads_four = !texts[index].empty() && static_cast<unsigned char>(texts[index][0]) >= 0xF0;
      if (length == 4 && !leads_four) continue;
      for (const unsigned char value : kBoundaries) texts.push_back(texts[index] + static_cast<char>(value));
    }
    begin = end;
  }
  for (const std::string& text : texts) {
    for (const std::string& candidate : {text, ascii + text + ascii}) {
      const bool expected = is_well_formed_utf8(candidate);
      ASSERT_EQ(is_valid_utf8(candidate), expected) << testing::PrintToString(candidate);
      ASSERT_EQ(to_valid_utf8(candidate) == candidate, expected) << testing::PrintToString(candidate);
    }
  }
}

class LowerCase : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(LowerCase, MapsEachCharacterToItsFullLowerCase) {
  const auto& [input, expected] = GetParam();
  EXPECT_EQ(lower_case(input), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LowerCase,
    testing::Values(std::tuple{"", ""}, std::tuple{"AZaz09_{\"}", "azaz09_{\"}"},
                    std::tuple{"I\xC4\xB0", "ii\xCC\x87"},   // I, I WITH DOT ABOVE: its full mapping, no Turkish
                    std::tuple{"\xE2\x84\xAA", "k"},         // KELVIN SIGN
                    std::tuple{"\xE2\x84\xAB", "\xC3\xA5"},  // ANGSTROM SIGN
                    std::tuple{"\xE2\x84\xA6", "\xCF\x89"},  // OHM SIGN
                    std::tuple{"\xCF\xB4", "\xCE\xB8"},      // CAPITAL THETA SYMBOL
                    std::tuple{"\xE1\xBA\x9E\xC3\x9F", "\xC3\x9F\xC3\x9F"},  // CAPITAL SHARP S, sharp s
                    std::tuple{"\xC7\x85", "\xC7\x86"},                      // titlecase DŽ
                    std::tuple{"\xE1\xBE\x88", "\xE1\xBE\x80"},              // ALPHA WITH PSILI AND PROSGEGRAMMENI
                    std::tuple{"\xCD\x85", "\xCD\x85"},                      // COMBINING YPOGEGRAMMENI stays
                    std::tuple{"\xCE\xA3", "\xCF\x83"}, std::tuple{"A\xCE\xA3", "a\xCF\x83"},  // SIGMA, never final
                    std::tuple{"\xE1\x8E\xA0", "\xEA\xAD\xB0"},                                // CHEROKEE A
                    std::tuple{"\xE1\xB2\x90", "\xE1\x83\x90"},                                // GEORGIAN MTAVRULI AN
                    std::tuple{"\xEF\xBC\xA1", "\xEF\xBD\x81"},                                // FULLWIDTH A
                    std::tuple{"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                        // DESERET LONG I
                    std::tuple{"\xF0\x9E\xA4\x80", "\xF0\x9E\xA4\xA2"},                        // ADLAM ALIF
                    std::tuple{"\xCD\xB8\xEE\x80\x80", "\xCD\xB8\xEE\x80\x80"},  // unassigned, private use
                    std::tuple{"A\xFF\xE2\x82"
                               "B",
                               std::string("a") + kReplacement + kReplacement + "b"}));

class QuotedCharacter : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(QuotedCharacter, EscapesByGeneralCategory) {
  const auto& [input, expected] = GetParam();
  EXPECT_EQ(quoted_literal(input), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedCharacter,
    testing::Values(std::tuple{"\xC2\x85", R"("\u{85}")"},                                     // Cc
                    std::tuple{"\xC2\xAD\xD8\x9C\xEF\xBB\xBF", R"("\u{ad}\u{61c}\u{feff}")"},  // Cf
                    std::tuple{"\xF3\xA0\x80\x81", R"("\u{e0001}")"},                          // Cf, plane 14
                    std::tuple{"\xF3\xB0\x80\x80", R"("\u{f0000}")"},                          // Co, plane 15
                    std::tuple{"\xCD\xB8\xEF\xBF\xBF", R"("\u{378}\u{ffff}")"},                // Cn
                    std::tuple{"\xE3\x80\x80\xE2\x80\xA9", R"("\u{3000}\u{2029}")"},           // Zs, Zp
                    std::tuple{"\xED\xA0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},               // an encoded surrogate
                    // Letters, marks, symbols and punctuation stay as they are.
                    std::tuple{"e\xCC\x81\xF0\x9F\x98\x80\xC2\xBF\xE1\xBB\xB9",
                               "\"e\xCC\x81\xF0\x9F\x98\x80\xC2\xBF\xE1\xBB\xB9\""},
                    std::tuple{"\xF0\x9F\x9B\x9C", "\"\xF0\x9F\x9B\x9C\""}));  // WIRELESS, assigned in Unicode 15.0

}  // namespace
}  // namespace worktree_runtime::support
