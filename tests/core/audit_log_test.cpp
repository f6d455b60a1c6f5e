#include "audit/audit_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_record.hpp"
#include "paths/paths.hpp"
#include "platform/file_system.hpp"
#include "platform/process_environment.hpp"
#include "scratch_directory.hpp"
#include "support/input_limits.hpp"

namespace worktree_runtime::audit {
namespace {

constexpr std::size_t kPiece = kAuditLogPieceBytes;

// A log put together line by line, so that a case can place chosen bytes at
// chosen offsets; it counts the records it holds.
struct LogText {
  std::string text;
  std::size_t records = 0;

  // The event of a record whose branch is `branch`.
  static AuditEventInput event(std::string_view branch) {
    return {.kind = "worktree.create",
            .branch = branch,
            .worktree_path = "/w",
            .invoker = "cli",
            .outcome = "ok",
            .session_id = std::nullopt,
            .correlation_id = std::nullopt,
            .elapsed_ms = std::nullopt,
            .extra_json = std::nullopt};
  }

  // The writer's line of a record whose branch is `branch`, ended by `ending`.
  std::string line(std::string_view branch, std::string_view ending = "\n") const {
    std::string written = serialize_audit_line(
        build_audit_record(event(branch), support::Instant{1740787200 + static_cast<std::int64_t>(records % 7), 0}));
    written.pop_back();
    return written.append(ending);
  }

  LogText& record(std::string_view branch, std::string_view ending = "\n") {
    text += line(branch, ending);
    ++records;
    return *this;
  }

  // The record line with `branch`, placed so that its byte `at_in_line`
  // falls at `offset` of the log.
  LogText& record_placed(std::string_view branch, std::size_t at_in_line, std::size_t offset,
                         std::string_view ending = "\n") {
    return fill_to(offset - at_in_line).record(branch, ending);
  }

  // Records, then a line of spaces, up to exactly `offset` bytes.
  LogText& fill_to(std::size_t offset) {
    while (text.size() + line("filler").size() < offset) record("filler");
    text.append(offset - text.size() - 1, ' ').append("\n");
    return *this;
  }

  LogText& raw(std::string_view bytes) {
    text += bytes;
    return *this;
  }
};

// Where the first byte of `part` lies in the line of a record whose branch
// holds it.
std::size_t offset_in_line(const LogText& log, std::string_view branch, std::string_view part) {
  return log.line(branch).find(part);
}

struct PieceCase {
  std::string name;
  std::function<LogText()> build;
  bool valid = true;
  friend void PrintTo(const PieceCase& piece_case, std::ostream* out) { *out << piece_case.name; }
};

std::vector<PieceCase> piece_cases() {
  std::vector<PieceCase> cases;
  // Each way a piece can end inside a character of two, three or four bytes.
  for (const std::string character : {"é", "€", "😀"}) {
    for (std::size_t split = 1; split < character.size(); ++split) {
      cases.push_back({"CharacterOf" + std::to_string(character.size()) + "BytesSplitAfter" + std::to_string(split),
                       [character, split] {
                         LogText log;
                         const std::string branch = "x" + character + "y";
                         log.record_placed(branch, offset_in_line(log, branch, character), kPiece - split);
                         return log.record("after");
                       }});
    }
  }
  cases.push_back({"PieceEndsBetweenCarriageReturnAndLineFeed", [] {
                     LogText log;
                     const std::size_t length = log.line("crlf", "\r\n").size();
                     log.record_placed("crlf", length - 2, kPiece - 1, "\r\n");
                     return log.record("after", "\r\n");
                   }});
  cases.push_back({"PieceEndsBeforeCarriageReturn", [] {
                     LogText log;
                     const std::size_t length = log.line("crlf", "\r\n").size();
                     log.record_placed("crlf", length - 2, kPiece, "\r\n");
                     return log.record("after");
                   }});
  cases.push_back({"RecordLineOfSeveralPiecesWithCharactersAcrossEveryEnd", [] {
                     LogText log;
                     log.fill_to(kPiece - 100).record(std::string(kPiece * 7 / 4, 'a') + "é€😀" +
                                                      [] {
                                                        std::string text;
                                                        while (text.size() < kPiece * 2) text += "é€😀";
                                                        return text;
                                                      }());
                     return log.record("after");
                   }});
  cases.push_back({"OtherLineOfSeveralPieces", [] {
                     LogText log;
                     log.fill_to(kPiece - 7).raw("{\"branch\":\"" + std::string(kPiece * 5 / 2, 'b') + "\n");
                     return log.record("after");
                   }});
  cases.push_back({"TwoLinesTheLastWithoutLineFeed", [] {
                     LogText log;
                     return log.record("first").record("last", "");
                   }});
  cases.push_back({"LastLineWithoutLineFeedAcrossPieces", [] {
                     LogText log;
                     return log.record_placed("last", 50, kPiece, "");
                   }});
  cases.push_back({"LastLineWithoutLineFeedEndsAtPieceEnd", [] {
                     LogText log;
                     const std::size_t length = log.line("last", "").size();
                     return log.record_placed("last", length, kPiece, "");
                   }});
  cases.push_back({"LogEndsWithLineFeedAtPieceEnd", [] {
                     LogText log;
                     return log.fill_to(2 * kPiece);
                   }});
  cases.push_back({"InvalidByteInALatePiece",
                   [] {
                     LogText log;
                     return log.fill_to(2 * kPiece + kPiece / 2).raw("\xFF\n").record("after");
                   },
                   false});
  cases.push_back({"OverLongFormSplitAcrossPieces",
                   [] {
                     LogText log;
                     return log.fill_to(2 * kPiece - 1).raw("\xC0\xAF\n").record("after");
                   },
                   false});
  cases.push_back({"CharacterCutShortAtTheEnd",
                   [] {
                     LogText log;
                     return log.fill_to(2 * kPiece - 1).raw("\xE2\x82");
                   },
                   false});
  return cases;
}

std::vector<AuditLineFields> fields_of(const std::vector<StoredAuditRecord>& records) {
  std::vector<AuditLineFields> fields;
  for (const StoredAuditRecord& record : records) fields.push_back(record.fields());
  return fields;
}

// The audit directory is "audit" below the scratch directory.
class SharedAuditDirectory : public ScratchDirectory {
 protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    set_environment_variable("VELMORIN_SHARED_DIR", root_.string());
  }
  void TearDown() override {
    unset_environment_variable("VELMORIN_SHARED_DIR");
    ScratchDirectory::TearDown();
  }

