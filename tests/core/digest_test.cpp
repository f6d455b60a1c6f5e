#include "paths/paths.hpp"
#include "support/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace worktree_runtime {
namespace {

struct DigestCase {
  std::string bytes;
  std::string digest;
};

class Sha1 : public testing::TestWithParam<DigestCase> {};

TEST_P(Sha1, GivesTheStandardDigest) { EXPECT_EQ(support::sha1_hex(GetParam().bytes), GetParam().digest); }

std::string every_byte_value() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) {
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// The FIPS 180-4 examples, one text across many blocks and every byte value.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha1,
    testing::Values(
        DigestCase{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        DigestCase{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        DigestCase{"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
                   "nopqrstu",
                   "a49b2446a02c645bf419f995b67091253a04a259"},
        DigestCase{std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        DigestCase{every_byte_value(), "4916d6bdb7f78e6803698cab32d1586ea457dfc8"}));

class PathFingerprint : public testing::TestWithParam<DigestCase> {};

// Fingerprints name state folders on disk, so each stays what earlier
// releases computed for the same path.
TEST_P(PathFingerprint, IsWhatEarlierReleasesComputed) {
  EXPECT_EQ(paths::path_fingerprint(GetParam().bytes), GetParam().digest);
}

constexpr char kMissingRoot[] = "/nonexistent-7d1c";

INSTANTIATE_TEST_SUITE_P(
    Paths, PathFingerprint,
    testing::Values(DigestCase{"", "da39a3ee5e6b"}, DigestCase{" \n", "da39a3ee5e6b"},
                    DigestCase{kMissingRoot, "94129d676ce1"},
                    DigestCase{std::string(kMissingRoot) + "/worktrees/feature-x", "9e4dd9ec1025"},
                    DigestCase{std::string(kMissingRoot) + "/worktrees/feature-x/", "59d011af48e8"},
                    DigestCase{std::string(kMissingRoot) + "/worktrees/./a/../feature-x", "3c68ff2ceb7e"},
                    DigestCase{std::string(kMissingRoot) + "/work trees/na\xC3\xAFve \xE2\x80\x93 \xC3\xBCn\xC3\xAF"
                                                           "c\xC3\xB6" "d\xC3\xA9",
                               "5320f59e80ee"},
                    DigestCase{std::string(kMissingRoot) + "/\xE6\xBC\xA2\xE5\xAD\x97/\xF0\x9F\x98\x80", "668388e1f2b0"},
                    DigestCase{std::string(kMissingRoot) + "//double//slashes", "ad6d8c3091cb"},
                    DigestCase{std::string(kMissingRoot) + "/" + std::string(300, 'x'), "7eefc26198f9"}));

}  // namespace
}  // namespace worktree_runtime
