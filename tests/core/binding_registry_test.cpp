/*
 * Tests the worktree binding registry: registering a session's binding, recovering one from
 * session metadata, reading that metadata, and choosing the binding that validate_current_binding
 * checks. The Registry fixture builds a git repository with main/ on branch main and a linked
 * worktree linked/ on branch feature. set_up_case adds what a case needs beyond that. derived
 * builds the binding registration is expected to produce, and record_of turns a binding into a
 * whole JSON record so comparisons cover every field. Each parameterised test prepares files,
 * calls one entry point, and checks both the returned binding and the store file below main/. That
 * file is shared by both worktrees whichever root a call is given.
 */
#include "bindings/binding_registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scratch_directory.hpp"

namespace worktree_runtime::bindings {
namespace {

namespace fs = std::filesystem;

// The store lives below the main worktree. Tests that register or load through linked/ still read
// this one file, which shows that the worktrees of a repository share a single store.
const char* const kStoreOfMain = "main/.quorbel/state/worktree-runtime/bindings.json";

// The key is appended verbatim, so missing_field("branch") gives "missing required worktree
// binding field: branch", the message a blank branch is refused with.
std::string missing_field(const char* key) { return std::string("missing required worktree binding field: ") + key; }

// What a case makes before it runs: plain/ outside any repository, linked/
// on a detached HEAD, or linked's sessions folder a link to elsewhere/ (with
// elsewhere/s1 in it).
enum class CaseSetup { none, plain_directory, linked_detached, sessions_folder_linked_elsewhere };

// main/ on branch main and linked/ on branch feature, in a scratch directory
// that git looks no higher than.
class Registry : public GitScratchDirectory {
 protected:
  // The base SetUp runs first so the scratch root exists before git is run in it.
  void SetUp() override {
    GitScratchDirectory::SetUp();
    // Wrapping the helper stops the test at its first fatal failure, so no case runs against a
    // half-made repository.
    ASSERT_NO_FATAL_FAILURE(make_repository_with_linked_worktree());
  }

  // Makes what a case needs beyond the two worktrees.
  void set_up_case(CaseSetup setup) {
    // Every enumerator returns, so the function always leaves through one of the cases below;
    // callers check IsSkipped afterwards in case a helper skipped the test.
    switch (setup) {
      case CaseSetup::none:
        return;
      case CaseSetup::plain_directory:
        // Returning a void call is allowed, which lets each case end in a single statement.
        return make_directories({"plain"});
      case CaseSetup::linked_detached:
        // Detaching leaves linked/ at its commit with no branch checked out; with that setup the
        // Registration cases accept any branch name.
        return git({"-C", "linked", "checkout", "-q", "--detach"});
      case CaseSetup::sessions_folder_linked_elsewhere:
        make_directories({"elsewhere/s1", "linked/.quorbel/state/velmorin"});
        return make_directory_symlink(root_ / "elsewhere", root_ / "linked/.quorbel/state/velmorin/sessions");
    }
  }

  // The scratch directory's path as it is written within a JSON string.
  std::string json_root() const {
    // Dumping a string as JSON yields it quoted and escaped; dropping the first and last character
    // keeps the escaped body, so a root containing a backslash or quote can be put into the {root}
    // placeholder of metadata texts and stay valid JSON.
    const std::string quoted = nlohmann::json(root_.string()).dump();
    return quoted.substr(1, quoted.size() - 2);
  }

