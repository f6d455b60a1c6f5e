/*
 * Checks the porcelain parser, the evaluation of a finished git run and the live listing against a
 * real repository. Each parser case turns every parsed entry into one tuple of all its fields and
 * compares it with a row built from chained flag setters, so a single mismatch prints the whole
 * entry. Failure cases cover output that lacks a worktree line and a git run with a nonzero exit
 * code, and they check the exact message. The live tests run git in a scratch directory. One lists
 * a main worktree and a locked linked worktree. The other runs outside any repository: the running
 * step succeeds there, and only evaluation turns git's exit code into an error.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "git/worktree_list_reader.hpp"
#include "scratch_directory.hpp"

namespace worktree_runtime::git {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using Fields = std::tuple<std::string, std::optional<std::string>, std::string, bool, bool, bool,
                          std::optional<std::string>, bool>;

// Flattens an entry in the same field order as Expected::as_fields, so two vectors of rows can be
// compared with one EXPECT_EQ. Adding or moving a field means changing both places.
Fields fields(const WorktreeListEntry& entry) {
  return {entry.worktree, entry.branch, entry.head,        entry.bare,
          entry.detached, entry.locked, entry.lock_reason, entry.prunable};
}

// An expected entry: a path, a branch and a head, then the flags that are set.
struct Expected {
  // The branch defaults to none and the head to empty, which matches an entry whose record had no
  // branch or HEAD line. The flags start false and are set only through the with_ builders.
  explicit Expected(std::string path, std::optional<std::string> branch_name = std::nullopt, std::string head_ = "")
      : worktree(std::move(path)), branch(std::move(branch_name)), head(std::move(head_)) {}

  // Each builder changes a copy and returns it, so calls can chain on a temporary, as in
  // Expected("/l").with_detached().
  Expected with_bare() const {
    Expected e = *this;
    e.bare = true;
    return e;
  }
  Expected with_detached() const {
    Expected e = *this;
    e.detached = true;
    return e;
  }
  Expected with_lock(std::optional<std::string> reason) const {
    Expected e = *this;
    e.locked = true;
    e.lock_reason = std::move(reason);
    return e;
  }
  Expected with_prunable() const {
    Expected e = *this;
    e.prunable = true;
    return e;
  }

  // Must keep the order used by fields() above. If two fields of the same type were swapped, for
  // example bare and detached, a comparison could pass when it should fail.
  Fields as_fields() const { return {worktree, branch, head, bare, detached, locked, lock_reason, prunable}; }

  std::string worktree;
  std::optional<std::string> branch;
  std::string head;
  bool bare = false;
  bool detached = false;
  bool locked = false;
  std::optional<std::string> lock_reason;
  bool prunable = false;
};

// One parser case: name labels it in test output, text is the raw porcelain input, and entries are
// the rows expected, in order.
struct PorcelainCase {
  const char* name;
  std::string text;
  std::vector<Expected> entries;
};

// Makes googletest print a case by its name instead of its bytes, which here include carriage
// returns and a NUL.
void PrintTo(const PorcelainCase& c, std::ostream* out) { *out << c.name; }

class Porcelain : public testing::TestWithParam<PorcelainCase> {};

// Stops at a parse failure and shows the parser's message. Otherwise it compares the whole list,
// so an extra, missing or reordered entry fails just as a wrong field does.
TEST_P(Porcelain, ParsesIntoEntries) {
  const auto result = parse_worktree_porcelain(GetParam().text);
  ASSERT_TRUE(result.ok()) << result.error().message;
  std::vector<Fields> actual;
  for (const WorktreeListEntry& entry : result.value()) actual.push_back(fields(entry));
  std::vector<Fields> expected;
  for (const Expected& entry : GetParam().entries) expected.push_back(entry.as_fields());
  EXPECT_EQ(actual, expected);
}

// A head value of 40 characters, the same length the live test checks for a real HEAD. Its content
// does not matter to the parser cases.
const std::string kHead(40, 'a');

// Worked cases: "refs/heads/main" gives branch "main", a remote ref is kept whole, and
// "refs/heads/" alone gives an empty branch. In "worktree /a\rb\r\r\n" only the trailing carriage
// returns go, leaving "/a\rb". "locked x\ry \r\n" loses the return and the space, leaving "x\ry".
// A line of only a carriage return ends a record, and a last line without a newline is still read.
// The s suffix keeps the embedded NUL, which converting a plain literal to std::string would cut
// off.
INSTANTIATE_TEST_SUITE_P(
    Cases, Porcelain,
    testing::Values(
        PorcelainCase{
            "two records",
            "worktree /r\nHEAD " + kHead + "\nbranch refs/heads/main\n\nworktree /l\nHEAD " + kHead + "\ndetached\n",
            {Expected("/r", "main", kHead), Expected("/l", std::nullopt, kHead).with_detached()}},
        PorcelainCase{"carriage returns only at line ends are removed",
                      "worktree /a\rb\r\r\nlocked x\ry \r\n",
                      {Expected("/a\rb").with_lock("x\ry")}},
        PorcelainCase{
            "a line of carriage returns flushes", "worktree /a\n\r\nworktree /b\r", {Expected("/a"), Expected("/b")}},
        PorcelainCase{"bytes pass through unchanged",
                      "worktree /caf\xC3\xA9\0x\nbranch refs/heads/\xE6\x9C\xA8\n"s,
                      {Expected("/caf\xC3\xA9\0x"s, "\xE6\x9C\xA8")}},
        PorcelainCase{"lock reason trimmed of Unicode white space",
                      "worktree /a\nlocked \xE2\x80\x83reason\xC2\xA0\xE3\x80\x80\n",
                      {Expected("/a").with_lock("reason")}},
        PorcelainCase{"a zero-width space is not white space",
                      "worktree /a\nlocked \xE2\x80\x8B\n",
                      {Expected("/a").with_lock("\xE2\x80\x8B")}},
        PorcelainCase{"prunable keeps no reason",
                      "worktree /a\nprunable gitdir points nowhere\n",
                      {Expected("/a").with_prunable()}},
        PorcelainCase{"bare drops a branch given before and after",
                      "branch refs/heads/x\nworktree /b\nbare\n",
                      {Expected("/b").with_bare()}},
        PorcelainCase{"refs/heads/ exactly", "worktree /a\nbranch refs/heads/\n", {Expected("/a", "")}},
        PorcelainCase{
            "remote ref kept whole", "worktree /a\nbranch refs/remotes/o/m\n", {Expected("/a", "refs/remotes/o/m")}},
        PorcelainCase{"short keys are not keys", "worktree /a\nHEAD\nbranch\nlocke\nprunabl\n", {Expected("/a")}},
        PorcelainCase{"empty text", "", {}}, PorcelainCase{"blank lines only", "\n\n\r\n", {}}));

// Inputs in which some record, the first or a later one, has no worktree line. Each must fail with
// the same fixed message.
class UnparseablePorcelain : public testing::TestWithParam<std::string> {};

TEST_P(UnparseablePorcelain, FailsWithTheMissingWorktreeMessage) {
  const auto result = parse_worktree_porcelain(GetParam());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "worktree record missing required 'worktree' line");
}

// In the fourth input, the line of only a carriage return ends the first record, so "prunable"
// opens a second record with no worktree line. In the last input, "worktree" has no space and no
// path, so it is not read as the key and its record has none.
INSTANTIATE_TEST_SUITE_P(Cases, UnparseablePorcelain,
                         testing::Values("HEAD x\n", "worktree /a\n\nbranch refs/heads/b", "worktree /a\n\nbare\n",
                                         "worktree /a\n\r\nprunable\n\nworktree /b\n", "worktree\nHEAD x\n"));

// output holds standard output, standard error and the exit code, in that order, as the cases
// below give them.
struct EvaluationCase {
  const char* name;
  WorktreeListOutput output;
  std::string message;
};

void PrintTo(const EvaluationCase& c, std::ostream* out) { *out << c.name; }

class FailedEvaluation : public testing::TestWithParam<EvaluationCase> {};

// Every case uses a root that contains a space and ends in a slash. The expected messages show it
// is placed in the text exactly as given.
TEST_P(FailedEvaluation, NamesTheRoot) {
  const auto result = evaluate_worktree_list_output(GetParam().output, "/srv/r oot/");
  ASSERT_FALSE(result.ok());
  // Every failure, whether it comes from the exit code or from the parser, has the worktree_list
  // kind.
  EXPECT_EQ(result.error().kind, support::ErrorKind::worktree_list);
  EXPECT_EQ(result.error().message, GetParam().message);
}

// The first error text is split into two literals because "\x80" followed directly by "fatal"
// would read the f as another hex digit. That case's standard output is valid, but the nonzero
// exit code alone makes it fail, and white space around the error text is trimmed. The extreme
// exit codes print in full, and an empty standard error still leaves the ": " separator. The
// unparseable case exits 0, and its standard error appears nowhere in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedEvaluation,
    testing::Values(EvaluationCase{"exit code with trimmed stderr",
                                   {"worktree /a\n",
                                    " \xE3\x80\x80"
                                    "fatal: x\n\t",
                                    128},
                                   "git worktree list --porcelain exited 128 in /srv/r oot/: fatal: x"},
                    EvaluationCase{"most negative exit code",
                                   {"", "", INT_MIN},
                                   "git worktree list --porcelain exited -2147483648 in /srv/r oot/: "},
                    EvaluationCase{"largest exit code",
                                   {"", "e", INT_MAX},
                                   "git worktree list --porcelain exited 2147483647 in /srv/r oot/: e"},
                    EvaluationCase{"unparseable",
                                   {"HEAD x\n", "warning: ignored\n", 0},
                                   "unparseable git worktree list --porcelain output for /srv/r oot/: "
                                   "worktree record missing required 'worktree' line"}));

// With exit code 0 and parseable output, a warning on standard error does not turn the result into
// a failure.
TEST(WorktreeListEvaluation, SuccessIgnoresStandardError) {
  const auto result = evaluate_worktree_list_output({"worktree /a\n", "warning: x\n", 0}, "/r");
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result.value().size(), 1u);
  EXPECT_EQ(result.value()[0].worktree, "/a");
}

// git in a fresh directory that git does not look above.
class WorktreeListGit : public GitScratchDirectory {};

// The expectations need a main worktree on branch main and a linked one named linked on branch
// feature. The lock path "../linked" is resolved from main because of -C.
TEST_F(WorktreeListGit, ListsMainAndLinkedWorktrees) {
  ASSERT_NO_FATAL_FAILURE(make_repository_with_linked_worktree());
  ASSERT_NO_FATAL_FAILURE(git({"-C", "main", "worktree", "lock", "--reason", "held", "../linked"}));
  // Entries are expected in git's order, with the main worktree first, so the indexes below are
  // fixed.
  const auto entries = list_worktrees((root_ / "main").string());
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  ASSERT_EQ(entries.value().size(), 2u);
  // Paths as git prints them (on Windows with forward slashes).
  EXPECT_EQ(entries.value()[0].worktree, (root_ / "main").generic_string());
  EXPECT_EQ(entries.value()[0].branch, "main");
  EXPECT_EQ(entries.value()[0].head.size(), 40u);
  EXPECT_EQ(entries.value()[1].worktree, (root_ / "linked").generic_string());
  EXPECT_EQ(entries.value()[1].branch, "feature");
  EXPECT_TRUE(entries.value()[1].locked);
  EXPECT_EQ(entries.value()[1].lock_reason, "held");
}

// Running git and judging its result are separate steps. Running succeeds because git did run, and
// exit code 128 becomes an error only in evaluation.
TEST_F(WorktreeListGit, OutsideARepositoryGitsExitCodeIsKept) {
  const auto output = run_worktree_list(root_.string());
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(output.value().exit_code, 128);
  EXPECT_TRUE(output.value().standard_output.empty());
  EXPECT_NE(output.value().standard_error.find("not a git repository"), std::string::npos);
  const auto entries = evaluate_worktree_list_output(output.value(), root_.string());
  ASSERT_FALSE(entries.ok());
  // rfind from position 0 is a starts-with check, so whatever git prints after "fatal: " is not
  // compared.
  EXPECT_EQ(
      entries.error().message.rfind("git worktree list --porcelain exited 128 in " + root_.string() + ": fatal: ", 0),
      0u)
      << entries.error().message;
}

}  // namespace
}  // namespace worktree_runtime::git