  std::filesystem::path log_path() const { return root_ / "audit" / "worktree-events.ndjson"; }
};

class PieceBoundaries : public SharedAuditDirectory, public testing::WithParamInterface<PieceCase> {};

// The log read from its file a piece at a time gives what its whole text
// gives, put in timestamp order: every record, or none when a byte anywhere
// is not UTF-8.
TEST_P(PieceBoundaries, ReadingTheFileGivesWhatTheWholeTextGives) {
  const LogText log = GetParam().build();
  write_text_file(log_path(), log.text);
  std::vector<StoredAuditRecord> whole = parse_audit_log(log.text, {});
  std::ranges::stable_sort(whole, {}, &StoredAuditRecord::timestamp);
  const std::vector<StoredAuditRecord> read = read_audit_records({});
  EXPECT_EQ(fields_of(read), fields_of(whole));
  EXPECT_EQ(read.size(), GetParam().valid ? log.records : 0);
}

INSTANTIATE_TEST_SUITE_P(Logs, PieceBoundaries, testing::ValuesIn(piece_cases()),
                         [](const testing::TestParamInfo<PieceCase>& param_info) { return param_info.param.name; });

// While one writer holds the log's lock, the log is read whole, and a second
// writer waits for the lock before it appends.
TEST_F(SharedAuditDirectory, TheWritersLockHoldsUpTheNextWriterButNoReader) {
  LogText log;
  log.record("first").record("second");
  write_text_file(log_path(), log.text);
  const platform::FileSystem files;
  platform::SystemResult<platform::UniqueFd> holder =
      files.open_for_append_beneath(root_.string(), paths::join_path("audit", "worktree-events.ndjson"));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(files.lock_whole_file(*holder));
  std::thread next_writer([] { append_audit_event(LogText::event("third")); });
  EXPECT_EQ(fields_of(read_audit_records({})), fields_of(parse_audit_log(log.text, {})));
  EXPECT_EQ(file_text(log_path()), log.text);
  holder->reset();  // closing the file releases the lock
  next_writer.join();
  const std::vector<StoredAuditRecord> after = read_audit_records({});
  ASSERT_EQ(after.size(), log.records + 1);
  EXPECT_TRUE(file_text(log_path()).starts_with(log.text));
}

// The variables that place the audit directory, set for one case and put
// back as they were afterwards.
constexpr std::array<const char*, 4> kLocationVariables = {"VELMORIN_SHARED_DIR", "QUORBEL_SHARED_DIR",
                                                           "USERPROFILE", "HOME"};

struct AuditDirCase {
  const char* name;
  std::array<std::optional<std::string>, 4> values;  // of kLocationVariables, in order; absent: unset
  std::string directory;                             // "{sep}": the platform's separator
};

void PrintTo(const AuditDirCase& tested, std::ostream* out) { *out << tested.name; }

class AuditDirectory : public testing::TestWithParam<AuditDirCase> {
 protected:
  void SetUp() override {
    for (std::size_t index = 0; index < kLocationVariables.size(); ++index) {
      saved_[index] = platform::Environment::live().value(kLocationVariables[index]);
    }
  }
  void TearDown() override { set_all(saved_); }

