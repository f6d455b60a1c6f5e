#include "paths/paths.hpp"

#include <algorithm>
#include <optional>

#include "platform/filesystem.hpp"
#include "support/digest.hpp"
#include "support/text.hpp"

namespace worktree_runtime::paths {
namespace {

constexpr std::size_t kFingerprintLength = 12;
constexpr std::size_t kExtendedPathLimit = 260;
constexpr std::string_view kExtendedPrefix = "\\\\?\\";
constexpr std::string_view kExtendedUncPrefix = "\\\\?\\UNC\\";

bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

char separator_of(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

std::size_t find_separator(std::string_view text, std::size_t from, PathStyle style) {
  for (std::size_t index = from; index < text.size(); ++index) {
    if (is_separator(text[index], style)) return index;
  }
  return text.size();
}

// "server\share" at the start of `text`: up to the separator after the share.
std::size_t share_length(std::string_view text) {
  const std::size_t server_end = find_separator(text, 0, PathStyle::windows);
  if (server_end == text.size()) return server_end;
  return find_separator(text, server_end + 1, PathStyle::windows);
}

bool is_drive(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The Windows prefix a path begins with: an extended-length form with its
// drive or share, a UNC share, or a drive; 0 without one.
std::size_t windows_prefix_length(std::string_view path) {
  if (path.starts_with(kExtendedUncPrefix)) {
    return kExtendedUncPrefix.size() + share_length(path.substr(kExtendedUncPrefix.size()));
  }
  if (path.starts_with(kExtendedPrefix)) {
    const std::size_t end = path.find('\\', kExtendedPrefix.size());
    return end == std::string_view::npos ? path.size() : end;
  }
  if (path.size() >= 2 && is_separator(path[0], PathStyle::windows) && is_separator(path[1], PathStyle::windows)) {
    return 2 + share_length(path.substr(2));
  }
  return is_drive(path) ? 2 : 0;
}

std::size_t prefix_length(std::string_view path, PathStyle style) {
  return style == PathStyle::windows ? windows_prefix_length(path) : 0;
}

// The prefix and the root separator after it: what no parent goes above.
std::size_t root_length(std::string_view path, PathStyle style) {
  const std::size_t prefix = prefix_length(path, style);
  return prefix < path.size() && is_separator(path[prefix], style) ? prefix + 1 : prefix;
}

// Whether `name`, joined below a base, stands in its place: a POSIX
// absolute path, or a Windows path with its own drive or share.
bool replaces_base(std::string_view name, PathStyle style) {
  return style == PathStyle::windows ? windows_prefix_length(name) > 0 : name.starts_with('/');
}

// Drops trailing separators and trailing "." components, which are not
// components of their own; a root, and a "." that is the first component, stay.
std::string_view without_trailing_non_components(std::string_view path, PathStyle style) {
  const std::size_t kept = std::max<std::size_t>(root_length(path, style), 1);
  while (path.size() > kept) {
    if (is_separator(path.back(), style)) {
      path.remove_suffix(1);
    } else if (path.back() == '.' && is_separator(path[path.size() - 2], style)) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  return path;
}

std::string join_final_name(std::string parent, std::string_view name) {
  if (parent.empty() || !is_separator(parent.back(), kHostPathStyle)) parent.push_back(kHostSeparator);
  parent.append(name);
  return parent;
}

std::string resolve_best_effort(std::string_view raw) {
  if (auto canonical = platform::canonicalize(raw)) return *std::move(canonical);
  // Only one missing level is resolved: a missing grandparent is not looked for.
  if (const auto split = split_final_name(raw); split && !split->parent.empty()) {
    if (auto canonical_parent = platform::canonicalize(split->parent)) {
      return join_final_name(*std::move(canonical_parent), split->name);
    }
  }
  return std::string(raw);
}

}  // namespace

std::optional<FinalNameSplit> split_final_name(std::string_view path, PathStyle style) {
  path = without_trailing_non_components(path, style);
  const std::size_t root = root_length(path, style);
  std::size_t name_start = path.size();
  while (name_start > root && !is_separator(path[name_start - 1], style)) --name_start;
  const std::string_view name = path.substr(name_start);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return FinalNameSplit{without_trailing_non_components(path.substr(0, name_start), style), name};
}

bool is_path_component(std::string_view name, PathStyle style) {
  using namespace std::string_view_literals;
  const std::string_view forbidden = style == PathStyle::windows ? "/\\:\0"sv : "/\0"sv;
  return !name.empty() && name != "." && name != ".." && name.find_first_of(forbidden) == std::string_view::npos;
}

std::string strip_extended_prefix(std::string text) {
  if (text.starts_with(kExtendedUncPrefix)) {
    return "\\\\" + text.substr(kExtendedUncPrefix.size());
  }
  if (text.starts_with(kExtendedPrefix) && text.size() - kExtendedPrefix.size() < kExtendedPathLimit) {
    return text.substr(kExtendedPrefix.size());
  }
  return text;
}

std::string normalize_path(std::string_view raw) {
  if (support::is_blank(raw)) return {};
  return strip_extended_prefix(resolve_best_effort(raw));
}

const std::string& PathNormalizer::operator()(std::string_view raw) {
  if (const auto found = normalized_.find(raw); found != normalized_.end()) return found->second;
  return normalized_.emplace(std::string(raw), normalize_path(raw)).first->second;
}

std::string path_fingerprint(std::string_view input) {
  return support::sha1_hex(normalize_path(input)).substr(0, kFingerprintLength);
}

std::string join_path(std::string_view base, std::string_view name, PathStyle style) {
  if (base.empty() || replaces_base(name, style)) return std::string(name);
  // A Windows name with a root but no drive or share lands on the base's drive.
  if (!name.empty() && is_separator(name.front(), style)) {
    return std::string(base.substr(0, prefix_length(base, style))).append(name);
  }
  std::string joined(base);
  const bool bare_drive = style == PathStyle::windows && joined.size() == 2 && is_drive(joined);
  if (!is_separator(joined.back(), style) && !bare_drive) joined += separator_of(style);
  joined += name;
  return joined;
}

std::string join_path(std::string_view base, std::span<const std::string_view> names, PathStyle style) {
  std::string joined(base);
  for (const std::string_view name : names) joined = join_path(joined, name, style);
  return joined;
}

}  // namespace worktree_runtime::paths
