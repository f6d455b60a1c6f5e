#include "platform/filesystem.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "scratch_directory.hpp"
#include "support/text.hpp"

namespace worktree_runtime::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string content_of(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

Directory opened(const std::string& path) {
  SystemResult<Directory> directory = Directory::open(path, Directory::Missing::fail);
  EXPECT_TRUE(directory) << path;
  return std::move(*directory);
}

// The error number of a failed call; 0 for success.
template <class T>
int error_number(const SystemResult<T>& result) {
  return result ? 0 : result.error().number;
}

// The failures that the platform layer reports in the system's own numbers.
#ifdef _WIN32
constexpr int kLinkRefused = ERROR_CANT_RESOLVE_FILENAME;
constexpr int kNotRegularFile = ERROR_BAD_FILE_TYPE;
constexpr int kNotEntryName = ERROR_INVALID_NAME;
#else
constexpr int kLinkRefused = ELOOP;
constexpr int kNotRegularFile = ENXIO;
constexpr int kNotEntryName = EINVAL;
#endif

// Whether a call failed because the name or a directory on its way is missing.
template <class T>
bool failed_as_missing(const SystemResult<T>& result) {
  return !result && result.error().not_found();
}

// Whether a call failed because the name is taken.
template <class T>
bool failed_as_taken(const SystemResult<T>& result) {
  return !result && result.error().already_exists();
}

// An opener gives 0 when it opened the file, else the error number, or -1
// when it tells no reason.
struct OpenerCase {
  const char* name;
  std::function<int(const Directory&, const std::string&)> open;
};

const OpenerCase kOpeners[] = {
    {"open_for_append",
     [](const Directory& d, const std::string& name) { return error_number(d.open_for_append(name)); }},
    {"create_exclusive",
     [](const Directory& d, const std::string& name) { return error_number(d.create_exclusive(name)); }},
    {"create_if_missing",
     [](const Directory& d, const std::string& name) { return error_number(d.create_if_missing(name)); }},
    {"file_lock", [](const Directory& d, const std::string& name) { return error_number(FileLock::acquire(d, name)); }},
    {"read_file",
     [](const Directory& d, const std::string& name) {
       return d.read_file(name, 1024).status != FileContent::Status::failed ? 0 : -1;
     }},
};

#ifdef _WIN32
TEST(Canonicalize, AgreesWithTheCLibrary) {
  GTEST_SKIP() << "compares with the C library's realpath(), which Windows has not; CanonicalPaths runs here";
}
#else
// The C library's canonical path of `path`, walked a prefix at a time, or
// the error number of its failure.
std::variant<std::string, int> realpath_of(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return errno;
  return support::to_valid_utf8(resolved);
}

// Whether `path` and `other` name the same file.
bool same_file(const std::string& path, const std::string& other) {
  struct stat first {};
  struct stat second {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool same = fd >= 0 && ::fstat(fd, &first) == 0 && ::stat(other.c_str(), &second) == 0 &&
                    first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  if (fd >= 0) ::close(fd);
  return same;
}

// How canonicalize departs from the C library on `path`, or nothing: it
// gives what the C library gives, and where that fails only because a prefix
// on the way was longer than a path may be while the path itself resolves,
// the canonical path of the same file.
std::optional<std::string> departure_from_the_c_library(const std::string& path) {
  const std::optional<std::string> canonical = canonicalize(path);
  const std::variant<std::string, int> reference = realpath_of(path);
  const std::string shown = testing::PrintToString(path) + " gives " + testing::PrintToString(canonical);
  if (const std::string* resolved = std::get_if<std::string>(&reference)) {
    if (canonical != *resolved) return shown + ", the C library " + testing::PrintToString(*resolved);
  } else if (std::get<int>(reference) == ENAMETOOLONG && canonical) {
    const std::variant<std::string, int> itself(*canonical);
    if (!same_file(path, *canonical) || realpath_of(*canonical) != itself) return shown + ", not its canonical path";
  } else if (canonical) {
    return shown + ", the C library error " + std::to_string(std::get<int>(reference));
  }
  return std::nullopt;
}

// A tree with a link of every kind, names that are not UTF-8, a folder
// without permissions and a chain of folders deeper than a path may name.
class Canonicalize : public ScratchDirectory {
 protected:
  static inline const std::string kLongName = std::string(255, 'n');
  static constexpr int kLinkedLevels = 15;

  void SetUp() override {
    ScratchDirectory::SetUp();
    fs::create_directories(root_ / "d/e");
    write_text_file(root_ / "d/e/file", "");
    write_text_file(root_ / "file", "");
    fs::create_directories(root_ / "closed/inner");
    fs::create_directories(root_ / "\xFF\xFE");
    fs::create_directory_symlink("d/e", root_ / "rel");
    fs::create_directory_symlink(root_ / "d", root_ / "abs");
    fs::create_symlink("rel", root_ / "chain");
    fs::create_symlink("..", root_ / "d/up");
    fs::create_symlink("../file", root_ / "d/back");
    fs::create_symlink("missing", root_ / "dangling");
    fs::create_symlink("loop", root_ / "loop");
    fs::create_symlink("/proc/self/cwd", root_ / "cwd");
    make_deep_chain();
    make_link_chain("chain40", 40);
    make_link_chain("chain41", 41);
    ::chmod((root_ / "closed").c_str(), 0);
  }

  void TearDown() override {
    ::chmod((root_ / "closed").c_str(), 0755);
    ScratchDirectory::TearDown();
  }

  // The scratch directory, then every path below it of one, two and three
  // components from the tree's names and ".", "..", "" and a missing one.
  std::vector<std::string> paths_of_up_to_three_components() const {
    const std::vector<std::string> components = {
        "d",       "e",        "file", "rel", "abs",    "chain", "up",       "back", "..",      ".",       "",
        "missing", "dangling", "loop", "cwd", "closed", "inner", "\xFF\xFE", "deep", "chain40", "chain41", kLongName};
    std::vector<std::string> paths = {root_.string()};
    for (std::size_t begin = 0, depth = 1; depth <= 3; ++depth) {
      const std::size_t end = paths.size();
      for (std::size_t index = begin; index < end; ++index) {
        for (const std::string& component : components) paths.push_back(paths[index] + "/" + component);
      }
      begin = end;
    }
    return paths;
  }

  // `name`, a link to a link and so on, `links` links in all, the last to "d".
  void make_link_chain(const std::string& name, int links) {
    for (int link = 1; link < links; ++link) {
      const std::string from = link == 1 ? name : name + "-" + std::to_string(link - 1);
      fs::create_symlink(name + "-" + std::to_string(link), root_ / from);
    }
    fs::create_directory_symlink("d", root_ / (name + "-" + std::to_string(links - 1)));
  }

  // kLinkedLevels + 1 folders of the longest name, one in the other, made
  // from descriptors since their path is too long to name; "deep" links to the
  // next to last, so that one more component passes the longest path.
  void make_deep_chain() {
    std::string link;
    int directory = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level <= kLinkedLevels; ++level) {
      ASSERT_EQ(::mkdirat(directory, kLongName.c_str(), 0755), 0);
      const int inner = ::openat(directory, kLongName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(directory);
      directory = inner;
      if (level < kLinkedLevels) link += (link.empty() ? "" : "/") + kLongName;
    }
    ::close(directory);
    fs::create_directory_symlink(link, root_ / "deep");
  }
};

TEST_F(Canonicalize, AgreesWithTheCLibraryOnEveryPathOfUpToThreeComponents) {
  for (const std::string& path : paths_of_up_to_three_components()) {
    EXPECT_EQ(departure_from_the_c_library(path), std::nullopt);
  }
}

// The superuser searches every folder; a user of no privilege is refused
// "closed", whose ".." the C library takes off the text without entering it.
TEST_F(Canonicalize, AgreesWithTheCLibraryWhereAFolderMayNotBeSearched) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test drops the superuser's rights in a child";
  ::chmod(root_.c_str(), 0755);
  const std::vector<std::string> paths = paths_of_up_to_three_components();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    int departures = 0;
    for (const std::string& path : paths) {
      if (const std::optional<std::string> departure = departure_from_the_c_library(path)) {
        if (departures++ == 0) std::fprintf(stderr, "%s\n", departure->c_str());
      }
    }
    ::_exit(std::min(departures, 254));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "paths whose canonical path departs from the C library's";
}

// The C library takes a relative path against the current directory's name,
// which a removed directory has not, though the kernel could still walk out
// of it; a link of /proc leads there too.
TEST_F(Canonicalize, AgreesWithTheCLibraryInARemovedCurrentDirectory) {
  fs::create_directory(root_ / "gone");
  const ScopedCurrentDirectory moved(root_ / "gone");
  fs::remove(root_ / "gone");
  for (const std::string path : {".", "..", "../d", "./..", "", "/proc/self/cwd", "/proc/self/cwd/.."}) {
    EXPECT_EQ(departure_from_the_c_library(path), std::nullopt);
  }
}

TEST_F(Canonicalize, TakesARelativePathAgainstTheCurrentDirectory) {
  const ScopedCurrentDirectory moved(root_ / "d");
  for (const std::string path : {"e", "up/rel", "./back", "..", "missing/..", ""}) {
    EXPECT_EQ(departure_from_the_c_library(path), std::nullopt);
  }
  EXPECT_EQ(canonicalize("up/chain"), (root_ / "d/e").string());
}
#endif

class EveryOpener : public ScratchDirectory, public testing::WithParamInterface<OpenerCase> {};

// A link at the name a file is opened by is refused, whether it points at a
// file of someone else's or at a name that does not exist yet.
TEST_P(EveryOpener, NeverFollowsALinkAtTheName) {
  std::ofstream(at("victim"), std::ios::binary) << "precious";
  make_symlink(at("victim"), at("to-file"));
  if (IsSkipped()) return;
  make_symlink(at("absent"), at("to-nothing"));
  const Directory directory = opened(root_.string());
  EXPECT_NE(GetParam().open(directory, "to-file"), 0);
  EXPECT_NE(GetParam().open(directory, "to-nothing"), 0);
  EXPECT_EQ(content_of(at("victim")), "precious");
  EXPECT_FALSE(fs::exists(at("absent")));
  EXPECT_EQ(GetParam().open(directory, "plain"), 0);
}

// A FIFO nobody reads would swallow a short write and block a long one, and
// opening one for reading waits for a writer: it is refused at once.
TEST_P(EveryOpener, RefusesAFifoWithoutWaiting) {
  make_fifo(at("fifo"));
  if (IsSkipped()) return;
  const Directory directory = opened(root_.string());
  EXPECT_NE(GetParam().open(directory, "fifo"), 0);
  EXPECT_TRUE(fs::is_fifo(at("fifo")));
}

// A directory at the name is neither opened nor replaced by a file.
TEST_P(EveryOpener, RefusesADirectoryAtTheName) {
  fs::create_directory(at("sub"));
  const Directory directory = opened(root_.string());
  EXPECT_NE(GetParam().open(directory, "sub"), 0);
  EXPECT_TRUE(fs::is_directory(at("sub")));
}

// On Windows "\\" parts components too, and a colon names a stream of a file.
TEST_P(EveryOpener, TakesOnlyOneComponentAsAName) {
  fs::create_directory(at("sub"));
  std::ofstream(at("file"), std::ios::binary) << "whole";
  const Directory directory = opened(root_.string());
  std::vector<std::string> names = {"", ".", "..", "sub/file"};
#ifdef _WIN32
  names.insert(names.end(), {"sub\\file", "file:stream", "file::$DATA"});
#endif
  for (const std::string& name : names) {
    const int error = GetParam().open(directory, name);
    EXPECT_NE(error, 0) << name;
    if (error != -1) {
      EXPECT_EQ(error, kNotEntryName) << name;
    }
  }
  EXPECT_FALSE(fs::exists(at("sub/file")));
  EXPECT_EQ(content_of(at("file")), "whole");
}

INSTANTIATE_TEST_SUITE_P(Openers, EveryOpener, testing::ValuesIn(kOpeners),
                         [](const testing::TestParamInfo<OpenerCase>& opener) {
                           return std::string(opener.param.name);
                         });

class OpenBeneath : public ScratchDirectory, public testing::WithParamInterface<const char*> {};

// A link at any component below the root, to a directory or to nothing, is
// refused with ELOOP, and nothing is made where it points.
TEST_P(OpenBeneath, RefusesALinkAtAnyComponent) {
  const std::string linked = GetParam();
  fs::create_directories(fs::path(at("repo/" + linked)).parent_path());
  fs::create_directory(at("elsewhere"));
  make_directory_symlink(at("elsewhere"), at("repo/" + linked));
  if (IsSkipped()) return;
  std::ofstream(at("elsewhere/log"), std::ios::binary) << "theirs";
  for (const Directory::Missing missing : {Directory::Missing::fail, Directory::Missing::create}) {
    EXPECT_EQ(error_number(Directory::open_beneath(at("repo"), ".state/shared/audit", missing)), kLinkRefused);
  }
  const std::string log = linked + "/log";
  EXPECT_EQ(Directory::read_file_beneath(at("repo"), log, 1024).status, FileContent::Status::failed);
  EXPECT_EQ(error_number(Directory::open_for_append_beneath(at("repo"), log)), kLinkRefused);
  EXPECT_EQ(error_number(Directory::open_for_reading_beneath(at("repo"), log)), kLinkRefused);
  EXPECT_EQ(content_of(at("elsewhere/log")), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator(at("elsewhere")), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Components, OpenBeneath, testing::Values(".state", ".state/shared", ".state/shared/audit"));

// The root is the user's, reached as it is named: directly or through a link
// to it (or above it), whose target is where everything below lands.
class OpenBeneathARoot : public ScratchDirectory, public testing::WithParamInterface<bool> {};

TEST_P(OpenBeneathARoot, FollowsLinksToAndAboveTheRootAndMakesWhatIsMissing) {
  const bool through_link = GetParam();
  fs::create_directory(at("real"));
  if (through_link) {
    make_directory_symlink(at("real"), at("root-link"));
    if (IsSkipped()) return;
  }
  const std::string root = at(through_link ? "root-link/new-root" : "real/new-root");
  SystemResult<Directory> made = Directory::open_beneath(root, "a/b", Directory::Missing::create);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path(), root + fs::path("/a/b").make_preferred().string());
  EXPECT_TRUE(made->create_if_missing("file"));
  EXPECT_TRUE(fs::exists(at("real/new-root/a/b/file")));
  EXPECT_TRUE(Directory::open_for_append_beneath(root, "a/b/file"));
  EXPECT_EQ(Directory::read_file_beneath(root, "a/b/file", 16).status, FileContent::Status::read);
  EXPECT_EQ(Directory::read_file_beneath(root, "a/none/file", 16).status, FileContent::Status::missing);
  EXPECT_TRUE(failed_as_missing(Directory::open_beneath(at("real"), "missing/x", Directory::Missing::fail)));
  EXPECT_EQ(error_number(Directory::open_beneath(at("real"), "new-root/../new-root", Directory::Missing::fail)),
            kNotEntryName);
}

INSTANTIATE_TEST_SUITE_P(Roots, OpenBeneathARoot, testing::Bool(), [](const testing::TestParamInfo<bool>& run) {
  return std::string(run.param ? "ThroughALink" : "Directly");
});

// Right below the root and deeper down alike: a regular file opens and reads
// in parts of at most the buffer's size; a directory is refused, and on POSIX
// systems a link at the name and a FIFO (without waiting for a writer) too
// (Windows' links: RefusesALinkAtAnyComponent, EveryOpener).
TEST_F(OpenBeneath, OpensOnlyARegularFileForReadingAndReadsItInParts) {
  for (const std::string folder : {"", "a/"}) {
    fs::create_directories(at(folder + "dir"));
    std::ofstream(at(folder + "file"), std::ios::binary) << "abcdefg";
    const SystemResult<UniqueFd> file = Directory::open_for_reading_beneath(root_.string(), folder + "file");
    ASSERT_TRUE(file) << folder;
    std::array<char, 3> buffer;
    std::string parts;
    for (SystemResult<std::size_t> count = read_some(*file, buffer); count && *count > 0;
         count = read_some(*file, buffer)) {
      parts.append(buffer.data(), *count).append("|");
    }
    EXPECT_EQ(parts, "abc|def|g|") << folder;
    EXPECT_EQ(error_number(Directory::open_for_reading_beneath(root_.string(), folder + "dir")), kNotRegularFile)
        << folder;
    EXPECT_TRUE(failed_as_missing(Directory::open_for_reading_beneath(root_.string(), folder + "none"))) << folder;
#ifndef _WIN32
    fs::create_symlink(at(folder + "file"), at(folder + "link"));
    ASSERT_EQ(::mkfifo(at(folder + "fifo").c_str(), 0666), 0);
    EXPECT_EQ(error_number(Directory::open_for_reading_beneath(root_.string(), folder + "link")), ELOOP) << folder;
    EXPECT_EQ(error_number(Directory::open_for_reading_beneath(root_.string(), folder + "fifo")), ENXIO) << folder;
#endif
  }
}

TEST_F(OpenBeneath, TakesAnEmptyRootAsTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  const SystemResult<Directory> made = Directory::open_beneath("", "a/b", Directory::Missing::create);
  fs::current_path(previous);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path(), fs::path("a/b").make_preferred().string());
  EXPECT_TRUE(fs::is_directory(at("a/b")));
}

