#include <windows.h>
// <bcrypt.h> needs the types of <windows.h>.
#include <bcrypt.h>

#include <array>
#include <cstdint>
#include <memory>
#include <new>

#include "support/digest.hpp"

namespace worktree_runtime::support {
namespace {

constexpr std::size_t kSha1Length = 20;

struct AlgorithmCloser {
  void operator()(void* algorithm) const { ::BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct HashDestroyer {
  void operator()(void* hash) const { ::BCryptDestroyHash(hash); }
};

// The system's provider fails only when it cannot set up its state: that is
// an allocation failure.
void require(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) throw std::bad_alloc();
}

std::array<std::uint8_t, kSha1Length> sha1(std::string_view bytes) {
  BCRYPT_ALG_HANDLE opened = nullptr;
  require(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA1_ALGORITHM, nullptr, 0));
  const std::unique_ptr<void, AlgorithmCloser> algorithm(opened);
  BCRYPT_HASH_HANDLE created = nullptr;
  require(::BCryptCreateHash(algorithm.get(), &created, nullptr, 0, nullptr, 0, 0));
  const std::unique_ptr<void, HashDestroyer> hash(created);
  // One call takes at most a ULONG of bytes.
  constexpr std::size_t kLargestPiece = 1u << 30;
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kLargestPiece);
    require(::BCryptHashData(hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                             static_cast<ULONG>(piece.size()), 0));
    bytes.remove_prefix(piece.size());
  }
  std::array<std::uint8_t, kSha1Length> digest{};
  require(::BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0));
  return digest;
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kSha1Length);
  for (const std::uint8_t byte : sha1(bytes)) {
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace worktree_runtime::support
