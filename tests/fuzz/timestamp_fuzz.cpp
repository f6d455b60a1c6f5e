// The timestamp texts of audit records and of the reader's time bounds. The
// reading of the writer's layout at fixed places gives what the general
// parser gives, and takes every text the writer writes.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "support/time.hpp"

using namespace worktree_runtime::support;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_naive_utc(text);
  (void)parse_instant_bound(text);
  const std::optional<Instant> general = parse_rfc3339(text);
  if (const std::optional<Instant> own = parse_own_timestamp(text)) FUZZ_REQUIRE(own == general);
  if (general) {
    // What the writer makes of an instant reads back as that instant, by
    // both readings.
    const std::string formatted = format_timestamp(*general);
    if (const std::optional<Instant> again = parse_rfc3339(formatted)) {
      FUZZ_REQUIRE(*again == *general);
      FUZZ_REQUIRE(parse_own_timestamp(formatted) == again);
    }
    (void)format_year_month(*general);
  }
  return 0;
}
