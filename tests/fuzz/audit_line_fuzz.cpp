// The audit log, and each of its lines. The log is checked for UTF-8 as a
// whole; a valid one gives the records of its lines read one by one, and read
// in pieces of any sizes it gives what its whole text gives. Of a valid line,
// wherever the reading of the writer's own layout takes it, the general JSON
// parser reads the same fields.
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "audit/audit_line_reader.hpp"
#include "audit/audit_log.hpp"
#include "fuzz_check.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

using namespace worktree_runtime::audit;

namespace {

// The payload is handed on as text, where a number may be spelt either way.
AuditLineFields with_canonical_payload(AuditLineFields fields, std::string& storage) {
  if (fields.extra) {
    simdjson::dom::parser parser;
    simdjson::dom::element payload;
    FUZZ_REQUIRE(parser.parse(std::string(*fields.extra)).get(payload) == simdjson::SUCCESS);
    storage = simdjson::minify(payload);
    fields.extra = storage;
  }
  return fields;
}

std::vector<AuditLineFields> fields_of(const std::vector<StoredAuditRecord>& records) {
  std::vector<AuditLineFields> fields;
  for (const StoredAuditRecord& record : records) fields.push_back(record.fields());
  return fields;
}

// The records of `text` read line by line apart from the log's reader: split
// at every line feed, trimmed, kept when a record with a date-time.
std::vector<StoredAuditRecord> read_line_by_line(std::string_view text) {
  std::vector<StoredAuditRecord> records;
  AuditLineReader reader;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = worktree_runtime::support::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const std::optional<AuditLineFields> fields = reader.read(line);
    if (fields && fields->is_record() && worktree_runtime::support::parse_rfc3339(*fields->timestamp)) {
      records.emplace_back(*fields);
    }
  }
  return records;
}

// `text` read in pieces whose sizes, from 0 up, a generator seeded by the
// text draws: pieces end inside characters, inside "\r\n" and inside lines.
std::vector<StoredAuditRecord> read_in_pieces(std::string_view text, std::size_t largest_piece) {
  std::minstd_rand sizes(static_cast<std::uint32_t>(text.size()) + 1);
  AuditLogReading reading({});
  while (!text.empty()) {
    const std::size_t size = std::min<std::size_t>(sizes() % (largest_piece + 1), text.size());
    if (!reading.add(text.substr(0, size))) return {};
    text.remove_prefix(size);
  }
  return std::move(reading).finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::vector<StoredAuditRecord> records = parse_audit_log(line, {});
  for (const std::size_t largest_piece : {1, 7, 300}) {
    FUZZ_REQUIRE(fields_of(read_in_pieces(line, largest_piece)) == fields_of(records));
  }
  if (!worktree_runtime::support::is_valid_utf8(line)) {
    FUZZ_REQUIRE(records.empty());
    return 0;
  }
  FUZZ_REQUIRE(fields_of(records) == fields_of(read_line_by_line(line)));
  AuditLineReader general_reader;
  const std::optional<AuditLineFields> general = general_reader.read_any_json(line);
  std::string layout_texts;
  if (const std::optional<AuditLineFields> fast = read_own_layout(line, layout_texts)) {
    FUZZ_REQUIRE(general.has_value());
    std::string fast_payload, general_payload;
    FUZZ_REQUIRE(with_canonical_payload(*fast, fast_payload) == with_canonical_payload(*general, general_payload));
  }
  AuditLineReader reader;
  if (const std::optional<AuditLineFields> fields = reader.read(line); fields && fields->is_record()) {
    const StoredAuditRecord stored(*fields);
    FUZZ_REQUIRE(stored.timestamp() == *fields->timestamp);
    FUZZ_REQUIRE(stored.fields().kind == fields->kind);
  }
  return 0;
}
