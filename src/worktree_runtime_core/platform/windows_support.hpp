#pragma once

// What the Windows sources of this layer share: text between UTF-8 and the
// system's UTF-16, the NUL that no system text holds, and the system's time
// stamps. Included by them only.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/time.hpp"

namespace worktree_runtime::platform {

// `text` as UTF-16; bytes that are not UTF-8 become U+FFFD.
inline std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::wstring converted(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)),
                         L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, converted.data(), static_cast<int>(converted.size()));
  return converted;
}

// `text` as UTF-8; a surrogate without its pair becomes U+FFFD.
inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::string converted(
      static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr)),
      '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, converted.data(), static_cast<int>(converted.size()), nullptr,
                        nullptr);
  return converted;
}

// Whether every surrogate of `text` is one half of a pair: the text is
// Unicode.
inline bool is_valid_utf16(std::wstring_view text) {
  for (std::size_t index = 0; index < text.size(); ++index) {
    const wchar_t unit = text[index];
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (index + 1 == text.size() || text[index + 1] < 0xDC00 || text[index + 1] > 0xDFFF) return false;
      ++index;
    }
  }
  return true;
}

// Whether `text` holds a NUL, which would cut it short as a system text.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A FILETIME (100-nanosecond steps since 1601-01-01 UTC) as an instant.
inline support::Instant instant_of(const FILETIME& time) {
  constexpr std::int64_t kStepsPerSecond = 10'000'000;
  constexpr std::int64_t kStepsFrom1601To1970 = 116'444'736'000'000'000;
  const std::int64_t steps =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) -
      kStepsFrom1601To1970;
  std::int64_t seconds = steps / kStepsPerSecond;
  std::int64_t remainder = steps % kStepsPerSecond;
  if (remainder < 0) {
    remainder += kStepsPerSecond;
    --seconds;
  }
  return {seconds, static_cast<std::int32_t>(remainder * 100)};
}

}  // namespace worktree_runtime::platform