// An entry in the way of a rename, and what it is, links not followed.
struct TakenName {
  const char* name;
  void (*make)(const fs::path& path);
  fs::file_type type;
};

const TakenName kTakenNames[] = {
    {"File", [](const fs::path& path) { std::ofstream(path, std::ios::binary) << "old"; }, fs::file_type::regular},
    {"Directory", [](const fs::path& path) { fs::create_directory(path); }, fs::file_type::directory},
    {"LinkToTheSource", [](const fs::path& path) { make_symlink("from", path); }, fs::file_type::symlink},
    {"LinkToNothing", [](const fs::path& path) { make_symlink("absent", path); }, fs::file_type::symlink},
};

void PrintTo(const TakenName& taken, std::ostream* out) { *out << taken.name; }

class RenameOntoATakenName : public ScratchDirectory, public testing::WithParamInterface<TakenName> {};

TEST_P(RenameOntoATakenName, IsRefusedAndLeavesBothEntriesWhole) {
  std::ofstream(at("from"), std::ios::binary) << "new";
  GetParam().make(at("taken"));
  if (IsSkipped()) return;
  EXPECT_TRUE(failed_as_taken(opened(root_.string()).rename_without_replacing("from", "taken")));
  EXPECT_EQ(content_of(at("from")), "new");
  EXPECT_EQ(fs::symlink_status(at("taken")).type(), GetParam().type);
  if (GetParam().type == fs::file_type::regular) {
    EXPECT_EQ(content_of(at("taken")), "old");
  }
  EXPECT_FALSE(fs::exists(at("absent")));
}

