// The binding store's document. Every operation reads it the same way: the
// fast scans of load and list agree with the full reading wherever they
// decide, and a rewrite reads back as the document it wrote.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/binding_store.hpp"
#include "fuzz_check.hpp"
#include "support/json_document.hpp"

using namespace worktree_runtime;
using bindings::WorktreeBinding;
using nlohmann::json;

namespace {

// Every valid binding of the document, as the full reading finds them.
std::vector<WorktreeBinding> bindings_of(const json& document) {
  std::vector<WorktreeBinding> bindings;
  for (const json& entry : document["bindings"]) {
    support::Result<WorktreeBinding> binding = bindings::binding_from_json(entry);
    if (binding.ok()) bindings.push_back(std::move(binding.value()));
  }
  return bindings;
}

bool holds_raw_number(const json& value) {
  if (value.is_binary()) return true;
  if (!value.is_structured()) return false;
  for (const json& element : value) {
    if (holds_raw_number(element)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bindings::BindingDocument read = bindings::binding_document_from_text(text);
  const json& document = *read.value;
  std::vector<std::string> sessions = {"s", ""};
  for (const json& entry : document["bindings"]) {
    if (entry.is_object() && entry.contains("session_id") && entry["session_id"].is_string()) {
      sessions.push_back(entry["session_id"].get<std::string>());
    }
  }
  for (const std::string& session : sessions) {
    const std::optional<WorktreeBinding> full = bindings::first_binding_of_session(document, session);
    FUZZ_REQUIRE(bindings::binding_of_session_in_text(text, session) == full);
    if (const auto scanned = bindings::scan_binding_of_session(text, session); scanned && read.replaceable) {
      FUZZ_REQUIRE(*scanned == full);
    }
  }
  const std::vector<WorktreeBinding> listed = bindings_of(document);
  FUZZ_REQUIRE(bindings::bindings_in_text(text) == listed);
  if (const auto scanned = bindings::scan_bindings(text); scanned && read.replaceable) FUZZ_REQUIRE(*scanned == listed);
  const std::optional<std::string> rendered = bindings::render_binding_document(document);
  if (!rendered) return 0;  // deep and wide: its indentation would pass a bound
  const support::Result<json> reread = support::read_json_document(*rendered);
  FUZZ_REQUIRE(reread.ok());
  FUZZ_REQUIRE(reread.value() == document);
  if (!holds_raw_number(document)) {
    FUZZ_REQUIRE(*rendered == document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  }
  return 0;
}
