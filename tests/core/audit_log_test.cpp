#include "audit/audit_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_record.hpp"
#include "paths/paths.hpp"
#include "platform/file_system.hpp"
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
