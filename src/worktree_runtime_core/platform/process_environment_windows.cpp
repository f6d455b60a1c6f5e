#include "platform/process_environment.hpp"

#include <windows.h>

#include "platform/windows_support.hpp"
#include "support/text.hpp"

namespace worktree_runtime::platform {
namespace {

// The live value of the variable `name`, whose letter case the system
// ignores; absent when it is unset.
std::optional<std::wstring> live_value(const std::wstring& name) {
  std::wstring value(256, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // Too small a buffer gives the size that the value and its NUL need.
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

}  // namespace

std::optional<std::string> Environment::value(std::string_view name) const {
  if (snapshot_ != nullptr) {
    const auto found = snapshot_->find(std::string(name));
    if (found == snapshot_->end()) return std::nullopt;
    return found->second;
  }
  // No variable has such a name: the system would look up a prefix of it.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
  if (!support::is_valid_utf8(name)) return std::nullopt;
  const std::optional<std::wstring> value = live_value(wide(name));
  if (!value || !is_valid_utf16(*value)) return std::nullopt;
  return narrow(*value);
}

std::optional<std::string> Environment::non_empty(std::string_view name) const {
  std::optional<std::string> found = value(name);
  if (!found || found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> Environment::non_blank(std::string_view name) const {
  const std::optional<std::string> found = value(name);
  if (!found) return std::nullopt;
  const std::string_view trimmed = support::trim_white_space(*found);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> current_directory() {
  std::wstring directory(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
    if (length == 0) return std::nullopt;
    // Too small a buffer gives the size that the path and its NUL need.
    if (length < directory.size()) {
      directory.resize(length);
      return narrow(directory);
    }
    directory.resize(length);
  }
}

std::int64_t process_id() { return ::GetCurrentProcessId(); }

support::Instant utc_now() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return instant_of(now);
}

void write_standard_error(std::string_view line) {
  const HANDLE standard_error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (standard_error == nullptr || standard_error == INVALID_HANDLE_VALUE) return;
  while (!line.empty()) {
    DWORD written = 0;
    if (!::WriteFile(standard_error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    line.remove_prefix(written);
  }
}

}  // namespace worktree_runtime::platform