INSTANTIATE_TEST_SUITE_P(Entries, RenameOntoATakenName, testing::ValuesIn(kTakenNames),
                         [](const testing::TestParamInfo<TakenName>& taken) { return std::string(taken.param.name); });

class DirectoryFiles : public ScratchDirectory {};

TEST_F(DirectoryFiles, RenameWithoutReplacingTakesAFreeName) {
  std::ofstream(at("from"), std::ios::binary) << "new";
  EXPECT_TRUE(opened(root_.string()).rename_without_replacing("from", "free"));
  EXPECT_EQ(content_of(at("free")), "new");
  EXPECT_FALSE(fs::exists(at("from")));
}

// Renames racing onto one free name: one takes it, every other is refused and
// keeps its source.
TEST_F(DirectoryFiles, OfRacingRenamesWithoutReplacingExactlyOneTakesTheName) {
  constexpr int kRacers = 8;
  for (int racer = 0; racer < kRacers; ++racer) std::ofstream(at(std::to_string(racer))) << racer;
  const Directory directory = opened(root_.string());
  std::latch start(kRacers);
  std::atomic<int> winners = 0;
  std::vector<std::thread> racers;
  for (int racer = 0; racer < kRacers; ++racer) {
    racers.emplace_back([&, racer] {
      start.arrive_and_wait();
      if (directory.rename_without_replacing(std::to_string(racer), "target")) ++winners;
    });
  }
  for (std::thread& racer : racers) racer.join();
  EXPECT_EQ(winners, 1);
  int sources_left = 0;
  for (int racer = 0; racer < kRacers; ++racer) {
    if (!fs::exists(at(std::to_string(racer)))) {
      EXPECT_EQ(content_of(at("target")), std::to_string(racer));
      continue;
    }
    EXPECT_EQ(content_of(at(std::to_string(racer))), std::to_string(racer));
    ++sources_left;
  }
  EXPECT_EQ(sources_left, kRacers - 1);
}

