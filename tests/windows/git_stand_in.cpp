// git.exe for the Windows core and Python tests, where no real git can run
// (Wine starts no Linux program, and no git for Windows is at hand). It is a
// test tool, not a git: it keeps repositories in git's own layout (a .git
// directory with HEAD, refs/heads and worktrees/<name>/{HEAD,gitdir,commondir},
// a linked worktree's .git file "gitdir: <path>") and answers the few commands
// that the module and the test fixtures give as git for Windows does: paths
// with forward slashes and a drive letter, "fatal: ..." and exit code 128
// where git fails, -C and GIT_CEILING_DIRECTORIES respected. There are no
// objects: a commit is a made-up id in a ref. Any other command exits 1.

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Arguments = std::vector<std::string>;

// Ends the command with git's exit code and message.
struct Failure {
  int exit_code;
  std::string message;
};

[[noreturn]] void fatal(const std::string& message) { throw Failure{128, "fatal: " + message}; }

[[noreturn]] void unsupported(const std::string& what) { throw Failure{1, "git stand-in: not supported: " + what}; }

fs::path path_of(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// A path as git for Windows prints it: "C:/Users/x/repo".
std::string shown(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// `path` taken from `base` when relative, made absolute and canonical as far
// as it exists.
fs::path resolved(const fs::path& base, const fs::path& path) {
  return fs::weakly_canonical(path.is_absolute() ? path : base / path);
}

std::string first_line(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::string line;
  std::getline(stream, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string made_up_commit_id() {
  static std::mt19937_64 random{std::random_device{}()};
  constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  while (id.size() < 40) id += kDigits[random() % 16];
  return id;
}

constexpr std::string_view kBranchRef = "ref: refs/heads/";
constexpr std::string_view kNoCommit = "0000000000000000000000000000000000000000";

// A repository as seen from one of its worktrees (or from a bare one).
struct Repository {
  fs::path git_dir;     // the worktree's own: <common>/worktrees/<name> for a linked one
  fs::path common_dir;  // refs and the worktrees' records
  std::optional<fs::path> worktree;

  std::optional<std::string> branch() const { return branch_of(git_dir / "HEAD"); }
  std::optional<std::string> commit() const { return commit_of(git_dir / "HEAD"); }

  // The branch that a HEAD file names; none when it is detached.
  static std::optional<std::string> branch_of(const fs::path& head) {
    const std::string text = first_line(head);
    if (!text.starts_with(kBranchRef)) return std::nullopt;
    return text.substr(kBranchRef.size());
  }

  // The commit that a HEAD file stands for; none on a branch yet unborn.
  std::optional<std::string> commit_of(const fs::path& head) const {
    const std::optional<std::string> name = branch_of(head);
    if (!name) return first_line(head);
    return branch_commit(*name);
  }

  std::optional<std::string> branch_commit(const std::string& name) const {
    const fs::path ref = common_dir / "refs" / "heads" / path_of(name);
    if (!fs::is_regular_file(ref)) return std::nullopt;
    return first_line(ref);
  }

  void set_branch(const std::string& name, const std::string& commit) const {
    write_file(common_dir / "refs" / "heads" / path_of(name), commit + "\n");
  }
};

Repository opened(const fs::path& git_dir, std::optional<fs::path> worktree) {
  const fs::path common_file = git_dir / "commondir";
  const fs::path common_dir = fs::exists(common_file) ? resolved(git_dir, path_of(first_line(common_file))) : git_dir;
  return {git_dir, common_dir, std::move(worktree)};
}

// The repository whose worktree or bare git directory `directory` is.
std::optional<Repository> repository_at(const fs::path& directory) {
  const fs::path dot_git = directory / ".git";
  if (fs::is_directory(dot_git) && fs::exists(dot_git / "HEAD")) return opened(dot_git, directory);
  if (fs::is_regular_file(dot_git)) {
    constexpr std::string_view kPrefix = "gitdir: ";
    const std::string line = first_line(dot_git);
    if (!line.starts_with(kPrefix)) fatal("invalid gitfile format: " + shown(dot_git));
    return opened(resolved(directory, path_of(line.substr(kPrefix.size()))), directory);
  }
  const bool bare = fs::exists(directory / "HEAD") && fs::is_directory(directory / "refs") &&
                    fs::is_directory(directory / "objects");
  if (bare) return opened(directory, std::nullopt);
  return std::nullopt;
}

// GIT_CEILING_DIRECTORIES: a search never goes up into one of them.
std::vector<fs::path> ceiling_directories() {
  std::vector<fs::path> ceilings;
  const wchar_t* value = _wgetenv(L"GIT_CEILING_DIRECTORIES");
  std::wstring rest = value ? value : L"";
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(L';'), rest.size());
    if (end > 0) ceilings.push_back(fs::weakly_canonical(fs::path(rest.substr(0, end))));
    rest.erase(0, std::min(end + 1, rest.size()));
  }
  return ceilings;
}

// The repository of `start` or of the nearest folder above it.
Repository discover(const fs::path& start) {
  const std::vector<fs::path> ceilings = ceiling_directories();
  for (fs::path directory = fs::canonical(start);; directory = directory.parent_path()) {
    if (std::optional<Repository> repository = repository_at(directory)) return *std::move(repository);
    const fs::path parent = directory.parent_path();
    if (parent == directory || std::ranges::find(ceilings, parent) != ceilings.end()) {
      fatal("not a git repository (or any of the parent directories): .git");
    }
  }
}

// git init [-q] [-b B] [--bare] [--separate-git-dir=D] [DIR]
int init(const fs::path& here, const Arguments& arguments) {
  constexpr std::string_view kSeparate = "--separate-git-dir=";
  bool bare = false;
  std::string branch = "master";
  std::optional<fs::path> separate;
  std::optional<fs::path> target;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (argument == "-q") continue;
    if (argument == "--bare") {
      bare = true;
    } else if (argument == "-b" && at + 1 < arguments.size()) {
      branch = arguments[++at];
    } else if (argument.starts_with(kSeparate)) {
      separate = resolved(here, path_of(argument.substr(kSeparate.size())));
    } else if (!argument.starts_with('-') && !target) {
      target = path_of(argument);
    } else {
      unsupported("init " + argument);
    }
  }
  const fs::path directory = resolved(here, target.value_or("."));
  const fs::path git_dir = bare ? directory : separate.value_or(directory / ".git");
  fs::create_directories(git_dir / "refs" / "heads");
  fs::create_directories(git_dir / "refs" / "tags");
  fs::create_directories(git_dir / "objects");
  write_file(git_dir / "HEAD", std::string(kBranchRef) + branch + "\n");
  write_file(git_dir / "config", std::string("[core]\n\tbare = ") + (bare ? "true" : "false") + "\n");
  if (separate) write_file(directory / ".git", "gitdir: " + shown(git_dir) + "\n");
  return 0;
}

// git commit -q --allow-empty -m M: the branch (or a detached HEAD) moves to
// a new made-up commit.
int commit(const Repository& repository, const Arguments& arguments) {
  if (arguments != Arguments{"-q", "--allow-empty", "-m", arguments.size() == 4 ? arguments[3] : ""}) {
    unsupported("commit other than -q --allow-empty -m MESSAGE");
  }
  const std::string id = made_up_commit_id();
  if (const std::optional<std::string> branch = repository.branch()) {
    repository.set_branch(*branch, id);
  } else {
    write_file(repository.git_dir / "HEAD", id + "\n");
  }
  return 0;
}

// Whether init made the repository with --bare.
bool is_bare(const fs::path& common_dir) {
  std::ifstream stream(common_dir / "config", std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(stream), {});
  return text.find("bare = true") != std::string::npos;
}

// A linked worktree's record below <common>/worktrees.
struct LinkedWorktree {
  fs::path record;
  fs::path path;
};

std::vector<LinkedWorktree> linked_worktrees(const Repository& repository) {
  std::vector<LinkedWorktree> linked;
  const fs::path records = repository.common_dir / "worktrees";
  if (!fs::is_directory(records)) return linked;
  for (const fs::directory_entry& record : fs::directory_iterator(records)) {
    linked.push_back({record.path(), path_of(first_line(record.path() / "gitdir")).parent_path()});
  }
  std::ranges::sort(linked, {}, [](const LinkedWorktree& worktree) { return shown(worktree.path); });
  return linked;
}

// A branch that another worktree has checked out is that worktree's: git
// refuses to check it out a second time.
void refuse_branch_of_another_worktree(const Repository& repository, const std::string& name) {
  std::vector<LinkedWorktree> worktrees = linked_worktrees(repository);
  if (!is_bare(repository.common_dir)) worktrees.push_back({repository.common_dir, repository.common_dir.parent_path()});
  for (const LinkedWorktree& worktree : worktrees) {
    if (worktree.record == repository.git_dir || Repository::branch_of(worktree.record / "HEAD") != name) continue;
    fatal("'" + name + "' is already checked out at '" + shown(worktree.path) + "'");
  }
}

// git checkout -q (--detach | -b NEW_BRANCH | BRANCH)
int checkout(const Repository& repository, const Arguments& arguments) {
  if (arguments == Arguments{"-q", "--detach"}) {
    const std::optional<std::string> id = repository.commit();
    if (!id) fatal("You are on a branch yet to be born");
    write_file(repository.git_dir / "HEAD", *id + "\n");
  } else if (arguments.size() == 3 && arguments[0] == "-q" && arguments[1] == "-b") {
    const std::string& name = arguments[2];
    if (repository.branch_commit(name)) fatal("a branch named '" + name + "' already exists");
    // On a branch yet unborn the new one is unborn too.
    if (const std::optional<std::string> id = repository.commit()) repository.set_branch(name, *id);
    write_file(repository.git_dir / "HEAD", std::string(kBranchRef) + name + "\n");
  } else if (arguments.size() == 2 && arguments[0] == "-q" && !arguments[1].starts_with('-')) {
    const std::string& name = arguments[1];
    if (!repository.branch_commit(name)) {
      throw Failure{1, "error: pathspec '" + name + "' did not match any file(s) known to git"};
    }
    refuse_branch_of_another_worktree(repository, name);
    write_file(repository.git_dir / "HEAD", std::string(kBranchRef) + name + "\n");
  } else {
    unsupported("checkout other than -q --detach, -q -b BRANCH or -q BRANCH");
  }
  return 0;
}

// git worktree add -q PATH (-b BRANCH | --detach), options in any order.
int worktree_add(const fs::path& here, const Repository& repository, const Arguments& arguments) {
  std::optional<std::string> new_branch;
  bool detach = false;
  std::string written;
  std::optional<fs::path> target;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (argument == "-q") continue;
    if (argument == "--detach") {
      detach = true;
    } else if (argument == "-b" && at + 1 < arguments.size()) {
      new_branch = arguments[++at];
    } else if (!argument.starts_with('-') && !target) {
      written = argument;
      target = resolved(here, path_of(argument));
    } else {
      unsupported("worktree add " + argument);
    }
  }
  if (!target || detach == new_branch.has_value()) unsupported("worktree add without a path and -b or --detach");
  const std::optional<std::string> id = repository.commit();
  if (!id) fatal("invalid reference: HEAD");
  if (fs::exists(*target) && !fs::is_empty(*target)) fatal("'" + written + "' already exists");
  const fs::path record = repository.common_dir / "worktrees" / target->filename();
  if (fs::exists(record)) unsupported("a second worktree named " + shown(target->filename()));
  if (new_branch) {
    if (repository.branch_commit(*new_branch)) fatal("a branch named '" + *new_branch + "' already exists");
    repository.set_branch(*new_branch, *id);
    write_file(record / "HEAD", std::string(kBranchRef) + *new_branch + "\n");
  } else {
    write_file(record / "HEAD", *id + "\n");
  }
  write_file(record / "commondir", "../..\n");
  write_file(record / "gitdir", shown(*target / ".git") + "\n");
  write_file(*target / ".git", "gitdir: " + shown(record) + "\n");
  return 0;
}

