#include "platform/system_error.hpp"

#include <windows.h>

#include <memory>
#include <string_view>

#include "platform/windows_support.hpp"

namespace worktree_runtime::platform {
namespace {

struct LocalFreer {
  void operator()(wchar_t* buffer) const { ::LocalFree(buffer); }
};

// The system's own text for `number`, without the line break it ends with.
std::string system_text(DWORD number) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, number, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalFreer> owned(buffer);
  if (length == 0) return "Unknown error";
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return narrow(text);
}

}  // namespace

SystemError SystemError::last() { return {static_cast<int>(::GetLastError())}; }

std::string SystemError::description() const {
  if (number == 0) return "failed to write whole buffer";
  return system_text(static_cast<DWORD>(number)) + " (os error " + std::to_string(number) + ")";
}

bool SystemError::already_exists() const { return number == ERROR_FILE_EXISTS || number == ERROR_ALREADY_EXISTS; }

bool SystemError::not_found() const { return number == ERROR_FILE_NOT_FOUND || number == ERROR_PATH_NOT_FOUND; }

}  // namespace worktree_runtime::platform
