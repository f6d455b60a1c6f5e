#pragma once

#include <string>

#include "platform/system_error.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <cerrno>
#endif

namespace worktree_runtime {

// A failure of a system call as a test injects it: the system's own error
// number (errno on POSIX systems, a Win32 error code on Windows) and the
// system's own text for it.
struct InjectedError {
  platform::SystemError error;
  std::string text;

  // How a fail-open report describes it.
  std::string description() const { return text + " (os error " + std::to_string(error.number) + ")"; }
};

#ifdef _WIN32
// The system's message for a Win32 error code, as FormatMessage gives it
// without the line break that ends it.
inline InjectedError windows_error(DWORD number) {
  char* buffer = nullptr;
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, number, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text(buffer, length);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return {{static_cast<int>(number)}, text};
}

inline const InjectedError kPermissionDenied = windows_error(ERROR_ACCESS_DENIED);
inline const InjectedError kNoSpace = windows_error(ERROR_DISK_FULL);
inline const InjectedError kInputOutput = windows_error(ERROR_IO_DEVICE);
inline const InjectedError kNoLocks = windows_error(ERROR_LOCK_VIOLATION);
inline const InjectedError kNoSuchDevice = windows_error(ERROR_DEV_NOT_EXIST);
inline const InjectedError kAlreadyExists = windows_error(ERROR_ALREADY_EXISTS);
inline const InjectedError kCrossDevice = windows_error(ERROR_NOT_SAME_DEVICE);
#else
inline const InjectedError kPermissionDenied{{EACCES}, "Permission denied"};
inline const InjectedError kNoSpace{{ENOSPC}, "No space left on device"};
inline const InjectedError kInputOutput{{EIO}, "Input/output error"};
inline const InjectedError kNoLocks{{ENOLCK}, "No locks available"};
inline const InjectedError kNoSuchDevice{{ENXIO}, "No such device or address"};
inline const InjectedError kAlreadyExists{{EEXIST}, "File exists"};
inline const InjectedError kCrossDevice{{EXDEV}, "Invalid cross-device link"};
#endif

}  // namespace worktree_runtime