// git worktree lock [--reason R] PATH
int worktree_lock(const fs::path& here, const Repository& repository, const Arguments& arguments) {
  const bool with_reason = arguments.size() == 3 && arguments[0] == "--reason";
  if (arguments.size() != 1 && !with_reason) unsupported("worktree lock other than [--reason R] PATH");
  const fs::path target = resolved(here, path_of(arguments.back()));
  for (const LinkedWorktree& worktree : linked_worktrees(repository)) {
    if (worktree.path != target) continue;
    write_file(worktree.record / "locked", with_reason ? arguments[1] : "");
    return 0;
  }
  fatal("'" + arguments.back() + "' is not a working tree");
}

// One record of `git worktree list --porcelain`.
std::string porcelain_record(const Repository& repository, const fs::path& path, const fs::path& head) {
  std::string record = "worktree " + shown(path) + "\n";
  record += "HEAD " + repository.commit_of(head).value_or(std::string(kNoCommit)) + "\n";
  const std::optional<std::string> branch = Repository::branch_of(head);
  record += branch ? "branch refs/heads/" + *branch + "\n" : "detached\n";
  return record;
}

// git worktree list --porcelain: the main worktree, then the linked ones
// ordered by path.
int worktree_list(const Repository& repository, const Arguments& arguments) {
  if (arguments != Arguments{"--porcelain"}) unsupported("worktree list other than --porcelain");
  const fs::path& common = repository.common_dir;
  if (is_bare(common)) {
    std::cout << "worktree " << shown(common) << "\nbare\n\n";
  } else {
    std::cout << porcelain_record(repository, common.parent_path(), common / "HEAD") << "\n";
  }
  for (const LinkedWorktree& worktree : linked_worktrees(repository)) {
    std::cout << porcelain_record(repository, worktree.path, worktree.record / "HEAD");
    const fs::path lock = worktree.record / "locked";
    if (fs::exists(lock)) {
      const std::string reason = first_line(lock);
      std::cout << "locked" << (reason.empty() ? "" : " " + reason) << "\n";
    }
    if (!fs::exists(worktree.path / ".git")) std::cout << "prunable gitdir file points to non-existent location\n";
    std::cout << "\n";
  }
  return 0;
}

