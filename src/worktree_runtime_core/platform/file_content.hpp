#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "platform/filesystem.hpp"

namespace worktree_runtime::platform {

// The content of the open regular file `file`, whose size was `size` when it
// was examined, read to its end: `failed` when a read fails or the file has
// grown past `max_bytes` meanwhile. Each system's layer opens and examines the
// file its own way, then reads it here.
inline FileContent read_to_end(const UniqueFd& file, std::uint64_t size, std::size_t max_bytes) {
  FileContent content;
  content.bytes.reserve(static_cast<std::size_t>(size));
  std::array<char, 65536> buffer;
  while (true) {
    // The file may grow while it is read: the cap holds for what is read.
    const std::size_t wanted = std::min(buffer.size(), max_bytes - content.bytes.size() + 1);
    const SystemResult<std::size_t> count = read_some(file, std::span(buffer).first(wanted));
    if (count && *count == 0) break;
    if (!count || content.bytes.size() + *count > max_bytes) {
      content.bytes.clear();
      return content;
    }
    content.bytes.append(buffer.data(), *count);
  }
  content.status = FileContent::Status::read;
  return content;
}

}  // namespace worktree_runtime::platform