TEST_F(DirectoryFiles, LastByteIsReadFromTheEndOfTheOpenFile) {
  const SystemResult<UniqueFd> log = opened(root_.string()).open_for_append("log");
  ASSERT_TRUE(log);
  const UniqueFd& empty = *log;
  EXPECT_EQ(read_last_byte(empty), std::nullopt);
  ASSERT_TRUE(write_all(empty, "line\ntorn"));
  EXPECT_EQ(read_last_byte(empty), 'n');
}

TEST_F(DirectoryFiles, CreateExclusiveMakesANewFileAndRefusesATakenName) {
  std::ofstream(at("taken"), std::ios::binary) << "theirs";
  const Directory directory = opened(root_.string());
  const SystemResult<UniqueFd> made = directory.create_exclusive("new");
  ASSERT_TRUE(made);
  ASSERT_TRUE(write_all(*made, "mine"));
  EXPECT_EQ(content_of(at("new")), "mine");
  EXPECT_TRUE(failed_as_taken(directory.create_exclusive("taken")));
  EXPECT_TRUE(failed_as_taken(directory.create_exclusive("new")));
  EXPECT_EQ(content_of(at("taken")), "theirs");
}

// Writes land at the end, wherever reads have left the offset and whatever
// another opener appended meanwhile; a missing file is made.
TEST_F(DirectoryFiles, AppendWritesAtTheEndAndReadsFromTheStart) {
  const Directory directory = opened(root_.string());
  const SystemResult<UniqueFd> first = directory.open_for_append("log");
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_all(*first, "one\n"));
  const SystemResult<UniqueFd> second = directory.open_for_append("log");
  ASSERT_TRUE(second);
  std::array<char, 2> buffer;
  const SystemResult<std::size_t> count = read_some(*second, buffer);
  ASSERT_TRUE(count);
  EXPECT_EQ(std::string(buffer.data(), *count), "on");
  ASSERT_TRUE(write_all(*second, "two\n"));
  ASSERT_TRUE(write_all(*first, "three\n"));
  EXPECT_EQ(content_of(at("log")), "one\ntwo\nthree\n");
  EXPECT_EQ(file_size(*first), 14u);
}