int worktree(const fs::path& here, const Repository& repository, const Arguments& arguments) {
  const std::string command = arguments.empty() ? "" : arguments[0];
  const Arguments rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  if (command == "add") return worktree_add(here, repository, rest);
  if (command == "lock") return worktree_lock(here, repository, rest);
  if (command == "list") return worktree_list(repository, rest);
  unsupported("worktree " + command);
}

// The commit that HEAD or a branch's name stands for.
std::optional<std::string> revision(const Repository& repository, const std::string& name) {
  return name == "HEAD" ? repository.commit() : repository.branch_commit(name);
}

std::string ambiguous_argument(const std::string& name) {
  return "ambiguous argument '" + name +
         "': unknown revision or path not in the working tree.\n"
         "Use '--' to separate paths from revisions, like this:\n"
         "'git <command> [<revision>...] -- [<file>...]'";
}

// git rev-parse with --show-toplevel, --path-format=absolute before
// --git-dir and --git-common-dir, --abbrev-ref HEAD, --verify REV and REV
// (HEAD or a branch); each answer on its own line in the order asked.
int rev_parse(const Repository& repository, const Arguments& arguments) {
  bool absolute = false;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (argument == "--path-format=absolute") {
      absolute = true;
    } else if (argument == "--show-toplevel") {
      if (!repository.worktree) fatal("this operation must be run in a work tree");
      std::cout << shown(*repository.worktree) << "\n";
    } else if ((argument == "--git-dir" || argument == "--git-common-dir") && absolute) {
      std::cout << shown(argument == "--git-dir" ? repository.git_dir : repository.common_dir) << "\n";
    } else if (argument == "--abbrev-ref" && at + 1 < arguments.size() && arguments[at + 1] == "HEAD") {
      ++at;
      // On a branch yet unborn git prints the name it was given, then fails.
      std::cout << (repository.commit() ? repository.branch().value_or("HEAD") : "HEAD") << "\n";
      if (!repository.commit()) fatal(ambiguous_argument("HEAD"));
    } else if (argument == "--verify" && at + 1 < arguments.size()) {
      const std::optional<std::string> id = revision(repository, arguments[++at]);
      if (!id) fatal("Needed a single revision");
      std::cout << *id << "\n";
    } else if (!argument.starts_with('-')) {
      // git prints an unknown revision as it was written, then fails.
      const std::optional<std::string> id = revision(repository, argument);
      std::cout << id.value_or(argument) << "\n";
      if (!id) fatal(ambiguous_argument(argument));
    } else {
      unsupported("rev-parse " + argument);
    }
  }
  return 0;
}

