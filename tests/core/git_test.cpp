#include "git/git.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "scratch_directory.hpp"

namespace worktree_runtime::git {
namespace {

namespace fs = std::filesystem;

// Real repositories in a fresh directory that git does not look above.
class GitRepositories : public GitScratchDirectory {};

TEST_F(GitRepositories, MainWorktreeRootIsFoundFromEveryWorktree) {
  ASSERT_NO_FATAL_FAILURE(make_repository_with_linked_worktree());
  make_directories({"main/sub"});
  EXPECT_EQ(resolve_main_worktree_root(at("main")), at("main"));
  EXPECT_EQ(resolve_main_worktree_root(at("main/sub")), at("main"));
  EXPECT_EQ(resolve_main_worktree_root(at("linked")), at("main"));
}

TEST_F(GitRepositories, MainWorktreeRootIsFoundThroughALink) {
  ASSERT_NO_FATAL_FAILURE(make_repository_with_linked_worktree());
  make_directory_symlink(root_ / "main", root_ / "alias");
  if (IsSkipped()) return;
  EXPECT_EQ(resolve_main_worktree_root(at("alias")), at("main"));
}

TEST_F(GitRepositories, MainWorktreeRootFallsBackToItsArgument) {
  ASSERT_NO_FATAL_FAILURE(git({"init", "-q", "--bare", "bare.git"}));
  make_directories({"plain", "store"});
  ASSERT_NO_FATAL_FAILURE(git({"init", "-q", "--separate-git-dir=store/gitdir", "separate"}));
  EXPECT_EQ(resolve_main_worktree_root(at("bare.git")), at("bare.git"));
  EXPECT_EQ(resolve_main_worktree_root(at("plain/")), at("plain/"));
  EXPECT_EQ(resolve_main_worktree_root(at("separate")), at("separate"));
  EXPECT_EQ(resolve_main_worktree_root(at("missing")), at("missing"));
}

struct CommonDirCase {
  paths::PathStyle style;
  std::string common_dir;
  std::optional<std::string> worktree_root;
};

void PrintTo(const CommonDirCase& tested, std::ostream* out) { *out << tested.common_dir; }

class WorktreeRootOfCommonDir : public testing::TestWithParam<CommonDirCase> {};

// Only a common directory whose final name is exactly ".git" names a main
// worktree: the folder that holds it, a root kept whole.
TEST_P(WorktreeRootOfCommonDir, IsTheFolderHoldingADotGitDirectory) {
  EXPECT_EQ(worktree_root_of_common_dir(GetParam().common_dir, GetParam().style), GetParam().worktree_root);
}

constexpr paths::PathStyle kPosix = paths::PathStyle::posix;
constexpr paths::PathStyle kWindows = paths::PathStyle::windows;

INSTANTIATE_TEST_SUITE_P(
    CommonDirs, WorktreeRootOfCommonDir,
    testing::Values(CommonDirCase{kPosix, "/r/main/.git", "/r/main"}, CommonDirCase{kPosix, "/.git", "/"},
                    CommonDirCase{kPosix, "/r/main/.git/", "/r/main"}, CommonDirCase{kPosix, "/r/bare.git", {}},
                    CommonDirCase{kPosix, "/r/.GIT", {}}, CommonDirCase{kPosix, ".git", {}},
                    CommonDirCase{kPosix, "", {}}, CommonDirCase{kPosix, R"(C:\r\.git)", {}},
                    CommonDirCase{kWindows, R"(C:\r\main\.git)", R"(C:\r\main)"},
                    CommonDirCase{kWindows, R"(C:\.git)", R"(C:\)"},
                    CommonDirCase{kWindows, "C:/r/main/.git", "C:/r/main"},
                    CommonDirCase{kWindows, R"(\\server\share\main\.git)", R"(\\server\share\main)"},
                    CommonDirCase{kWindows, R"(\\?\C:\r\.git)", R"(\\?\C:\r)"},
                    CommonDirCase{kWindows, R"(C:\r\bare.git)", {}}, CommonDirCase{kWindows, R"(C:\r\.Git)", {}}));

TEST_F(GitRepositories, RepoRootPrefersTheExplicitRootThenTheVariable) {
  ASSERT_NO_FATAL_FAILURE(make_repository_with_linked_worktree());
  const ScopedCurrentDirectory inside(root_ / "linked");
  // git's top level as git prints it (on Windows with forward slashes).
  const std::string top_level = (root_ / "linked").generic_string();
  EXPECT_EQ(resolve_repo_root("relative/missing"), "relative/missing");
  EXPECT_EQ(resolve_repo_root(std::nullopt), top_level);
  set_environment_variable("QUORBEL_REPO_ROOT", "");
  EXPECT_EQ(resolve_repo_root(""), top_level);
  set_environment_variable("QUORBEL_REPO_ROOT", "not/normalised/");
  EXPECT_EQ(resolve_repo_root(std::nullopt), "not/normalised/");
  set_environment_variable("QUORBEL_REPO_ROOT", "bad\xFF");
  EXPECT_EQ(resolve_repo_root(std::nullopt), top_level);
  unset_environment_variable("QUORBEL_REPO_ROOT");
}

TEST_F(GitRepositories, RunGitTrimsOutputAndHidesFailures) {
  ASSERT_NO_FATAL_FAILURE(make_repository_with_linked_worktree());
  EXPECT_EQ(run_git(at("linked"), {"branch", "--show-current"}), "feature");
  EXPECT_EQ(run_git(at("linked"), {"rev-parse", "--verify", "no-such-ref"}), "");
  EXPECT_EQ(run_git(at("missing"), {"status"}), "");
}

}  // namespace
}  // namespace worktree_runtime::git
