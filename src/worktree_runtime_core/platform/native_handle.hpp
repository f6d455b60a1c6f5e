#pragma once

// The system's handle of an open file, pipe or directory: a descriptor on
// POSIX systems, a HANDLE on Windows. Only the platform layer looks inside.
#ifdef _WIN32
namespace worktree_runtime::platform {

using NativeHandle = void*;  // HANDLE, without <windows.h> in every source
inline constexpr NativeHandle kNoNativeHandle = nullptr;

// Windows reports a failed open with INVALID_HANDLE_VALUE (-1) and some other
// failures with a null handle: neither is open.
inline bool is_open_handle(NativeHandle handle) {
  return handle != kNoNativeHandle && handle != reinterpret_cast<NativeHandle>(-1);
}

void close_native_handle(NativeHandle handle);

}  // namespace worktree_runtime::platform
#else
#include <unistd.h>

namespace worktree_runtime::platform {

using NativeHandle = int;
inline constexpr NativeHandle kNoNativeHandle = -1;

inline bool is_open_handle(NativeHandle fd) { return fd >= 0; }

inline void close_native_handle(NativeHandle fd) { ::close(fd); }

}  // namespace worktree_runtime::platform
#endif