  // The binding that registration derives for a session in a worktree below
  // the scratch directory.
  WorktreeBinding derived(std::string_view session_id, const std::string& worktree, std::string_view branch,
                          std::string_view commit_ish) const {
    // For either worktree the git common dir is main/.git and the main worktree is main/, because
    // linked/ is a worktree of main/; only the worktree and its state area below
    // .quorbel/state/velmorin differ.
    return build_binding(session_id, at(worktree), branch, at(worktree + "/.quorbel/state/velmorin"), at("main/.git"),
                         at("main"), commit_ish, std::nullopt);
  }
};

// A binding's whole record, for comparison.
nlohmann::json record_of(const WorktreeBinding& binding) {
  // schema_version is set from the struct field, so two bindings that differ only in their version
  // also compare unequal.
  nlohmann::json record = binding_to_json(binding);
  record["schema_version"] = binding.schema_version;
  return record;
}

// One registration attempt, with the outcome expected for it.
struct RegistrationCase {
  const char* name;
  CaseSetup setup;
  std::string session_id;
  std::string worktree;  // below the scratch directory
  std::string branch;
  // nullopt lets registration derive the state path below the worktree; a value, even a blank one,
  // is passed through and checked.
  std::optional<std::string> state_path;
  // When set, it must equal the error message exactly and the store must stay byte for byte as it
  // was.
  std::string error;  // empty when the binding is registered
};

// Makes gtest print the case name in failure messages instead of dumping the struct's bytes.
void PrintTo(const RegistrationCase& registration, std::ostream* out) { *out << registration.name; }

class Registration : public Registry, public testing::WithParamInterface<RegistrationCase> {};

// The expected messages start with a reason code followed by the text.
const std::string kCommonDirMissing = "WORKTREE_GIT_COMMON_DIR_MISSING: worktree git common dir is required";
const std::string kBranchMismatch = "WORKTREE_BRANCH_MISMATCH: git branch does not match worktree binding";

// git's common directory first, then whether the store could read the
// binding back, then the binding against the worktree; a refused binding
// leaves the store as it was.
TEST_P(Registration, ChecksGitThenTheRecordThenTheWorktree) {
  const RegistrationCase& registration = GetParam();
  ASSERT_NO_FATAL_FAILURE(set_up_case(registration.setup));
  if (IsSkipped()) return;
  // s0 is registered first so the store already exists. A refusal can then be checked against its
  // exact bytes, and the final count of 2 covers s0 and the new session.
  ASSERT_TRUE(register_binding("s0", at("main"), "main", at("main"), std::nullopt, "").ok());
  // Captured before the attempt; the byte comparison on a refusal shows that a refused binding
  // causes no rewrite at all, not even an identical one.
  const std::string before = file_text(at(kStoreOfMain));
  // The root is given as linked/ while the later load goes through main/, so a success also proves
  // that both roots reach the same store; every attempt uses commit_ish "ref".
  const support::Result<WorktreeBinding> registered =
      register_binding(registration.session_id, at(registration.worktree), registration.branch, at("linked"),
                       registration.state_path, "ref");
  if (!registration.error.empty()) {
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().message, registration.error);
    EXPECT_EQ(file_text(at(kStoreOfMain)), before);
    return;
  }
  // The streamed message is evaluated only when the assertion fails, so error() is read only on a
  // failed result.
  ASSERT_TRUE(registered.ok()) << registered.error().message;
  WorktreeBinding expected = derived(registration.session_id, registration.worktree, registration.branch, "ref");
  // A given state path replaces the derived one as is; the case uses "/nonexistent-root/state",
  // which shows the path need not exist.
  if (registration.state_path) expected.state_path = *registration.state_path;
  EXPECT_EQ(record_of(registered.value()), record_of(expected));
  // The binding must also be read back from the store unchanged, not only returned.
  const std::optional<WorktreeBinding> loaded = load_binding(registration.session_id, at("main"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(record_of(*loaded), record_of(expected));
  EXPECT_EQ(list_bindings(at("linked")).size(), 2u);
}

// The order of the checks shows in the cases. The first case has every field blank and a missing
// worktree, yet fails on the common dir, so git is checked first. The blank-field cases ask for
// branch main on linked/, which is on feature, yet fail on the field, so field checks come before
// the branch check. " \t" counts as blank. A detached head accepts "whatever". Each case is named
// by its own name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, Registration,
    testing::Values(
        RegistrationCase{"a_missing_worktree_before_any_field", CaseSetup::none, "", "missing", "", "",
                         kCommonDirMissing},
        RegistrationCase{"a_worktree_outside_any_repository", CaseSetup::plain_directory, "s1", "plain", "feature",
                         std::nullopt, kCommonDirMissing},
        RegistrationCase{"a_blank_session_before_the_branch_check", CaseSetup::none, " \t", "linked", "main",
                         std::nullopt, missing_field("session_id")},
        RegistrationCase{"a_blank_branch_before_the_branch_check", CaseSetup::none, "s1", "linked", "", std::nullopt,
                         missing_field("branch")},
        RegistrationCase{"a_blank_state_path_before_the_branch_check", CaseSetup::none, "s1", "linked", "main", " ",
                         missing_field("state_path")},
        RegistrationCase{"another_branch", CaseSetup::none, "s1", "linked", "main", std::nullopt, kBranchMismatch},
        RegistrationCase{"a_detached_head_takes_any_branch", CaseSetup::linked_detached, "s1", "linked", "whatever",
                         std::nullopt, ""},
        RegistrationCase{"a_linked_worktree_on_its_branch", CaseSetup::none, "s1", "linked", "feature", std::nullopt,
                         ""},
        RegistrationCase{"the_main_worktree_on_its_branch", CaseSetup::none, "s1", "main", "main", std::nullopt, ""},
        RegistrationCase{"a_given_state_path", CaseSetup::none, "s1", "linked", "feature", "/nonexistent-root/state",
                         ""}),
    [](const testing::TestParamInfo<RegistrationCase>& tested) { return std::string(tested.param.name); });

// Three registrations through different roots all land in one store, and the second one for s1
// replaces its first entry.
TEST_F(Registry, RegisteringASessionAgainKeepsOneEntryAtTheEnd) {
  ASSERT_TRUE(register_binding("s1", at("linked"), "feature", at("main"), std::nullopt, "first").ok());
  ASSERT_TRUE(register_binding("s2", at("main"), "main", at("main"), std::nullopt, "").ok());
  ASSERT_TRUE(register_binding("s1", at("linked"), "feature", at("linked"), std::nullopt, "second").ok());
  std::vector<std::pair<std::string, std::string>> stored;
  for (const WorktreeBinding& binding : list_bindings(at("linked"))) {
    stored.emplace_back(binding.session_id, binding.commit_ish);
  }
  // s1 was registered before s2, yet now comes after it, holding "second": re-registering removes
  // the old entry and appends the new one at the end.
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{{"s2", ""}, {"s1", "second"}}));
  // remove_binding returns the removed binding, so its commit_ish shows that the later
  // registration is the one that was kept.
  EXPECT_EQ(remove_binding("s1", at("linked"))->commit_ish, "second");
  // The load goes through main/ although the removal went through linked/, so the entry is gone
  // from the shared store.
  EXPECT_FALSE(load_binding("s1", at("main")).has_value());
}

