#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace worktree_runtime::paths {

// The one normalisation every compared or stored path passes through: the
// canonical form when the path exists, the canonical parent plus the final
// name when only the last component is missing, else the input unchanged.
// Blank input gives the empty text. Never fails.
std::string normalize_path(std::string_view raw);

// normalize_path that remembers its answers for the length of one operation
// that reads many paths, where the same texts come again. Never kept longer:
// the file system may change between operations.
class PathNormalizer {
 public:
  const std::string& operator()(std::string_view raw);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> normalized_;
};

// The first 12 hexadecimal digits of the SHA-1 digest of the normalised path.
std::string path_fingerprint(std::string_view input);

// The rules a path text is read by: POSIX has "/" alone; Windows has "/" and
// "\", and a path may begin with a drive ("C:"), a UNC share
// ("\\server\share") or an extended-length form ("\\?\C:", "\\?\UNC\server\share").
// Every rule that looks at separators takes the style, so that the rules of
// both systems are the same code on every host.
enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle kHostPathStyle = PathStyle::windows;
#else
inline constexpr PathStyle kHostPathStyle = PathStyle::posix;
#endif

// The separator the host's paths are joined with.
inline constexpr char kHostSeparator = kHostPathStyle == PathStyle::windows ? '\\' : '/';

// A path whose last component is an ordinary name, split into the path
// before it (trailing separators dropped, a root kept whole; empty for a
// single relative name) and that name.
struct FinalNameSplit {
  std::string_view parent;
  std::string_view name;
};
std::optional<FinalNameSplit> split_final_name(std::string_view path, PathStyle style = kHostPathStyle);

// Whether `name` is one ordinary path component: not empty, not "." or "..",
// without a separator or NUL (nor, on Windows, a drive's colon). Only such a
// name may be joined below a directory and stay there.
bool is_path_component(std::string_view name, PathStyle style = kHostPathStyle);

// Removes a Windows extended-length prefix ("\\?\", "\\?\UNC\") that the
// text carries, keeping it where a long path still needs it.
std::string strip_extended_prefix(std::string text);

// `name` below `base` with one separator between them (none after a root or
// a bare drive); an empty base leaves `name` as it is, and an empty `name`
// leaves the base with a trailing separator. An absolute `name` replaces the
// base; on Windows a name with a root but no drive or share keeps the base's.
std::string join_path(std::string_view base, std::string_view name, PathStyle style = kHostPathStyle);

// `base` with each of `names` joined below it in turn.
std::string join_path(std::string_view base, std::span<const std::string_view> names,
                      PathStyle style = kHostPathStyle);

}  // namespace worktree_runtime::paths
