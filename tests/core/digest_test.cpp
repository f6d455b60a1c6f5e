#include "paths/paths.hpp"
#include "support/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Paths below a root that does not exist, in the platform's own form: each
// normalises to a text fixed by the path alone.
std::vector<DigestCase> fingerprint_cases() {
  std::vector<DigestCase> cases = {{"", "da39a3ee5e6b"}, {" \n", "da39a3ee5e6b"}};
#ifdef _WIN32
  // The drive's root exists: a name directly below it takes the root as the
  // system stores it.
  const std::string root = R"(C:\nonexistent-7d1c)";
  cases.insert(cases.end(),
               {{root, "03c446300943"},
                {R"(c:\nonexistent-7d1c)", "03c446300943"},
                {"C:/nonexistent-7d1c", "03c446300943"},
                {root + R"(\worktrees\feature-x)", "98f66387f62c"},
                {R"(\\?\)" + root + R"(\worktrees\feature-x)", "98f66387f62c"},
                {"C:/nonexistent-7d1c/worktrees/feature-x/", "729d28bc1e41"},
                {R"(\\?\UNC\server-7d1c\share\feature-x)", "7d72c4235755"},
                {root + R"(\work trees\na)" "\xC3\xAF" "ve \xE2\x80\x93 \xC3\xBC" "n\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9",
                 "de6f34386769"},
                {root + "\\\xE6\xBC\xA2\xE5\xAD\x97\\\xF0\x9F\x98\x80", "6aea2fde7e45"},
                {R"(\\?\)" + root + "\\" + std::string(300, 'x'), "38f16d33ebd6"}});
#else
  const std::string root = "/nonexistent-7d1c";
  cases.insert(cases.end(),
               {{root, "94129d676ce1"},
                {root + "/worktrees/feature-x", "9e4dd9ec1025"},
                {root + "/worktrees/feature-x/", "59d011af48e8"},
                {root + "/worktrees/./a/../feature-x", "3c68ff2ceb7e"},
                {root + "/work trees/na\xC3\xAFve \xE2\x80\x93 \xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9",
                 "5320f59e80ee"},
                {root + "/\xE6\xBC\xA2\xE5\xAD\x97/\xF0\x9F\x98\x80", "668388e1f2b0"},
                {root + "//double//slashes", "ad6d8c3091cb"},
                {root + "/" + std::string(300, 'x'), "7eefc26198f9"}});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, PathFingerprint, testing::ValuesIn(fingerprint_cases()));

}  // namespace
}  // namespace worktree_runtime