const char* const kSessionMetadata = ".quorbel/state/velmorin/sessions/s1/metadata.json";

// For example, metadata_text("linked", "feature", "x") gives {"worktree_path": "{root}/linked",
// "branch": "feature", "source_ref": "x"}. {root} is filled later with the escaped scratch root.
std::string metadata_text(const char* worktree, const char* branch, const char* source_ref) {
  return std::string(R"({"worktree_path": "{root}/)") + worktree + R"(", "branch": ")" + branch +
         R"(", "source_ref": ")" + source_ref + R"("})";
}

// One recovery attempt: the metadata files present, the session and root asked for, and the
// metadata that should win.
struct RecoveryCase {
  const char* name;
  CaseSetup setup;
  // Files below the scratch directory and their texts.
  std::vector<std::pair<std::string, std::string>> files;
  std::string session_id;
  std::string root;  // below the scratch directory
  // The source_ref of the metadata that the binding was recovered from.
  std::optional<std::string> recovered_from;
};

void PrintTo(const RecoveryCase& recovery, std::ostream* out) { *out << recovery.name; }

class Recovery : public Registry, public testing::WithParamInterface<RecoveryCase> {};

// The session's metadata below the given root first, then below its main
// worktree; what is recovered is registered, what is not leaves no store.
TEST_P(Recovery, LooksBelowTheRootThenBelowTheMainWorktree) {
  const RecoveryCase& recovery = GetParam();
  ASSERT_NO_FATAL_FAILURE(set_up_case(recovery.setup));
  if (IsSkipped()) return;
  // The root is created because some cases, such as linked/sub, name a folder the fixture does not
  // make.
  fs::create_directories(at(recovery.root));
  // Each text gets the scratch root put in place of {root} before it is written, so worktree_path
  // names a real worktree.
  for (const auto& [path, text] : recovery.files) write_text_file(at(path), placed(text, json_root()));
  const std::optional<WorktreeBinding> recovered = recover_binding(recovery.session_id, at(recovery.root));
  if (!recovery.recovered_from) {
    // The streamed commit_ish is evaluated only when the expectation fails, that is only when a
    // binding was returned.
    EXPECT_FALSE(recovered.has_value()) << recovered->commit_ish;
    // A failed recovery creates no store at all, not even an empty one.
    EXPECT_FALSE(fs::exists(at(kStoreOfMain)));
    return;
  }
  ASSERT_TRUE(recovered.has_value());
  // The recovered binding is the one registration derives for s1 on linked/ and feature, with the
  // metadata's source_ref as its commit_ish.
  EXPECT_EQ(record_of(*recovered),
            record_of(derived(recovery.session_id, "linked", "feature", *recovery.recovered_from)));
  // Recovery also registers what it recovered, so the store holds the same record.
  const std::optional<WorktreeBinding> stored = load_binding(recovery.session_id, at("main"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(record_of(*stored), record_of(*recovered));
}

// The two texts differ only in their source_ref, so the commit_ish of the result shows which file
// was read.
const std::string kAtLinked = metadata_text("linked", "feature", "at-linked");
const std::string kAtMain = metadata_text("linked", "feature", "at-main");

// The root's metadata is tried first, and then main/'s. Metadata whose branch ("wrong")
// registration refuses, or whose text is not JSON, is passed over. linked/ is not searched from
// main/, and a root below a worktree's top is not used. A blank branch is refused even on a
// detached head. A worktree outside any repository is refused, as is a sessions folder reached
// through a link. A session id that is not one path component finds nothing, even with a file
// placed where that path would point.
INSTANTIATE_TEST_SUITE_P(
    Cases, Recovery,
    testing::Values(
        RecoveryCase{"below_the_given_root",
                     CaseSetup::none,
                     {{std::string("linked/") + kSessionMetadata, kAtLinked}},
                     "s1",
                     "linked",
                     "at-linked"},
        RecoveryCase{"below_the_main_worktree_next",
                     CaseSetup::none,
                     {{std::string("main/") + kSessionMetadata, kAtMain}},
                     "s1",
                     "linked",
                     "at-main"},
        RecoveryCase{"the_given_root_first",
                     CaseSetup::none,
                     {{std::string("linked/") + kSessionMetadata, kAtLinked},
                      {std::string("main/") + kSessionMetadata, kAtMain}},
                     "s1",
                     "linked",
                     "at-linked"},
        RecoveryCase{"past_metadata_that_registration_refuses",
                     CaseSetup::none,
                     {{std::string("linked/") + kSessionMetadata, metadata_text("linked", "wrong", "at-linked")},
                      {std::string("main/") + kSessionMetadata, kAtMain}},
                     "s1",
                     "linked",
                     "at-main"},
        RecoveryCase{"past_metadata_that_is_not_json",
                     CaseSetup::none,
                     {{std::string("linked/") + kSessionMetadata, "{not json"},
                      {std::string("main/") + kSessionMetadata, kAtMain}},
                     "s1",
                     "linked",
                     "at-main"},
        RecoveryCase{"not_below_linked_worktrees_of_the_main_one",
                     CaseSetup::none,
                     {{std::string("linked/") + kSessionMetadata, kAtLinked}},
                     "s1",
                     "main",
                     std::nullopt},
        RecoveryCase{"not_below_the_top_of_the_roots_worktree",
                     CaseSetup::none,
                     {{std::string("linked/") + kSessionMetadata, kAtLinked}},
                     "s1",
                     "linked/sub",
                     std::nullopt},
        RecoveryCase{"not_for_a_blank_branch",
                     CaseSetup::linked_detached,
                     {{std::string("linked/") + kSessionMetadata, metadata_text("linked", "", "at-linked")}},
                     "s1",
                     "linked",
                     std::nullopt},
        RecoveryCase{"not_for_a_worktree_outside_any_repository",
                     CaseSetup::plain_directory,
                     {{std::string("linked/") + kSessionMetadata, metadata_text("plain", "feature", "at-linked")}},
                     "s1",
                     "linked",
                     std::nullopt},
        RecoveryCase{"not_through_a_link_at_the_sessions_folder",
                     CaseSetup::sessions_folder_linked_elsewhere,
                     {{"elsewhere/s1/metadata.json", kAtLinked}},
                     "s1",
                     "linked",
                     std::nullopt},
        // A session identifier that is not one path component forms no path.
        RecoveryCase{"not_for_an_empty_session",
                     CaseSetup::none,
                     {{"linked/.quorbel/state/velmorin/sessions/metadata.json", kAtLinked}},
                     "",
                     "linked",
                     std::nullopt},
        RecoveryCase{"not_for_a_session_of_two_dots",
                     CaseSetup::none,
                     {{"linked/.quorbel/state/velmorin/metadata.json", kAtLinked}},
                     "..",
                     "linked",
                     std::nullopt},
        RecoveryCase{"not_for_a_session_of_two_components",
                     CaseSetup::none,
                     {{"linked/.quorbel/state/velmorin/sessions/a/b/metadata.json", kAtLinked}},
                     "a/b",
                     "linked",
                     std::nullopt}),
    [](const testing::TestParamInfo<RecoveryCase>& tested) { return std::string(tested.param.name); });

// One metadata text and what read_session_metadata should take from it.
struct MetadataCase {
  const char* name;
  std::string text;
  // worktree_path, branch, source_ref; absent when the text names no worktree.
  std::optional<std::array<std::string, 3>> read;
};

void PrintTo(const MetadataCase& metadata, std::ostream* out) { *out << metadata.name; }

class SessionMetadataText : public testing::TestWithParam<MetadataCase> {};

TEST_P(SessionMetadataText, NamesAWorktreeAndABranch) {
  // The reader works on text alone, so no files or git are involved here.
  const std::optional<SessionMetadata> read = read_session_metadata(GetParam().text);
  ASSERT_EQ(read.has_value(), GetParam().read.has_value());
  if (!read) return;
  // std::array is compared whole, so order matters: worktree_path, branch, source_ref.
  EXPECT_EQ((std::array{read->worktree_path, read->branch, read->source_ref}), *GetParam().read);
}

using Read = std::array<std::string, 3>;

// "branch" is preferred. "branch_name" is used when branch is missing, null or not a string, and
// nothing is read when neither is a string. A blank branch is read, but an empty or blank
// worktree_path is not; the blank one includes an ideographic space. Values are kept untrimmed.
// source_ref becomes empty when it is absent or not a string. A top-level array, malformed text, a
// leading byte order mark, invalid UTF-8 and empty text all read as nothing.
INSTANTIATE_TEST_SUITE_P(
    Texts, SessionMetadataText,
    testing::Values(
        MetadataCase{"branch", R"({"worktree_path": "/w", "branch": "b"})", Read{"/w", "b", ""}},
        MetadataCase{"branch_name", R"({"worktree_path": "/w", "branch_name": "b"})", Read{"/w", "b", ""}},
        MetadataCase{"branch_before_branch_name", R"({"worktree_path": "/w", "branch": "a", "branch_name": "b"})",
                     Read{"/w", "a", ""}},
        MetadataCase{"branch_name_when_branch_is_not_a_string",
                     R"({"worktree_path": "/w", "branch": 5, "branch_name": "b"})", Read{"/w", "b", ""}},
        MetadataCase{"branch_name_when_branch_is_null",
                     R"({"worktree_path": "/w", "branch": null, "branch_name": "b"})", Read{"/w", "b", ""}},
        MetadataCase{"a_blank_branch_is_read", R"({"worktree_path": "/w", "branch": ""})", Read{"/w", "", ""}},
        MetadataCase{"texts_kept_untrimmed", R"({"worktree_path": " /w ", "branch": " b ", "source_ref": " v2 "})",
                     Read{" /w ", " b ", " v2 "}},
        MetadataCase{"source_ref_not_a_string", R"({"worktree_path": "/w", "branch": "b", "source_ref": 12})",
                     Read{"/w", "b", ""}},
        MetadataCase{"commit_ish_is_not_read", R"({"worktree_path": "/w", "branch": "b", "commit_ish": "c"})",
                     Read{"/w", "b", ""}},
        MetadataCase{"no_branch", R"({"worktree_path": "/w"})", std::nullopt},
        MetadataCase{"no_branch_of_text", R"({"worktree_path": "/w", "branch": 5, "branch_name": ["b"]})",
                     std::nullopt},
        MetadataCase{"no_worktree_path", R"({"branch": "b"})", std::nullopt},
        MetadataCase{"an_empty_worktree_path", R"({"worktree_path": "", "branch": "b"})", std::nullopt},
        MetadataCase{"a_blank_worktree_path", R"({"worktree_path": " \t\u3000", "branch": "b"})", std::nullopt},
        MetadataCase{"a_null_worktree_path", R"({"worktree_path": null, "branch": "b"})", std::nullopt},
        MetadataCase{"an_array", R"([{"worktree_path": "/w", "branch": "b"}])", std::nullopt},
        MetadataCase{"malformed", R"({"worktree_path": "/w", "branch": "b")", std::nullopt},
        MetadataCase{"a_byte_order_mark", "\xEF\xBB\xBF{\"worktree_path\": \"/w\", \"branch\": \"b\"}", std::nullopt},
        MetadataCase{"not_utf8", "{\"worktree_path\": \"\xFF\", \"branch\": \"b\"}", std::nullopt},
        MetadataCase{"empty", "", std::nullopt}),
    [](const testing::TestParamInfo<MetadataCase>& tested) { return std::string(tested.param.name); });

// One call of validate_current_binding with a given mix of stored binding, metadata, session and
// environment.
struct SourceCase {
  const char* name;
  bool stored;    // s1 registered with source_ref "stored"
  bool metadata;  // s1's metadata below linked, with source_ref "metadata"
  std::optional<std::string> session_id;
  bool require_registered_binding;
  bool environment_names_the_worktree;
  std::string reason_code;
  // The commit_ish of the binding checked; absent when there is none.
  std::optional<std::string> checked;
  // The commit_ish of s1's stored binding afterwards: a recovered binding is
  // registered on the way.
  std::string stored_after;
};

void PrintTo(const SourceCase& source, std::ostream* out) { *out << source.name; }

class CurrentBindingSource : public Registry, public testing::WithParamInterface<SourceCase> {};

// The store first, then recovery from the metadata, then (when a registered
// binding is not required, or no session is named) the environment.
TEST_P(CurrentBindingSource, IsTheStoreThenRecoveryThenTheEnvironment) {
  const SourceCase& source = GetParam();
  if (source.stored) {
    // Registered through main/ while the request names linked/, so a stored binding is found
    // through the shared store.
    ASSERT_TRUE(register_binding("s1", at("linked"), "feature", at("main"), std::nullopt, "stored").ok());
  }
  if (source.metadata) {
    // Written below linked/, the request's root, so recovery finds it on its first try.
    write_text_file(at(std::string("linked/") + kSessionMetadata),
                    placed(metadata_text("linked", "feature", "metadata"), json_root()));
  }
  support::EnvSnapshot env;
  // Only these two variables are set; without them the snapshot stays empty.
  if (source.environment_names_the_worktree) env = {{"QUORBEL_WORKTREE", at("linked")}, {"QUORBEL_BRANCH", "feature"}};
  CurrentBindingRequest request;
  request.session_id = source.session_id;
  // Both the root and the working directory are linked/, the worktree the stored binding and the
  // metadata describe.
  request.repo_root = at("linked");
  request.cwd = at("linked");
  request.env = env;
  request.check_git = true;
  request.require_registered_binding = source.require_registered_binding;
  const BindingValidationResult verdict = validate_current_binding(request);
  EXPECT_EQ(verdict.reason_code, source.reason_code);
  // Maps the checked binding to its commit_ish, or to nullopt when none was checked, so one
  // comparison covers both outcomes.
  EXPECT_EQ(verdict.binding ? std::optional(verdict.binding->commit_ish) : std::nullopt, source.checked);
  const std::optional<WorktreeBinding> stored = load_binding("s1", at("main"));
  // Shows whether checking registered a recovered binding along the way.
  EXPECT_EQ(stored ? stored->commit_ish : "(none)", source.stored_after);
}

// A stored binding wins over metadata, even with no environment. Recovery is used next and leaves
// s1 stored with "metadata". When a registered binding is required and none exists, the result is
// WORKTREE_BINDING_MISSING and the environment is not used. Otherwise the environment gives
// commit_ish "env-fallback", or WORKTREE_ENV_MISSING when it names no worktree. Without a session
// the store and metadata are ignored, even when s1 is stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurrentBindingSource,
    testing::Values(SourceCase{"the_stored_binding_before_the_metadata", true, true, "s1", true, true,
                               "WORKTREE_BINDING_OK", "stored", "stored"},
                    SourceCase{"the_stored_binding_without_an_environment", true, false, "s1", true, false,
                               "WORKTREE_BINDING_OK", "stored", "stored"},
                    SourceCase{"the_recovered_binding", false, true, "s1", true, true, "WORKTREE_BINDING_OK",
                               "metadata", "metadata"},
                    SourceCase{"a_registered_binding_required", false, false, "s1", true, true,
                               "WORKTREE_BINDING_MISSING", std::nullopt, "(none)"},
                    SourceCase{"the_environment_when_none_is_required", false, false, "s1", false, true,
                               "WORKTREE_BINDING_OK", "env-fallback", "(none)"},
                    SourceCase{"the_environment_naming_no_worktree", false, false, "s1", false, false,
                               "WORKTREE_ENV_MISSING", std::nullopt, "(none)"},
                    SourceCase{"only_the_environment_without_a_session", true, true, std::nullopt, true, true,
                               "WORKTREE_BINDING_OK", "env-fallback", "stored"},
                    SourceCase{"no_binding_without_a_session_or_an_environment", false, true, std::nullopt, true, false,
                               "WORKTREE_ENV_MISSING", std::nullopt, "(none)"}),
    [](const testing::TestParamInfo<SourceCase>& tested) { return std::string(tested.param.name); });

// The environment's binding: its worktree normalised, its branch as given,
// the state area below the worktree, no common directory, and the root as
// the caller gave it (normalised) for the main worktree. Nothing is stored.
TEST_F(Registry, TheEnvironmentsBindingIsBuiltFromTheVariablesAndTheGivenRoot) {
  CurrentBindingRequest request;
  request.session_id = "s7";
  // The trailing slash is normalised away: the expected main worktree is at("main") without it.
  request.repo_root = at("main") + "/";
  request.cwd = at("linked");
  // The worktree variable has surrounding spaces and a trailing slash and is expected to become
  // at("linked"); the branch keeps its spaces in the binding.
  request.env = support::EnvSnapshot{{"QUORBEL_WORKTREE", "  " + at("linked") + "/ "}, {"QUORBEL_BRANCH", " feature "}};
  request.require_registered_binding = false;
  const BindingValidationResult verdict = validate_current_binding(request);
  ASSERT_TRUE(verdict.binding.has_value());
  // The common dir is empty: the environment's binding is built without git, from the variables
  // and the root.
  EXPECT_EQ(record_of(*verdict.binding),
            record_of(build_binding("s7", at("linked"), " feature ", at("linked/.quorbel/state/velmorin"), "",
                                    at("main"), "env-fallback", std::nullopt)));
  // The variable is trimmed for the check, the binding's branch is not.
  EXPECT_EQ(verdict.reason_code, "WORKTREE_BRANCH_ENV_MISMATCH");
  // The session is named, yet the environment's binding is not registered.
  EXPECT_FALSE(fs::exists(at(kStoreOfMain)));
}

}  // namespace
}  // namespace worktree_runtime::bindings
