#include "bindings/binding.hpp"

#include <algorithm>
#include <utility>

#include "paths/paths.hpp"
#include "support/json.hpp"
#include "support/json_document.hpp"
#include "support/json_tree.hpp"
#include "support/text.hpp"

namespace worktree_runtime::bindings {
namespace {

using nlohmann::json;

using StoredText = std::optional<std::string_view> StoredBindingEntry::*;

constexpr std::array<std::pair<std::string_view, StoredText>, 10> kStoredTexts{{
    {"session_id", &StoredBindingEntry::session_id},
    {"worktree", &StoredBindingEntry::worktree},
    {"worktree_path", &StoredBindingEntry::worktree_path},
    {"branch", &StoredBindingEntry::branch},
    {"state_path", &StoredBindingEntry::state_path},
    {"git_common_dir", &StoredBindingEntry::git_common_dir},
    {"main_worktree", &StoredBindingEntry::main_worktree},
    {"repo_root", &StoredBindingEntry::repo_root},
    {"commit_ish", &StoredBindingEntry::commit_ish},
    {"source_ref", &StoredBindingEntry::source_ref},
}};

std::int64_t schema_version_member(const json& object) {
  const auto found = object.find("schema_version");
  if (found == object.end()) return kCurrentSchemaVersion;
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  if (found->is_number_unsigned() && found->get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  }
  return kCurrentSchemaVersion;
}

StoredBindingEntry stored_entry_of(const json& object) {
  StoredBindingEntry entry;
  for (const auto& [key, member] : kStoredTexts) {
    const auto found = object.find(key);
    if (found == object.end()) continue;
    entry.*member = found->is_string() ? std::string_view(found->get_ref<const std::string&>()) : std::string_view();
  }
  entry.schema_version = schema_version_member(object);
  return entry;
}

// The text of the member that newer stores name `preferred` when the entry
// has it (whatever its value), else of the older `fallback`; and that key.
std::pair<std::string_view, std::string_view> chosen_member(const std::optional<std::string_view>& preferred,
                                                            std::string_view preferred_key,
                                                            const std::optional<std::string_view>& fallback,
                                                            std::string_view fallback_key) {
  if (preferred) return {*preferred, preferred_key};
  return {fallback.value_or(std::string_view()), fallback_key};
}

// `normalize` is normalize_path, or a PathNormalizer that one reading of many
// entries shares.
template <typename Normalize>
void normalize_path_fields(WorktreeBinding& binding, Normalize&& normalize) {
  for (std::string* path : {&binding.worktree, &binding.state_path, &binding.git_common_dir, &binding.main_worktree}) {
    *path = normalize(*path);
  }
}

}  // namespace

WorktreeBinding build_binding(std::string_view session_id, std::string_view worktree, std::string_view branch,
                              std::string_view state_path, std::string_view git_common_dir,
                              std::string_view main_worktree, std::string_view commit_ish,
                              std::optional<std::int64_t> schema_version) {
  WorktreeBinding binding{std::string(session_id),     std::string(worktree),      std::string(branch),
                          std::string(state_path),     std::string(git_common_dir), std::string(main_worktree),
                          std::string(commit_ish),     schema_version.value_or(kCurrentSchemaVersion)};
  normalize_path_fields(binding, paths::normalize_path);
  return binding;
}

WorktreeBinding rebuild_binding(const WorktreeBinding& binding) {
  return build_binding(binding.session_id, binding.worktree, binding.branch, binding.state_path, binding.git_common_dir,
                       binding.main_worktree, binding.commit_ish, binding.schema_version);
}

std::array<BindingTextField, 7> binding_text_fields(const WorktreeBinding& binding) {
  return {{
      {"session_id", &binding.session_id, true},
      {"worktree", &binding.worktree, true},
      {"branch", &binding.branch, true},
      {"state_path", &binding.state_path, true},
      {"git_common_dir", &binding.git_common_dir, false},
      {"main_worktree", &binding.main_worktree, true},
      {"commit_ish", &binding.commit_ish, false},
  }};
}

std::optional<std::string_view> first_missing_field(const WorktreeBinding& binding) {
  for (const BindingTextField& field : binding_text_fields(binding)) {
    if (field.required && support::is_blank(*field.value)) return field.key;
  }
  return std::nullopt;
}

support::CoreError missing_field_error(std::string_view key) {
  return {"missing required worktree binding field: " + std::string(key), {}};
}

json binding_to_json(const WorktreeBinding& binding) {
  support::JsonTree object(json::object());
  for (const auto& [key, value, required] : binding_text_fields(binding)) (*object)[key] = *value;
  (*object)["schema_version"] = kCurrentSchemaVersion;
  return std::move(*object);
}

std::optional<std::string_view>* StoredBindingEntry::member(std::string_view key) {
  const auto found = std::ranges::find(kStoredTexts, key, &std::pair<std::string_view, StoredText>::first);
  return found == kStoredTexts.end() ? nullptr : &(this->*(found->second));
}

support::Result<WorktreeBinding> binding_from_entry(const StoredBindingEntry& entry, paths::PathNormalizer& normalize) {
  const auto [worktree, worktree_key] = chosen_member(entry.worktree, "worktree", entry.worktree_path, "worktree_path");
  const auto [main_worktree, main_worktree_key] =
      chosen_member(entry.main_worktree, "main_worktree", entry.repo_root, "repo_root");
  const auto [commit_ish, commit_ish_key] =
      chosen_member(entry.commit_ish, "commit_ish", entry.source_ref, "source_ref");
  WorktreeBinding binding{std::string(entry.session_id.value_or(std::string_view())),
                          std::string(worktree),
                          std::string(entry.branch.value_or(std::string_view())),
                          std::string(entry.state_path.value_or(std::string_view())),
                          std::string(entry.git_common_dir.value_or(std::string_view())),
                          std::string(main_worktree),
                          std::string(commit_ish),
                          entry.schema_version};
  if (const std::optional<std::string_view> missing = first_missing_field(binding)) {
    if (*missing == "worktree") return missing_field_error(worktree_key);
    if (*missing == "main_worktree") return missing_field_error(main_worktree_key);
    return missing_field_error(*missing);
  }
  normalize_path_fields(binding, normalize);
  return binding;
}

support::Result<WorktreeBinding> binding_from_json(const json& value, paths::PathNormalizer& normalize) {
  if (!value.is_object()) return support::CoreError{"worktree binding payload must be an object", {}};
  return binding_from_entry(stored_entry_of(value), normalize);
}

support::Result<WorktreeBinding> binding_from_json(const json& value) {
  paths::PathNormalizer normalize;
  return binding_from_json(value, normalize);
}

support::Result<WorktreeBinding> binding_from_json_text(std::string_view text) {
  support::Result<json> parsed = support::read_json_document(text);
  if (!parsed.ok()) return support::CoreError{"invalid payload: " + parsed.error().message, {}};
  const support::JsonTree payload(std::move(parsed.value()));
  return binding_from_json(*payload);
}

}  // namespace worktree_runtime::bindings