// git branch --show-current: the branch's name, nothing when detached.
int branch(const Repository& repository, const Arguments& arguments) {
  if (arguments != Arguments{"--show-current"}) unsupported("branch other than --show-current");
  if (const std::optional<std::string> name = repository.branch()) std::cout << *name << "\n";
  return 0;
}

// git status: the branch line and a clean tree, the stand-in tracks no files.
int status(const Repository& repository, const Arguments& arguments) {
  if (!arguments.empty()) unsupported("status with options");
  if (!repository.worktree) fatal("this operation must be run in a work tree");
  const std::optional<std::string> name = repository.branch();
  std::cout << (name ? "On branch " + *name : "HEAD detached at " + repository.commit()->substr(0, 7)) << "\n";
  std::cout << "nothing to commit, working tree clean\n";
  return 0;
}

// Global options (-C DIR, -c NAME=VALUE, which is ignored), then a command.
int run(Arguments arguments) {
  fs::path here = fs::current_path();
  std::size_t at = 0;
  for (; at + 1 < arguments.size() && (arguments[at] == "-C" || arguments[at] == "-c"); at += 2) {
    if (arguments[at] == "-c") continue;
    here = resolved(here, path_of(arguments[at + 1]));
    if (!fs::is_directory(here)) fatal("cannot change to '" + arguments[at + 1] + "': No such file or directory");
  }
  if (at == arguments.size()) unsupported("no command");
  const std::string command = arguments[at];
  const Arguments rest(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end());
  if (command == "init") return init(here, rest);
  constexpr std::array<std::string_view, 6> kInARepository = {"commit", "checkout", "worktree",
                                                              "rev-parse", "branch", "status"};
  if (std::ranges::find(kInARepository, command) == kInARepository.end()) unsupported(command);
  const Repository repository = discover(here);
  if (command == "commit") return commit(repository, rest);
  if (command == "checkout") return checkout(repository, rest);
  if (command == "worktree") return worktree(here, repository, rest);
  if (command == "rev-parse") return rev_parse(repository, rest);
  if (command == "branch") return branch(repository, rest);
  return status(repository, rest);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // git writes bare line feeds, never CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  Arguments arguments;
  for (int at = 1; at < argc; ++at) {
    const std::u8string text = fs::path(argv[at]).u8string();
    arguments.emplace_back(text.begin(), text.end());
  }
  try {
    return run(std::move(arguments));
  } catch (const Failure& failure) {
    std::cout.flush();
    std::cerr << failure.message << "\n";
    return failure.exit_code;
  } catch (const fs::filesystem_error& error) {
    std::cerr << "fatal: " << error.what() << "\n";
    return 128;
  }
}