TEST_F(DirectoryFiles, CreateIfMissingNeverTruncatesAndRemoveFileRemoves) {
  std::ofstream(at("kept"), std::ios::binary) << "content";
  const Directory directory = opened(root_.string());
  EXPECT_TRUE(directory.create_if_missing("kept"));
  EXPECT_TRUE(directory.create_if_missing("made"));
  EXPECT_EQ(content_of(at("kept")), "content");
  EXPECT_TRUE(fs::is_regular_file(at("made")));
  EXPECT_TRUE(directory.remove_file("made"));
  EXPECT_FALSE(fs::exists(at("made")));
  EXPECT_TRUE(failed_as_missing(directory.remove_file("made")));
}

TEST_F(DirectoryFiles, RenameReplacingReplacesATakenNameInOneStep) {
  std::ofstream(at("from"), std::ios::binary) << "new";
  std::ofstream(at("to"), std::ios::binary) << "old";
  const Directory directory = opened(root_.string());
  ASSERT_TRUE(directory.rename_replacing("from", "to"));
  EXPECT_EQ(content_of(at("to")), "new");
  EXPECT_FALSE(fs::exists(at("from")));
  EXPECT_TRUE(directory.rename_replacing("to", "free"));
  EXPECT_EQ(content_of(at("free")), "new");
  EXPECT_TRUE(failed_as_missing(directory.rename_replacing("to", "free")));
}

