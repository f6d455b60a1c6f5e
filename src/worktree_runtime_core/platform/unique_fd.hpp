#pragma once

#include <utility>

#include "platform/native_handle.hpp"

namespace worktree_runtime::platform {

// An owned file descriptor (a HANDLE on Windows), closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(NativeHandle fd) : fd_(is_open_handle(fd) ? fd : kNoNativeHandle) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, kNoNativeHandle)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, kNoNativeHandle));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  NativeHandle get() const { return fd_; }
  explicit operator bool() const { return fd_ != kNoNativeHandle; }
  // Hands the descriptor to a new owner, which closes it.
  [[nodiscard]] NativeHandle release() { return std::exchange(fd_, kNoNativeHandle); }
  void reset(NativeHandle fd = kNoNativeHandle) {
    if (fd_ != kNoNativeHandle) close_native_handle(fd_);
    fd_ = is_open_handle(fd) ? fd : kNoNativeHandle;
  }

 private:
  NativeHandle fd_ = kNoNativeHandle;
};

}  // namespace worktree_runtime::platform