  static void set_all(const std::array<std::optional<std::string>, 4>& values) {
    for (std::size_t index = 0; index < kLocationVariables.size(); ++index) {
      if (values[index]) {
        set_environment_variable(kLocationVariables[index], *values[index]);
      } else {
        unset_environment_variable(kLocationVariables[index]);
      }
    }
  }

  std::array<std::optional<std::string>, 4> saved_;
};

// The shared directory's "~" is the home of USERPROFILE, then of HOME, and
// "audit" is joined below it with the platform's separator.
TEST_P(AuditDirectory, IsTheSharedDirectoryWithItsHomeExpanded) {
  set_all(GetParam().values);
  std::string expected = GetParam().directory;
  for (std::size_t at = expected.find("{sep}"); at != std::string::npos; at = expected.find("{sep}")) {
    expected.replace(at, 5, std::string(1, paths::kHostSeparator));
  }
  EXPECT_EQ(resolve_audit_dir(), expected);
}

std::vector<AuditDirCase> audit_dir_cases() {
  const std::nullopt_t unset = std::nullopt;
  std::vector<AuditDirCase> cases = {
      {"home_when_no_profile", {" ~/shared ", unset, unset, "/h"}, "/h{sep}shared{sep}audit"},
      {"blank_then_the_second_variable", {" \t", "/s", unset, "/h"}, "/s{sep}audit"},
      {"an_empty_profile_is_no_home", {"~/x", unset, "", "/h"}, "~/x{sep}audit"},
      {"no_home_at_all", {"~/x", unset, unset, unset}, "~/x{sep}audit"},
      {"an_empty_home_is_no_home", {"~", unset, unset, ""}, "~{sep}audit"},
  };
#ifdef _WIN32
  // The profile is the home; its form is kept as it is set.
  const std::string profile = R"(C:\Users\me)";
  cases.insert(cases.end(),
               {{"the_profile_before_home", {R"(~\shared)", unset, profile, "/h"}, profile + R"(\shared\audit)"},
                {"a_tilde_alone", {"~", unset, profile, unset}, profile + R"(\audit)"},
                {"separators_of_both_kinds", {R"(~/\/x/y)", unset, profile + "\\", unset}, profile + R"(\x/y\audit)"},
                {"a_profile_on_a_share", {"~/s", unset, R"(\\srv\home\me)", unset}, R"(\\srv\home\me\s\audit)"},
                {"a_drive_root_profile", {"~bob/x", unset, R"(D:\)", unset}, R"(D:\bob/x\audit)"}});
#else
  cases.insert(cases.end(),
               {{"the_profile_before_home", {"~/shared", unset, "/p", "/h"}, "/p/shared/audit"},
                {"a_tilde_alone", {"~", unset, "/p", unset}, "/p/audit"},
                {"a_backslash_after_the_tilde", {R"(~\x/y)", unset, "/p/", unset}, "/p/x/y/audit"},
                {"a_name_after_the_tilde_is_no_user", {"~bob/x", unset, unset, "/h"}, "/h/bob/x/audit"}});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Variables, AuditDirectory, testing::ValuesIn(audit_dir_cases()),
                         [](const testing::TestParamInfo<AuditDirCase>& tested) { return tested.param.name; });

// A line may be as long as the cap; one byte more makes the whole log
// unreadable, the records around it included, and the reading stops
// carrying the line there.
class LineCap : public testing::TestWithParam<std::size_t> {};

TEST_P(LineCap, ALineOnlyPastItMakesTheLogUnreadable) {
  const std::size_t length = GetParam();
  const bool readable = length <= support::kAuditLineByteLimit;
  LogText log;
  AuditLogReading reading({});
  EXPECT_TRUE(reading.add(log.line("before")));
  const std::string piece(kPiece, 'x');
  bool accepted = true;
  for (std::size_t carried = 0; carried < length; carried += kPiece) {
    accepted = reading.add(std::string_view(piece).substr(0, std::min(kPiece, length - carried)));
  }
  EXPECT_EQ(accepted, readable);
  EXPECT_EQ(reading.add("\n" + log.line("after")), readable);
  EXPECT_EQ(std::move(reading).finish().size(), readable ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LineCap,
                         testing::Values(support::kAuditLineByteLimit, support::kAuditLineByteLimit + 1));

}  // namespace
}  // namespace worktree_runtime::audit
