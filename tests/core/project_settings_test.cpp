/*
 * Checks where project settings come from: an explicit root wins, then QUORBEL_REPO_ROOT, then the
 * git top level of the current directory, and outside any repository the defaults "quorbel" with
 * main and master. The fixture builds a repository and a non-repository, each with its own
 * pyproject.toml, and clears the variable after each test. Further tests show the identifier is
 * kept per exact root text while the branch policy is read on every call, and that the checked
 * lookup rejects an identifier outside its pattern.
 */
#include "locations/project_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scratch_directory.hpp"

namespace worktree_runtime::locations {
namespace {

namespace fs = std::filesystem;

// A pyproject.toml with an identifier and main branches.
std::string pyproject(const std::string& project_id, const std::string& main_branch) {
  // Builds the TOML text without escaping, so values must hold no quotes; pyproject("acme",
  // "trunk") gives project_id = "acme" and main_branches = ["trunk"].
  return "[tool.velmorin]\nproject_id = \"" + project_id + "\"\n\n[tool.velmorin.github_policy]\nmain_branches = [\"" +
         main_branch + "\"]\n";
}

// repo/ (a repository: "acme", trunk) with repo/sub, other/ (not one:
// "other", develop) and outside/.
class ProjectSettings : public GitScratchDirectory {
 protected:
  void SetUp() override {
    GitScratchDirectory::SetUp();
    ASSERT_NO_FATAL_FAILURE(git({"init", "-q", "repo"}));
    make_directories({"repo/sub", "other", "outside"});
    write_text_file(root_ / "repo" / "pyproject.toml", pyproject("acme", "trunk"));
    write_text_file(root_ / "other" / "pyproject.toml", pyproject("other", "develop"));
  }

  void TearDown() override {
    // The environment belongs to the whole process, so a case that set the variable would
    // otherwise steer every later test.
    unset_environment_variable("QUORBEL_REPO_ROOT");
    GitScratchDirectory::TearDown();
  }
};

// An empty repo_root counts as no root, so the variable or git decides, as the empty-root case
// expects.
struct RootCase {
  const char* name;
  std::optional<std::string> repo_root;  // below the scratch directory, as "{root}/..."
  std::optional<std::string> variable;   // QUORBEL_REPO_ROOT
  std::string current_directory;         // below the scratch directory
  std::string project_id;
  std::vector<std::string> main_branches;
};

// Lets gtest show the case name instead of the struct's raw bytes when a case fails.
void PrintTo(const RootCase& root, std::ostream* out) { *out << root.name; }

class SettingsRoot : public ProjectSettings, public testing::WithParamInterface<RootCase> {};

// The settings are the explicit root's, else those of QUORBEL_REPO_ROOT,
// else those of the current directory's repository, else the defaults.
TEST_P(SettingsRoot, IsTheGivenRootThenTheVariableThenGitsTopLevel) {
  const RootCase& root = GetParam();
  // Set whenever the case gives a value, even an empty one, which the expected results then treat
  // as unset.
  if (root.variable) set_environment_variable("QUORBEL_REPO_ROOT", placed(*root.variable, root_.string()));
  const ScopedCurrentDirectory here(root_ / root.current_directory);
  const std::optional<std::string> repo_root =
      root.repo_root ? std::optional(placed(*root.repo_root, root_.string())) : std::nullopt;
  EXPECT_EQ(resolve_project_id(repo_root), root.project_id);
  EXPECT_EQ(resolve_main_branches(repo_root), root.main_branches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRoot,
    testing::Values(
        RootCase{"the_given_root", "{root}/repo", std::nullopt, "outside", "acme", {"trunk"}},
        RootCase{"the_given_root_before_the_variable", "{root}/repo", "{root}/other", "outside", "acme", {"trunk"}},
        RootCase{"the_variable_without_a_root", std::nullopt, "{root}/other", "repo", "other", {"develop"}},
        RootCase{"the_variable_for_an_empty_root", "", "{root}/other", "repo", "other", {"develop"}},
        RootCase{"gits_top_level_of_the_current_directory", std::nullopt, std::nullopt, "repo/sub", "acme", {"trunk"}},
        RootCase{"an_empty_variable_is_unset", std::nullopt, "", "repo/sub", "acme", {"trunk"}},
        RootCase{"outside_any_repository_the_defaults",
                 std::nullopt,
                 std::nullopt,
                 "outside",
                 "quorbel",
                 {"main", "master"}}),
    [](const testing::TestParamInfo<RootCase>& tested) { return std::string(tested.param.name); });

// The identifier is read once per root text, the policy on every call.
TEST_F(ProjectSettings, TheIdentifierIsKeptPerRootTextAndThePolicyIsReadAfresh) {
  // This call keeps "acme" for this exact root text.
  EXPECT_EQ(resolve_project_id(at("repo")), "acme");
  EXPECT_EQ(resolve_main_branches(at("repo")), std::vector<std::string>{"trunk"});
  write_text_file(root_ / "repo" / "pyproject.toml", pyproject("changed", "next"));
  // The file now says "changed", yet the same text still returns the kept "acme"; the trailing
  // slash makes a different text, so the next call reads the file afresh.
  EXPECT_EQ(resolve_project_id(at("repo")), "acme");
  EXPECT_EQ(resolve_project_id(at("repo") + "/"), "changed");
  // The branches follow the rewrite at once, because the policy is not kept.
  EXPECT_EQ(resolve_main_branches(at("repo")), std::vector<std::string>{"next"});
}

TEST_F(ProjectSettings, TheCheckedIdentifierRefusesOneOutsideThePattern) {
  write_text_file(root_ / "other" / "pyproject.toml", pyproject("Not Valid!", "develop"));
  EXPECT_EQ(resolve_checked_project_id(at("repo")).value(), "acme");
  // A rejected identifier comes back as an error carrying a reason code, not as a value.
  EXPECT_EQ(resolve_checked_project_id(at("other")).error().reason_code, "PROJECT_ID_INVALID");
}

}  // namespace
}  // namespace worktree_runtime::locations
