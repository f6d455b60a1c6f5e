#include "support/digest.hpp"

#include <sha1.h>

#include <array>
#include <cstdint>

#include "support/text.hpp"

namespace worktree_runtime::support {

std::string sha1_hex(std::string_view bytes) {
  std::array<std::uint8_t, SHA1_DIGEST_LENGTH> digest{};
  SHA1_CTX context;
  SHA1Init(&context);
  SHA1Update(&context, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  SHA1Final(digest.data(), &context);
  return lower_hex(digest);
}

}  // namespace worktree_runtime::support
