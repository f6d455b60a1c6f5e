#include "paths/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "scratch_directory.hpp"
#include "support/digest.hpp"

namespace worktree_runtime::locations {
namespace {

namespace fs = std::filesystem;

// A fresh directory tree per test: root/existing/child, and root/link ->
// existing for the cases that follow a link (where the system makes none,
// those alone are skipped).
class NormalizePath : public ScratchDirectory {
 protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    fs::create_directories(root_ / "existing" / "child");
  }

  void make_link() { make_directory_symlink(root_ / "existing", root_ / "link"); }
};

TEST_F(NormalizePath, BlankInputGivesEmptyText) {
  EXPECT_EQ(paths::normalize_path(""), "");
  EXPECT_EQ(paths::normalize_path(" \t\n"), "");
  EXPECT_EQ(paths::normalize_path("\xE3\x80\x80"), "");
}

TEST_F(NormalizePath, ExistingPathsBecomeCanonical) {
  const std::string canonical = at("existing/child");
  EXPECT_EQ(paths::normalize_path(canonical), canonical);
  EXPECT_EQ(paths::normalize_path(canonical + "/"), canonical);
  EXPECT_EQ(paths::normalize_path(canonical + "//."), canonical);
  EXPECT_EQ(paths::normalize_path(at("existing/../existing/./child")), canonical);
#ifdef _WIN32
  // Forward separators, the extended-length form, and the root of the
  // current drive, which keeps its separator.
  EXPECT_EQ(paths::normalize_path((root_ / "existing/child").generic_string()), canonical);
  EXPECT_EQ(paths::normalize_path(R"(\\?\)" + canonical), canonical);
  EXPECT_EQ(paths::normalize_path("/"), fs::current_path().root_name().string() + R"(\)");
#else
  EXPECT_EQ(paths::normalize_path("/"), "/");
#endif
}

TEST_F(NormalizePath, ALinkOnTheWayIsFollowed) {
  make_link();
  if (IsSkipped()) return;
  EXPECT_EQ(paths::normalize_path(at("link/child")), at("existing/child"));
  EXPECT_EQ(paths::normalize_path(at("link/missing")), at("existing/missing"));
  EXPECT_EQ(paths::normalize_path(at("link/missing/")), at("existing/missing"));
  EXPECT_EQ(paths::normalize_path(at("link/./Missing Name")), at("existing/Missing Name"));
  const std::string deeper = at("link/missing/deeper/");
  EXPECT_EQ(paths::normalize_path(deeper), deeper);
  const ScopedCurrentDirectory inside(root_);
  EXPECT_EQ(paths::normalize_path("link/child/"), at("existing/child"));
}

TEST_F(NormalizePath, MissingLastComponentJoinsCanonicalParent) {
  EXPECT_EQ(paths::normalize_path(at("existing/missing")), at("existing/missing"));
  EXPECT_EQ(paths::normalize_path(at("existing/missing/")), at("existing/missing"));
  EXPECT_EQ(paths::normalize_path(at("existing/./missing/.")), at("existing/missing"));
  EXPECT_EQ(paths::normalize_path(at("existing/child/../Missing Name")), at("existing/Missing Name"));
}

// Where the file system ignores letter case, an existing name comes back as
// it is stored; a missing final name keeps the letters it is written with.
TEST_F(NormalizePath, ExistingNamesTakeTheLetterCaseTheFileSystemStores) {
  fs::create_directory(root_ / "Stored Case");
#ifdef _WIN32
  EXPECT_EQ(paths::normalize_path(at("stored case")), at("Stored Case"));
  EXPECT_EQ(paths::normalize_path((root_ / "STORED CASE/Missing").generic_string()), at("Stored Case/Missing"));
#else
  EXPECT_EQ(paths::normalize_path(at("stored case")), at("stored case"));
  EXPECT_EQ(paths::normalize_path(at("STORED CASE/Missing")), at("STORED CASE/Missing"));
#endif
}

TEST_F(NormalizePath, DeeperMissingPathsStayUnchanged) {
  const std::string deeper = at("existing/missing/deeper/");
  EXPECT_EQ(paths::normalize_path(deeper), deeper);
  const std::string forward = (root_ / "existing/missing/deeper/").generic_string();
  EXPECT_EQ(paths::normalize_path(forward), forward);
#ifdef _WIN32
  // Windows takes ".." away before it looks at the file system.
  EXPECT_EQ(paths::normalize_path(at("existing/missing/..")), at("existing"));
#else
  EXPECT_EQ(paths::normalize_path(at("existing/missing/..")), at("existing/missing/.."));
#endif
  EXPECT_EQ(paths::normalize_path("no-such-relative-name"), "no-such-relative-name");
  EXPECT_EQ(paths::normalize_path(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST_F(NormalizePath, RelativePathsResolveAgainstCurrentDirectory) {
  const ScopedCurrentDirectory inside(root_);
  EXPECT_EQ(paths::normalize_path("existing/child/"), at("existing/child"));
  EXPECT_EQ(paths::normalize_path("./missing"), at("missing"));
  EXPECT_EQ(paths::normalize_path("missing/deeper"), "missing/deeper");
}

class StripExtendedPrefix : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(StripExtendedPrefix, KeepsThePrefixOnlyWhereALongPathNeedsIt) {
  const auto& [input, expected] = GetParam();
  EXPECT_EQ(paths::strip_extended_prefix(input), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripExtendedPrefix,
    testing::Values(std::tuple{R"(\\?\C:\work)", R"(C:\work)"},
                    std::tuple{R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
                    std::tuple{R"(\\?\UNC\server\)" + std::string(300, 'x'), R"(\\server\)" + std::string(300, 'x')},
                    std::tuple{R"(\\?\)" + std::string(259, 'x'), std::string(259, 'x')},
                    std::tuple{R"(\\?\)" + std::string(260, 'x'), R"(\\?\)" + std::string(260, 'x')},
                    std::tuple{R"(\\.\C:\work)", R"(\\.\C:\work)"}, std::tuple{"/plain", "/plain"}));

using paths::PathStyle;
constexpr PathStyle kPosix = PathStyle::posix;
constexpr PathStyle kWindows = PathStyle::windows;

const char* style_name(PathStyle style) { return style == kPosix ? "posix" : "windows"; }

struct SplitCase {
  PathStyle style;
  std::string path;
  std::optional<std::pair<std::string, std::string>> split;  // parent and final name; none without a final name
};

void PrintTo(const SplitCase& tested, std::ostream* out) { *out << style_name(tested.style) << ' ' << tested.path; }

class SplitFinalName : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitFinalName, GivesTheParentKeepingARootWhole) {
  const auto split = paths::split_final_name(GetParam().path, GetParam().style);
  ASSERT_EQ(split.has_value(), GetParam().split.has_value());
  if (split) {
    EXPECT_EQ(std::pair(std::string(split->parent), std::string(split->name)), *GetParam().split);
  }
}

using Split = std::pair<std::string, std::string>;

INSTANTIATE_TEST_SUITE_P(
    Paths, SplitFinalName,
    testing::Values(SplitCase{kPosix, "/a/b", Split{"/a", "b"}}, SplitCase{kPosix, "/a//b//./", Split{"/a", "b"}},
                    SplitCase{kPosix, "/a", Split{"/", "a"}}, SplitCase{kPosix, "//a", Split{"/", "a"}},
                    SplitCase{kPosix, "a", Split{"", "a"}}, SplitCase{kPosix, "./a", Split{".", "a"}},
                    SplitCase{kPosix, "a\\b", Split{"", "a\\b"}}, SplitCase{kPosix, "/", std::nullopt},
                    SplitCase{kPosix, "/a/..", std::nullopt}, SplitCase{kPosix, ".", std::nullopt},
                    SplitCase{kPosix, "", std::nullopt},
                    SplitCase{kWindows, R"(C:\a\b)", Split{R"(C:\a)", "b"}},
                    SplitCase{kWindows, R"(C:\a)", Split{R"(C:\)", "a"}},
                    SplitCase{kWindows, "C:/a/b/", Split{"C:/a", "b"}},
                    SplitCase{kWindows, R"(c:\work\.\)", Split{R"(c:\)", "work"}},
                    SplitCase{kWindows, "C:a", Split{"C:", "a"}},
                    SplitCase{kWindows, R"(\a)", Split{R"(\)", "a"}},
                    SplitCase{kWindows, R"(a\b)", Split{"a", "b"}},
                    SplitCase{kWindows, R"(\\server\share\a)", Split{R"(\\server\share\)", "a"}},
                    SplitCase{kWindows, "//server/share/a/b", Split{"//server/share/a", "b"}},
                    SplitCase{kWindows, R"(\\?\C:\a)", Split{R"(\\?\C:\)", "a"}},
                    SplitCase{kWindows, R"(\\?\UNC\server\share\a)", Split{R"(\\?\UNC\server\share\)", "a"}},
                    SplitCase{kWindows, R"(C:\)", std::nullopt}, SplitCase{kWindows, "C:", std::nullopt},
                    SplitCase{kWindows, R"(\\server\share)", std::nullopt},
                    SplitCase{kWindows, R"(\\server\share\)", std::nullopt},
                    SplitCase{kWindows, R"(\\?\C:\)", std::nullopt},
                    SplitCase{kWindows, R"(\\?\UNC\server\share)", std::nullopt},
                    SplitCase{kWindows, R"(C:\a\..)", std::nullopt}));

struct JoinCase {
  PathStyle style;
  std::string base;
  std::string name;
  std::string joined;
};

void PrintTo(const JoinCase& tested, std::ostream* out) {
  *out << style_name(tested.style) << ' ' << tested.base << " + " << tested.name;
}

class JoinPath : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinPath, PutsOneSeparatorBetweenUnlessTheNameStandsAlone) {
  EXPECT_EQ(paths::join_path(GetParam().base, GetParam().name, GetParam().style), GetParam().joined);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, JoinPath,
    testing::Values(JoinCase{kPosix, "/a", "b", "/a/b"}, JoinCase{kPosix, "/a/", "b/c", "/a/b/c"},
                    JoinCase{kPosix, "/", "b", "/b"}, JoinCase{kPosix, "/a", "/b", "/b"},
                    JoinCase{kPosix, "/a", "", "/a/"}, JoinCase{kPosix, "", "b", "b"},
                    JoinCase{kPosix, "/a", "../b", "/a/../b"}, JoinCase{kPosix, "/a", "C:\\b", "/a/C:\\b"},
                    JoinCase{kWindows, R"(C:\a)", "b", R"(C:\a\b)"}, JoinCase{kWindows, "C:/a/", "b", "C:/a/b"},
                    JoinCase{kWindows, R"(C:\)", "b", R"(C:\b)"}, JoinCase{kWindows, "C:", "b", "C:b"},
                    JoinCase{kWindows, R"(C:\a)", "", R"(C:\a\)"}, JoinCase{kWindows, "", "b", "b"},
                    JoinCase{kWindows, R"(C:\a)", R"(D:\b)", R"(D:\b)"},
                    JoinCase{kWindows, R"(C:\a)", "D:b", "D:b"},
                    JoinCase{kWindows, R"(C:\a)", R"(\\server\share\b)", R"(\\server\share\b)"},
                    JoinCase{kWindows, R"(C:\a)", R"(\\?\C:\b)", R"(\\?\C:\b)"},
                    JoinCase{kWindows, R"(C:\a)", R"(\b)", R"(C:\b)"},
                    JoinCase{kWindows, R"(\\server\share\a)", "/b", R"(\\server\share/b)"},
                    JoinCase{kWindows, R"(\\server\share)", "b", R"(\\server\share\b)"},
                    JoinCase{kWindows, R"(C:\a)", R"(b/..\c)", R"(C:\a\b/..\c)"}));

TEST(JoinPath, JoinsEachComponentInTurn) {
  const std::array<std::string_view, 3> names = {"state", "velmorin", "x"};
  EXPECT_EQ(paths::join_path("/r/", names, kPosix), "/r/state/velmorin/x");
  EXPECT_EQ(paths::join_path(R"(C:\r)", names, kWindows), R"(C:\r\state\velmorin\x)");
}

struct ComponentCase {
  std::string name;
  bool posix;
  bool windows;
};

void PrintTo(const ComponentCase& tested, std::ostream* out) { *out << testing::PrintToString(tested.name); }

class IsPathComponent : public testing::TestWithParam<ComponentCase> {};

TEST_P(IsPathComponent, IsOneOrdinaryNameInEachStyle) {
  EXPECT_EQ(paths::is_path_component(GetParam().name, kPosix), GetParam().posix);
  EXPECT_EQ(paths::is_path_component(GetParam().name, kWindows), GetParam().windows);
}

INSTANTIATE_TEST_SUITE_P(Names, IsPathComponent,
                         testing::Values(ComponentCase{"name", true, true}, ComponentCase{".hidden", true, true},
                                         ComponentCase{"", false, false}, ComponentCase{".", false, false},
                                         ComponentCase{"..", false, false}, ComponentCase{"a/b", false, false},
                                         ComponentCase{"a\\b", true, false}, ComponentCase{"C:", true, false},
                                         ComponentCase{"a:b", true, false},
                                         ComponentCase{std::string("a\0b", 3), false, false}));

TEST(PathFingerprint, IsTheSha1PrefixOfTheNormalisedPath) {
  EXPECT_EQ(paths::path_fingerprint(""), "da39a3ee5e6b");  // SHA-1 of no bytes
  EXPECT_EQ(paths::path_fingerprint("  "), "da39a3ee5e6b");
#ifdef _WIN32
  // "/" is the root of the current drive, whose letter depends on where the
  // test runs.
  const std::string drive_root = fs::current_path().root_name().string() + R"(\)";
  EXPECT_EQ(paths::path_fingerprint("/"), support::sha1_hex(drive_root).substr(0, 12));
  EXPECT_EQ(paths::path_fingerprint(R"(\)"), paths::path_fingerprint("/"));
#else
  EXPECT_EQ(paths::path_fingerprint("/"), "42099b4af021");
  EXPECT_EQ(paths::path_fingerprint("//"), paths::path_fingerprint("/"));
#endif
}

}  // namespace
}  // namespace worktree_runtime::locations
