#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit_line_reader.hpp"
#include "audit/audit_record.hpp"
#include "platform/file_system.hpp"
#include "support/time.hpp"

namespace worktree_runtime::audit {

inline constexpr std::uint64_t kRotationThreshold = 10485760;  // 10 MiB
inline constexpr std::uint64_t kArchiveBudget = 209715200;     // 200 MiB
inline constexpr std::size_t kArchivesKept = 3;

// Where the audit directory is: `relative` below `root`. A directory that the
// user names is the root itself, links followed; the project's own folder
// below its root is walked without following a symbolic link.
struct AuditLocation {
  std::string root;
  std::string relative;
};

// The shared audit directory: VELMORIN_SHARED_DIR or QUORBEL_SHARED_DIR
// ("~" expanded) joined with "audit", else the project's state directory
// joined with "shared/audit". Reads the live environment on every call.
AuditLocation locate_audit_dir();

// The path of `locate_audit_dir`'s directory.
std::string resolve_audit_dir();

// Builds the record, writes its line to the shared log under an exclusive
// lock, then rotates and prunes when the log has passed 10 MiB. Never fails:
// each problem is one "[WORKTREE-AUDIT-FAILOPEN] " line on standard error.
void append_audit_event(AuditEventInput input, const platform::FileSystem& files = platform::FileSystem());

// Moves the directory's active log into this month's next free archive name,
// unless another process holds the rotation sentinel. Never loses a record:
// the active log stays where it is when the move fails, and the new active
// log is created without truncating what another process may already have
// appended.
void rotate_audit_log(const platform::Directory& directory, const platform::FileSystem& files = platform::FileSystem());

// Deletes the oldest archives, keeping the 3 newest, once 4 or more of them
// add up to more than 200 MiB.
void prune_audit_archives(const platform::Directory& directory,
                          const platform::FileSystem& files = platform::FileSystem());

// What a reader keeps: exact texts, and an inclusive window of instants.
struct AuditFilter {
  std::optional<std::string> branch;
  std::optional<std::string> worktree_path;
  std::optional<support::Instant> since;
  std::optional<support::Instant> until;
};

// The records of a log's text that pass the filter, the text given in
// pieces as they come: lines split at line feeds and trimmed of white space,
// lines that are not records and records whose timestamp is not a date-time
// skipped; a text that is not valid UTF-8 anywhere has none. The lines that
// lie whole in what has come are read at once; only the line that runs past
// the end of a piece is kept until its end comes. UTF-8 is checked between
// line feeds, which is the check of the whole text: a line feed is a
// character of its own, so the parts of a text split there are valid exactly
// when the whole is. A line longer than the line cap makes the text
// unreadable, and then it has no records either.
class AuditLogReading {
 public:
  explicit AuditLogReading(AuditFilter filter) : filter_(std::move(filter)) {}

  // Reads the lines that `piece` ends. False once the text is unreadable:
  // no later piece changes the outcome.
  bool add(std::string_view piece);

  // Sets aside room for the records of a text of `size` bytes in all, as
  // many as the text read so far promises, counting at most the first
  // kAuditLogPromisedBytes: past those, the records grow as they come. Only
  // a reading without a filter keeps every record, and so can tell.
  void expect_size(std::uint64_t size);

  // The records in file order, the text after the last line feed read as a
  // line too; none when the text is unreadable.
  std::vector<StoredAuditRecord> finish() &&;

 private:
  // Keeps the start of a line that the next piece goes on with; false once
  // the text is unreadable.
  bool carry(std::string_view start_of_line);

  // Reads the lines of `text`, which ends where a line ends; false when it
  // is not valid UTF-8 or holds a line past the cap.
  bool read_lines(std::string_view text);

  AuditFilter filter_;
  AuditLineReader reader_;
  std::vector<StoredAuditRecord> records_;
  std::uint64_t bytes_added_ = 0;
  std::string partial_line_;
  bool valid_ = true;
};

// The active log is read a piece of this size at a time.
inline constexpr std::size_t kAuditLogPieceBytes = std::size_t{1} << 20;
// What the first piece promises of the records of the rest is trusted for a
// log of up to this size, above the 10 MiB at which a log is rotated.
inline constexpr std::uint64_t kAuditLogPromisedBytes = std::uint64_t{16} << 20;

// The records of the active log that pass the filter, in ascending order of
// their timestamp text (records with equal texts in file order). A log of
// any size reads: it is read a piece at a time, and the read keeps only the
// records it returns, one piece and the line being read. The log is read as
// far as it reached when it was opened: what is appended meanwhile waits for
// the next read, and a writer that never stops cannot hold a read.
std::vector<StoredAuditRecord> read_audit_records(const AuditFilter& filter);

// The records of a log's whole text that pass the filter, in file order, as
// `AuditLogReading` reads them.
std::vector<StoredAuditRecord> parse_audit_log(std::string_view text, const AuditFilter& filter);

// Removes a rotation sentinel older than 60 seconds.
void reap_rotation_sentinel();

}  // namespace worktree_runtime::audit