// Whether a file may be removed or replaced is its directory's to say, not
// the file's own mode: a read-only file goes like any other.
TEST_F(DirectoryFiles, RemovesAndReplacesAReadOnlyFile) {
  std::ofstream(at("read-only"), std::ios::binary) << "old";
  std::ofstream(at("replaced"), std::ios::binary) << "old";
  std::ofstream(at("from"), std::ios::binary) << "new";
  for (const char* name : {"read-only", "replaced"}) {
    fs::permissions(at(name), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  const Directory directory = opened(root_.string());
  EXPECT_TRUE(directory.remove_file("read-only"));
  EXPECT_FALSE(fs::exists(at("read-only")));
  EXPECT_TRUE(directory.rename_replacing("from", "replaced"));
  EXPECT_EQ(content_of(at("replaced")), "new");
  for (const char* name : {"read-only", "replaced"}) {
    if (fs::exists(at(name))) fs::permissions(at(name), fs::perms::owner_write, fs::perm_options::add);
  }
}

// 2021-03-04T05:06:07.5Z.
constexpr support::Instant kSetTime{1614834367, 500000000};

#ifdef _WIN32
// Through the system: the C library of mingw sets whole seconds only.
void set_modified(const fs::path& path, support::Instant instant) {
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  constexpr std::uint64_t kStepsFrom1601To1970 = 116'444'736'000'000'000;
  const std::uint64_t steps = kStepsFrom1601To1970 + static_cast<std::uint64_t>(instant.seconds) * 10'000'000 +
                              static_cast<std::uint64_t>(instant.nanoseconds) / 100;
  const FILETIME time{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &time)) << path;
  ::CloseHandle(file);
}
#else
void set_modified(const fs::path& path, support::Instant instant) {
  const std::chrono::sys_time<std::chrono::nanoseconds> time{std::chrono::seconds(instant.seconds) +
                                                             std::chrono::nanoseconds(instant.nanoseconds)};
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(time));
}
#endif

