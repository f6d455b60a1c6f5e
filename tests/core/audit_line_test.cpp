/*
 * Tests that the fast reading of the writer's own line layout (read_own_layout) either gives
 * exactly the fields the general JSON reading (read_any_json) gives or declines the line, and that
 * AuditLineReader::read returns the fast result when there is one and the general one otherwise.
 * Lines come from line_with, a fixed member list in which chosen members get other JSON text, and
 * from serialize_audit_line itself. Payloads are compared only after simdjson minifies both,
 * because the two readings may spell a number differently. Further cases cover the host taken from
 * COMPUTERNAME, integers past 64 bits, a leading byte order mark, and StoredAuditRecord.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "audit/audit_line_reader.hpp"
#include "audit/audit_record.hpp"
#include "platform/process_environment.hpp"
#include "scratch_directory.hpp"

namespace worktree_runtime::audit {

// What a failed comparison shows of the fields.
void PrintTo(const AuditLineFields& fields, std::ostream* out) {
  // A present view is shown in double quotes and a missing one as absent, so an empty text and a
  // missing field look different in a failure.
  const auto text = [](const std::optional<std::string_view>& view) {
    return view ? "\"" + std::string(*view) + "\"" : std::string("absent");
  };
  // A missing integer shows as absent, so it cannot be mistaken for a zero.
  const auto number = [](const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("absent");
  };
  *out << "{branch=" << text(fields.branch) << " cwd=" << text(fields.cwd) << " host=" << text(fields.host)
       << " session_id=" << text(fields.session_id) << " pid=" << number(fields.pid)
       << " elapsed_ms=" << number(fields.elapsed_ms) << " truncated=" << fields.truncated
       << " extra=" << text(fields.extra) << "}";
}

namespace {

// A line in the writer's layout, with the JSON text of some members changed.
std::string line_with(std::vector<std::pair<std::string, std::string>> changes) {
  // The members are in alphabetical key order; the MembersReordered case shows that putting
  // correlation_id ahead of branch takes a line out of the layout.
  std::vector<std::pair<std::string, std::string>> members = {
      {"branch", R"("main")"},
      {"correlation_id", "null"},
      {"cwd", R"("/w")"},
      {"elapsed_ms", "5"},
      {"extra", "null"},
      {"host", R"("h")"},
      {"invoker", R"("cli")"},
      {"kind", R"("worktree.create")"},
      {"outcome", R"("ok")"},
      {"parent_pid", "null"},
      {"pid", "42"},
      {"schema_version", R"("v1")"},
      {"session_id", R"("s-1")"},
      {"timestamp", R"("2025-03-01T00:00:00Z")"},
      {"truncated", "false"},
      {"worktree_path", R"("/w/t")"},
  };
  // A change replaces the value of the member with the same key; a key not in the list is ignored,
  // so changes never add members, and a key given twice keeps its last value.
  for (const auto& [key, value] : changes) {
    for (auto& member : members) {
      if (member.first == key) member.second = value;
    }
  }
  std::string line = "{";
  // Only the first member is written without a comma, since line is just "{" until then;
  // line_with({}) starts {"branch":"main","correlation_id":null,... with no white space.
  for (const auto& [key, value] : members) line += (line.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
  // No line feed is appended, which matches the writer's line after its line feed is popped.
  return line + "}";
}

// The fields with the payload written again by the general parser: the
// payload is handed on as text to be parsed, where a number may be spelt
// either way ("1.50" or "1.5"). Key order and repeated keys stay as they are.
AuditLineFields with_canonical_payload(AuditLineFields fields, std::string& storage) {
  // Only a present payload is rewritten; a payload held as the text null minifies to itself.
  if (fields.extra) {
    simdjson::dom::parser parser;
    // The minified text goes into the caller's storage so that fields.extra can point at it after
    // return; storage must outlive the returned fields.
    storage = simdjson::minify(parser.parse(std::string(*fields.extra)).value());
    fields.extra = storage;
  }
  return fields;
}

// nested_arrays(3) gives [[[]]]; in the cases a depth of 30 stays in the layout and 40 does not.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct LineCase {
  std::string name;
  std::string line;
  // Whether read_own_layout must take the line; false means it must decline it.
  bool in_layout;
  friend void PrintTo(const LineCase& line_case, std::ostream* out) { *out << line_case.line; }
};

class OwnLayout : public testing::TestWithParam<LineCase> {};

// The fast reading of a line must never differ from the general parser's:
// where it cannot be sure, it leaves the line to that parser.
TEST_P(OwnLayout, ReadsWhatTheGeneralParserReadsOrLeavesTheLine) {
  // texts is the storage handed to read_own_layout and stays alive for as long as fast is used.
  const LineCase& line_case = GetParam();
  std::string texts;
  const std::optional<AuditLineFields> fast = read_own_layout(line_case.line, texts);
  // The check holds both ways: a line in the layout must be taken, and one outside it must be
  // declined.
  ASSERT_EQ(fast.has_value(), line_case.in_layout);
  AuditLineReader reader;
  const std::optional<AuditLineFields> general = reader.read_any_json(line_case.line);
  // A declined line is not compared field by field; several declined lines, such as EscapedQuote,
  // are still well-formed JSON that the general reading takes.
  if (fast) {
    ASSERT_TRUE(general);
    std::string fast_payload, general_payload;
    EXPECT_EQ(with_canonical_payload(*fast, fast_payload), with_canonical_payload(*general, general_payload));
  }
  AuditLineReader second_reader;
  // read must give the fast fields when the fast reading takes the line, and otherwise whatever
  // the general reading gave, nullopt included.
  EXPECT_EQ(second_reader.read(line_case.line), fast ? fast : general);
}

// In these cases the fast reading declines any escape other than a doubled backslash, control
// characters, the integers -0 and 042, fractions or exponents in integer fields, and payloads with
// white space, escapes, -0, integers of 19 digits or more, or depth 40, while an 18-digit integer
// and -0.0 in a payload stay in the layout.
INSTANTIATE_TEST_SUITE_P(
    Lines, OwnLayout,
    testing::Values(
        LineCase{"Plain", line_with({}), true},
        LineCase{"NonAsciiAndLongTexts",
                 line_with({{"branch", "\"feature/ünïcode-straße-0123456789abcdefghijklmnop\""},
                            {"cwd", "\"" + std::string(300, 'c') + "\""}}),
                 true},
        LineCase{"NullsAndTrue", line_with({{"elapsed_ms", "null"}, {"session_id", "null"}, {"truncated", "true"}}),
                 true},
        LineCase{"IntegerLimits", line_with({{"pid", "-9223372036854775808"}, {"parent_pid", "9223372036854775807"}}),
                 true},
        LineCase{"Payload", line_with({{"extra", R"({"a":[1,-2.5,{"b":null}],"c":true,"d":"é","e":{}})"}}), true},
        LineCase{"ScalarPayloads", line_with({{"extra", "[\"text\",0,-0.5,-0.0,1.0,1.50,false,[]]"}}), true},
        LineCase{"LongIntegerAndFraction", line_with({{"extra", "[123456789012345678,1234567890123456789012.5]"}}),
                 true},
        LineCase{"PayloadWithNegativeZero", line_with({{"extra", "[-0]"}}), false},
        LineCase{"PayloadWithLongInteger", line_with({{"extra", "[1234567890123456789]"}}), false},
        LineCase{"NestedWithinLimit", line_with({{"extra", nested_arrays(30)}}), true},
        LineCase{"WindowsPaths",
                 line_with({{"cwd", R"("C:\\w\\t")"}, {"worktree_path", R"("\\\\server\\share\\w")"}}), true},
        LineCase{"BackslashesAtBothEnds", line_with({{"branch", R"("\\a\\\\b\\")"}}), true},
        LineCase{"PayloadWithBackslashes", line_with({{"extra", R"({"p\\":"C:\\w"})"}}), true},
        LineCase{"EscapedQuote", line_with({{"branch", R"("a\"b")"}}), false},
        LineCase{"BackslashThenOtherEscape", line_with({{"cwd", R"("C:\\w\n")"}}), false},
        LineCase{"EscapedQuoteAfterBackslash", line_with({{"cwd", R"("C:\\\"")"}}), false},
        LineCase{"EscapeAfterALongRun", line_with({{"cwd", R"("/0123456789abcdefghijklmnop\nq")"}}), false},
        LineCase{"ControlCharacter", line_with({{"host", "\"a\tb\""}}), false},
        LineCase{"NegativeZero", line_with({{"pid", "-0"}}), false},
        LineCase{"LeadingZero", line_with({{"pid", "042"}}), false},
        LineCase{"PastSixtyFourBits", line_with({{"pid", "9223372036854775808"}}), false},
        LineCase{"Fraction", line_with({{"elapsed_ms", "1.0"}}), false},
        LineCase{"Exponent", line_with({{"elapsed_ms", "1e3"}}), false},
        LineCase{"TextWhereNumberBelongs", line_with({{"pid", R"("42")"}}), false},
        LineCase{"NumberWhereTextBelongs", line_with({{"session_id", "5"}}), false},
        LineCase{"PayloadWithSpace", line_with({{"extra", R"({"a": 1})"}}), false},
        LineCase{"PayloadWithHugeInteger", line_with({{"extra", R"({"n":123456789012345678901})"}}), false},
        LineCase{"PayloadWithHugeExponent", line_with({{"extra", R"({"n":1e400})"}}), false},
        LineCase{"PayloadWithEscape", line_with({{"extra", R"({"s":"\u00e9"})"}}), false},
        LineCase{"PayloadTooDeep", line_with({{"extra", nested_arrays(40)}}), false},
        LineCase{"PayloadTrailingComma", line_with({{"extra", "[1,]"}}), false},
        LineCase{"BareWordPayload", line_with({{"extra", "nul"}}), false},
        LineCase{"TrailingText", line_with({}) + "x", false},
        LineCase{"MembersReordered",
                 R"({"correlation_id":null,"branch":"main","cwd":"/w","elapsed_ms":5,"extra":null,"host":"h",)"
                 R"("invoker":"cli","kind":"k","outcome":"ok","parent_pid":null,"pid":42,"schema_version":"v1",)"
                 R"("session_id":"s","timestamp":"2025-03-01T00:00:00Z","truncated":false,"worktree_path":"/w/t"})",
                 false}),
    [](const testing::TestParamInfo<LineCase>& param_info) { return param_info.param.name; });

// Lines close to the layout, made by inserting, replacing or deleting a few
// tokens of well-formed lines: wherever the fast reading takes one, the
// general parser reads the same fields from it.
TEST(OwnLayout, AgreesWithTheGeneralParserOnMutatedLines) {
  // The four starting lines are plain; with a payload and a correlation id; with the lowest 64-bit
  // pid, a null and true; and with escaped backslashes in a path and in the payload.
  const std::vector<std::string> originals = {
      line_with({}),
      line_with({{"extra", R"({"a":[1,-2.5,{"b":null}],"c":true,"d":"é"})"}, {"correlation_id", R"("c")"}}),
      line_with({{"pid", "-9223372036854775808"}, {"elapsed_ms", "null"}, {"truncated", "true"}}),
      line_with({{"cwd", R"("C:\\w\\t")"}, {"extra", R"({"p":"\\\\s\\x"})"}}),
  };
  const std::vector<std::string> tokens = {"\"", "\\", "{", "}", "[", "]",    ":", ",",  "-",    ".", "0",
                                           "7",  "e",  "+", "t", "n", "null", " ", "\t", "\x01", "é", "\\u0041"};
  // A fixed seed makes every run edit the same lines, so a failure reproduces from the line the
  // assertions print.
  std::mt19937 random(20250301);
  // Gives a value from 0 up to bound - 1; bound must not be zero.
  const auto below = [&random](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
  AuditLineReader reader;
  std::string texts;
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line = originals[below(originals.size())];
    // Each round makes one to three edits.
    for (std::size_t edit = below(3) + 1; edit > 0; --edit) {
      // The position is always below the line's length, so replace and erase always touch one
      // byte, and that byte may sit inside a multi-byte character.
      const std::size_t position = below(line.size());
      const std::string& token = tokens[below(tokens.size())];
      // 0 inserts the token, 1 replaces one byte with it, and 2 deletes one byte.
      switch (below(3)) {
        case 0:
          line.insert(position, token);
          break;
        case 1:
          line.replace(position, 1, token);
          break;
        default:
          line.erase(position, 1);
      }
    }
    // The reader refuses a whole text that is not UTF-8 before reading lines.
    if (!simdjson::validate_utf8(line.data(), line.size())) continue;
    const std::optional<AuditLineFields> fast = read_own_layout(line, texts);
    // Only lines the fast reading takes are checked; which lines it takes is left to the checks
    // below.
    if (!fast) continue;
    ++taken;
    const std::optional<AuditLineFields> general = reader.read_any_json(line);
    ASSERT_TRUE(general) << line;
    std::string fast_payload, general_payload;
    ASSERT_EQ(with_canonical_payload(*fast, fast_payload), with_canonical_payload(*general, general_payload)) << line;
  }
  EXPECT_GT(taken, 100);  // the mutations also reach lines the fast reading takes
}

// Windows paths among them, whose separators the writer escapes.
TEST(OwnLayout, ReadsEveryLineTheWriterWrites) {
  // The payloads are absent, a nested object holding a non-ASCII text, a bare string, an array
  // with a fraction and null, and an object whose text holds an escaped backslash.
  const std::vector<std::optional<std::string>> payloads = {std::nullopt, R"({"z":1,"a":{"y":[1,2],"b":"é"}})",
                                                            R"("just text")", R"([1,2.5,null])", R"({"p":"C:\\w"})"};
  for (const std::optional<std::string>& payload : payloads) {
    // A POSIX, a drive and a share path; the writer doubles their backslashes, and worktree_path
    // is compared with the unescaped text, so the fast reading must undo that escaping.
    for (const std::string_view worktree : {"/w/t", R"(C:\w\t)", R"(\\server\share\w)"}) {
      const StampedEvent event = build_audit_record({.kind = "session.bind",
                                                     .branch = "feature/ß",
                                                     .worktree_path = worktree,
                                                     .invoker = "cli",
                                                     .outcome = "ok",
                                                     .session_id = "s-1",
                                                     .correlation_id = std::nullopt,
                                                     .elapsed_ms = 12,
                                                     .extra_json = payload},
                                                    support::Instant{1740787200, 123000000});
      std::string line = serialize_audit_line(event);
      // read_own_layout is handed the line without it; the TrailingText case shows one extra byte
      // puts a line out of the layout.
      line.pop_back();  // the line feed
      std::string texts;
      const std::optional<AuditLineFields> fields = read_own_layout(line, texts);
      ASSERT_TRUE(fields) << line;
      EXPECT_EQ(fields->worktree_path, worktree);
      // An absent payload reads back as the text null.
      EXPECT_EQ(fields->extra, event.record.extra.value_or("null"));
    }
  }
}

struct HostCase {
  const char* name;
  const char* variable;  // the name COMPUTERNAME is set under; none: unset
  const char* value;
  // The host that build_audit_record must record for the case.
  std::string host;
};

void PrintTo(const HostCase& tested, std::ostream* out) { *out << tested.name; }

class RecordHost : public testing::TestWithParam<HostCase> {
 protected:
  // The COMPUTERNAME found before the case is kept here; TearDown first unsets it and then sets it
  // again only if it existed.
  void SetUp() override { saved_ = platform::Environment::live().value("COMPUTERNAME"); }
  void TearDown() override {
    unset_environment_variable("COMPUTERNAME");
    if (saved_) set_environment_variable("COMPUTERNAME", *saved_);
  }

  std::optional<std::string> saved_;
};

// The host is COMPUTERNAME, looked up by the platform's rule for names.
TEST_P(RecordHost, IsTheComputerNameOfTheLiveEnvironment) {
  // Cleared first so that only the case decides whether a host variable exists.
  unset_environment_variable("COMPUTERNAME");
  // The variable may be spelt in another letter case to test the platform's lookup of names.
  if (GetParam().variable) set_environment_variable(GetParam().variable, GetParam().value);
  const StampedEvent event = build_audit_record({.kind = "worktree.create",
                                                 .branch = "main",
                                                 .worktree_path = "/w",
                                                 .invoker = "cli",
                                                 .outcome = "ok",
                                                 .session_id = std::nullopt,
                                                 .correlation_id = std::nullopt,
                                                 .elapsed_ms = std::nullopt,
                                                 .extra_json = std::nullopt},
                                                support::Instant{1740787200, 0});
  EXPECT_EQ(event.record.host, GetParam().host);
  // TearDown restores only the exact name COMPUTERNAME, so the variable set here is removed here.
  if (GetParam().variable) unset_environment_variable(GetParam().variable);
}

// An unset and an empty variable both give an empty host, a value with spaces and non-ASCII bytes
// is kept as set, and ComputerName counts only where kNamesIgnoreLetterCase holds.
INSTANTIATE_TEST_SUITE_P(
    Variables, RecordHost,
    testing::Values(HostCase{"set", "COMPUTERNAME", "box-1", "box-1"},
                    HostCase{"unset", nullptr, "", ""},
                    HostCase{"empty", "COMPUTERNAME", "", ""},
                    HostCase{"kept_as_it_is", "COMPUTERNAME", " Box \xC3\xA9 ", " Box \xC3\xA9 "},
                    HostCase{"named_in_another_letter_case", "ComputerName", "box-2",
                             kNamesIgnoreLetterCase ? "box-2" : ""}),
    [](const testing::TestParamInfo<HostCase>& tested) { return std::string(tested.param.name); });

// A value for the field at `Index` that no other field holds and that its
// type does not hold by default.
template <std::size_t Index>
WrittenAuditValue<AuditFieldAt<Index>::kKind> distinct_value() {
  using Field = AuditFieldAt<Index>;
  const std::string text = "value of " + std::string(Field::kName);
  if constexpr (Field::kKind == AuditFieldKind::kText || Field::kKind == AuditFieldKind::kNullableText) {
    return text;
  } else if constexpr (Field::kKind == AuditFieldKind::kInteger || Field::kKind == AuditFieldKind::kNullableInteger) {
    // -1000 minus the index gives each integer field its own negative value, for example -1003 at
    // index 3.
    return -1000 - static_cast<std::int64_t>(Index);
  } else if constexpr (Field::kKind == AuditFieldKind::kFlag) {
    return true;
  } else {
    static_assert(Field::kKind == AuditFieldKind::kPayload);
    // The payload holds the field's text together with a fraction and a null.
    return R"({"field":")" + text + R"(","list":[1,-2.5,null]})";
  }
}

// Every field the writer writes, both readers read back as it was written.
TEST(OwnLayout, ReadsBackEveryFieldAsWritten) {
  StampedEvent event;
  // for_each_audit_field calls the lambda once per field index, and kAuditRecordMembers turns that
  // index into a member pointer of the record.
  for_each_audit_field([&]<std::size_t Index>(AuditFieldAt<Index>) {
    event.record.*std::get<Index>(kAuditRecordMembers) = distinct_value<Index>();
  });
  std::string line = serialize_audit_line(event);
  line.pop_back();  // the line feed
  std::string texts;
  const std::optional<AuditLineFields> fast = read_own_layout(line, texts);
  ASSERT_TRUE(fast) << line;
  AuditLineReader reader;
  // Here the general reading must equal the fast one without the payload being minified first.
  EXPECT_EQ(reader.read_any_json(line), fast);
  for_each_audit_field([&]<std::size_t Index>(AuditFieldAt<Index>) {
    const auto& written = event.record.*std::get<Index>(kAuditRecordMembers);
    const auto& read = line_field<Index>(*fast);
    // A flag is read as a plain value, while other fields are optional, so their presence is
    // asserted before their value is compared.
    if constexpr (AuditFieldAt<Index>::kKind == AuditFieldKind::kFlag) {
      EXPECT_EQ(read, written) << AuditFieldAt<Index>::kName;
    } else {
      ASSERT_TRUE(read) << AuditFieldAt<Index>::kName;
      EXPECT_EQ(*read, written) << AuditFieldAt<Index>::kName;
    }
  });
}

struct NumberCase {
  std::string name;
  std::string line;
  // The integer member of the fields that the oversized number belongs to; only that member is
  // expected to become nullopt.
  std::optional<std::int64_t> AuditLineFields::*unread;
  friend void PrintTo(const NumberCase& number_case, std::ostream* out) { *out << number_case.line; }
};

class IntegerPastSixtyFourBits : public testing::TestWithParam<NumberCase> {};

// simdjson refuses such integers, with an error that differs between its
// releases; the line is read all the same, the field as no 64-bit integer.
TEST_P(IntegerPastSixtyFourBits, LeavesOnlyItsFieldUnread) {
  const NumberCase& number_case = GetParam();
  AuditLineReader reader;
  const std::string plain = line_with({});
  // The fields of the plain line are the baseline, since each case changes just one integer from
  // it.
  std::optional<AuditLineFields> expected = reader.read(plain);
  ASSERT_TRUE(expected);
  (*expected).*number_case.unread = std::nullopt;
  EXPECT_EQ(reader.read(number_case.line), expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, IntegerPastSixtyFourBits,
                         testing::Values(NumberCase{"Unsigned", line_with({{"pid", "18446744073709551616"}}),
                                                    &AuditLineFields::pid},
                                         NumberCase{"Negative", line_with({{"elapsed_ms", "-9223372036854775809"}}),
                                                    &AuditLineFields::elapsed_ms},
                                         NumberCase{"Long", line_with({{"elapsed_ms", std::string(30, '9')}}),
                                                    &AuditLineFields::elapsed_ms}),
                         [](const testing::TestParamInfo<NumberCase>& param_info) { return param_info.param.name; });

TEST(AuditLineReader, ReadsAPayloadIntegerPastSixtyFourBitsAsFloatingPoint) {
  AuditLineReader reader;
  const std::optional<AuditLineFields> fields = reader.read(line_with({{"extra", R"({"n":123456789012345678901})"}}));
  ASSERT_TRUE(fields);
  // The 21-digit integer comes back as a double written with 17 significant digits.
  EXPECT_EQ(fields->extra, R"({"n":1.2345678901234568e+20})");
}

// A byte order mark is not JSON white space, though newer simdjson releases
// look past it.
TEST(AuditLineReader, RefusesALineThatStartsWithAByteOrderMark) {
  AuditLineReader reader;
  // One line the fast reading would take and one only the general reading takes, so both readings
  // must refuse the mark.
  EXPECT_FALSE(reader.read("\xEF\xBB\xBF" + line_with({})));
  EXPECT_FALSE(reader.read("\xEF\xBB\xBF" + line_with({{"elapsed_ms", "1.0"}})));
}

TEST(StoredAuditRecord, KeepsEveryFieldAndFillsTheTextsARecordMayLack) {
  AuditLineReader reader;
  // A null schema_version, and a correlation id that is present.
  const std::string line = line_with({{"schema_version", "null"}, {"correlation_id", R"("c")"}});
  const std::optional<AuditLineFields> fields = reader.read(line);
  // The line still counts as a record with schema_version null.
  ASSERT_TRUE(fields && fields->is_record());
  AuditLineFields expected = *fields;
  // StoredAuditRecord fills the null schema_version with an empty text and leaves every other
  // field as read.
  expected.schema_version = "";
  StoredAuditRecord stored(*fields);
  // The moved-to record must still give the same fields and timestamp, so its texts have to
  // survive the move.
  const StoredAuditRecord moved = std::move(stored);
  EXPECT_EQ(moved.fields(), expected);
  EXPECT_EQ(moved.timestamp(), "2025-03-01T00:00:00Z");
}

}  // namespace
}  // namespace worktree_runtime::audit