TEST_F(DirectoryFiles, ListAndStatusGiveEverySizeAndModificationTime) {
  std::ofstream(at("three"), std::ios::binary) << "abc";
  std::ofstream(at("empty"), std::ios::binary);
  fs::create_directory(at("sub"));
  set_modified(at("three"), kSetTime);
  const Directory directory = opened(root_.string());
  const SystemResult<std::vector<DirectoryEntry>> entries = directory.list();
  ASSERT_TRUE(entries);
  std::map<std::string, DirectoryEntry> by_name;
  for (const DirectoryEntry& entry : *entries) by_name[entry.name] = entry;
  ASSERT_EQ(by_name.size(), 3u);
  ASSERT_TRUE(by_name.contains("three") && by_name.contains("empty") && by_name.contains("sub"));
  EXPECT_EQ(by_name["three"].size, 3u);
  EXPECT_EQ(by_name["three"].modified, kSetTime);
  EXPECT_EQ(by_name["empty"].size, 0u);
  const std::optional<FileStatus> status = directory.status("three");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size, 3u);
  EXPECT_EQ(status->modified, kSetTime);
  EXPECT_EQ(directory.status("none"), std::nullopt);
  EXPECT_EQ(opened(at("sub")).list()->size(), 0u);
}

TEST_F(DirectoryFiles, SyncFlushesAFileAndTheDirectory) {
  const Directory directory = opened(root_.string());
  const SystemResult<UniqueFd> file = directory.create_exclusive("file");
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_all(*file, "durable"));
  EXPECT_TRUE(sync(*file));
  EXPECT_TRUE(directory.sync());
  EXPECT_EQ(content_of(at("file")), "durable");
}

// What read_whole_file gives for each kind of path, at a limit of 4 bytes.
struct WholeFileCase {
  const char* name;
  const char* path;
  FileContent::Status status;
  const char* bytes;
};

void PrintTo(const WholeFileCase& whole_file, std::ostream* out) { *out << whole_file.name; }

class ReadWholeFile : public ScratchDirectory, public testing::WithParamInterface<WholeFileCase> {};

TEST_P(ReadWholeFile, ReadsOnlyARegularFileWithinTheLimit) {
  std::ofstream(at("four"), std::ios::binary) << "1234";
  std::ofstream(at("five"), std::ios::binary) << "12345";
  fs::create_directory(at("dir"));
  const FileContent content = read_whole_file(at(GetParam().path), 4);
  EXPECT_EQ(content.status, GetParam().status);
  EXPECT_EQ(content.bytes, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReadWholeFile,
                         testing::Values(WholeFileCase{"AtTheLimit", "four", FileContent::Status::read, "1234"},
                                         WholeFileCase{"PastTheLimit", "five", FileContent::Status::failed, ""},
                                         WholeFileCase{"Directory", "dir", FileContent::Status::failed, ""},
                                         WholeFileCase{"Missing", "none", FileContent::Status::missing, ""},
                                         WholeFileCase{"MissingFolder", "none/four", FileContent::Status::missing, ""},
                                         WholeFileCase{"BelowAFile", "four/x", FileContent::Status::missing, ""}),
                         [](const testing::TestParamInfo<WholeFileCase>& run) { return std::string(run.param.name); });

// canonicalize gives the absolute path of the object itself: "." and ".."
// resolved, a relative path taken against the current directory, no trailing
// separator; on Windows in the letter case that is stored.
class CanonicalPaths : public ScratchDirectory {};

TEST_F(CanonicalPaths, NameTheObjectItselfOnce) {
  fs::create_directories(at("d/e"));
  std::ofstream(at("d/e/file"), std::ios::binary);
  const std::optional<std::string> root = canonicalize(root_.string());
  ASSERT_TRUE(root);
#ifdef _WIN32
  // "\\?\C:\...", of which the C library knows the part after the prefix.
  ASSERT_TRUE(root->starts_with("\\\\?\\")) << *root;
  const fs::path plain = root->substr(4);
#else
  const fs::path plain = *root;
#endif
  EXPECT_TRUE(plain.is_absolute()) << *root;
  EXPECT_TRUE(fs::equivalent(plain, root_)) << *root;
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  const std::string file = *root + separator + "d" + separator + "e" + separator + "file";
  for (const std::string& path : {at("d/e/file"), at("d/../d/e/./file"), at("d/e/") + "." + separator + "file"}) {
    EXPECT_EQ(canonicalize(path), file) << path;
  }
  EXPECT_EQ(canonicalize(at("d/e") + separator), *root + separator + "d" + separator + "e");
  {
    const ScopedCurrentDirectory moved(root_ / "d");
    EXPECT_EQ(canonicalize(fs::path("e/file").make_preferred().string()), file);
    EXPECT_EQ(canonicalize(".."), *root);
  }
#ifdef _WIN32
  EXPECT_EQ(canonicalize(at("D/E/FILE")), file);
#endif
  EXPECT_EQ(canonicalize(at("d/missing")), std::nullopt);
  EXPECT_EQ(canonicalize(std::string("a\0b", 3)), std::nullopt);
}

// Holds an exclusive lock on "counter.lock" of a directory, through an open
// file description of its own, while it runs `work`. False when it could not.
struct LockerCase {
  const char* name;
  bool (*while_locked)(const Directory& directory, const std::function<void()>& work);
};

const LockerCase kLockers[] = {
    {"lock_whole_file",
     [](const Directory& directory, const std::function<void()>& work) {
       const SystemResult<UniqueFd> fd = directory.open_for_append("counter.lock");
       if (!fd || !lock_whole_file(*fd)) return false;
       work();
       return true;
     }},
    {"FileLock",
     [](const Directory& directory, const std::function<void()>& work) {
       const SystemResult<FileLock> lock = FileLock::acquire(directory, "counter.lock");
       if (!lock) return false;
       work();
       return true;
     }},
};

void PrintTo(const LockerCase& locker, std::ostream* out) { *out << locker.name; }

// Adds one to the number in the file, taking its time: two additions that
// overlap lose one of them.
void add_one(const std::string& path) {
  long count = 0;
  std::ifstream(path) >> count;
  std::this_thread::sleep_for(100us);
  std::ofstream(path, std::ios::trunc) << count + 1;
}

constexpr int kLockingThreads = 2;
constexpr int kAdditions = 25;

// `threads` threads that each add one to "count" `kAdditions` times, each
// time under a lock of their own; false when a lock could not be taken.
bool add_under_locks(const LockerCase& locker, const std::string& root, int threads_count = kLockingThreads) {
  const Directory directory = opened(root);
  std::atomic<bool> all_locked = true;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < threads_count; ++thread) {
    threads.emplace_back([&] {
      for (int addition = 0; addition < kAdditions; ++addition) {
        if (!locker.while_locked(directory, [&] { add_one((fs::path(root) / "count").string()); })) all_locked = false;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return all_locked;
}

class EveryLocker : public ScratchDirectory, public testing::WithParamInterface<LockerCase> {};

// Two processes, each with two threads: every lock excludes every other,
// whichever thread or process holds it. Windows cannot fork: there a lock
// belongs to a handle, whichever process holds it, and the other process's
// threads are threads of this one, each with a handle of its own.
TEST_P(EveryLocker, ExcludesOtherOpenFileDescriptionsOfThisProcessAndOthers) {
#ifdef _WIN32
  EXPECT_TRUE(add_under_locks(GetParam(), root_.string(), 2 * kLockingThreads));
#else
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(add_under_locks(GetParam(), root_.string()) ? 0 : 1);
  EXPECT_TRUE(add_under_locks(GetParam(), root_.string()));
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
  long count = 0;
  std::ifstream(at("count")) >> count;
  EXPECT_EQ(count, 2 * kLockingThreads * kAdditions);
}

// A second locker waits while the lock is held and gets it once it is
// released.
TEST_P(EveryLocker, AWaiterGetsTheLockOnceItIsReleased) {
  const Directory directory = opened(root_.string());
  std::atomic<bool> waiter_locked = false;
  std::thread waiter;
  ASSERT_TRUE(GetParam().while_locked(directory, [&] {
    waiter = std::thread([&] { GetParam().while_locked(directory, [&] { waiter_locked = true; }); });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waiter_locked) << "a second locker got the lock while it was held";
  }));
  waiter.join();
  EXPECT_TRUE(waiter_locked);
}

INSTANTIATE_TEST_SUITE_P(Lockers, EveryLocker, testing::ValuesIn(kLockers),
                         [](const testing::TestParamInfo<LockerCase>& locker) {
                           return std::string(locker.param.name);
                         });

}  // namespace
}  // namespace worktree_runtime::platform
