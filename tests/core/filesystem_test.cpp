#include "platform/filesystem.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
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

class EveryOpener : public ScratchDirectory, public testing::WithParamInterface<OpenerCase> {};

// A link at the name a file is opened by is refused, whether it points at a
// file of someone else's or at a name that does not exist yet.
TEST_P(EveryOpener, NeverFollowsALinkAtTheName) {
  std::ofstream(at("victim"), std::ios::binary) << "precious";
  fs::create_symlink(at("victim"), at("to-file"));
  fs::create_symlink(at("absent"), at("to-nothing"));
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
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
  const Directory directory = opened(root_.string());
  EXPECT_NE(GetParam().open(directory, "fifo"), 0);
  EXPECT_TRUE(fs::is_fifo(at("fifo")));
}

TEST_P(EveryOpener, TakesOnlyOneComponentAsAName) {
  fs::create_directory(at("sub"));
  const Directory directory = opened(root_.string());
  for (const char* name : {"", ".", "..", "sub/file"}) {
    const int error = GetParam().open(directory, name);
    EXPECT_NE(error, 0) << name;
    if (error != -1) {
      EXPECT_EQ(error, EINVAL) << name;
    }
  }
  EXPECT_FALSE(fs::exists(at("sub/file")));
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
  fs::create_directories(at("repo/" + linked).substr(0, at("repo/" + linked).rfind('/')));
  fs::create_directory(at("elsewhere"));
  fs::create_symlink(at("elsewhere"), at("repo/" + linked));
  std::ofstream(at("elsewhere/log"), std::ios::binary) << "theirs";
  for (const Directory::Missing missing : {Directory::Missing::fail, Directory::Missing::create}) {
    EXPECT_EQ(error_number(Directory::open_beneath(at("repo"), ".state/shared/audit", missing)), ELOOP);
  }
  const std::string log = linked + "/log";
  EXPECT_EQ(Directory::read_file_beneath(at("repo"), log, 1024).status, FileContent::Status::failed);
  EXPECT_EQ(error_number(Directory::open_for_append_beneath(at("repo"), log)), ELOOP);
  EXPECT_EQ(error_number(Directory::open_for_reading_beneath(at("repo"), log)), ELOOP);
  EXPECT_EQ(content_of(at("elsewhere/log")), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator(at("elsewhere")), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Components, OpenBeneath, testing::Values(".state", ".state/shared", ".state/shared/audit"));

TEST_F(OpenBeneath, FollowsLinksToAndAboveTheRootAndMakesWhatIsMissing) {
  fs::create_directory(at("real"));
  fs::create_symlink(at("real"), at("root-link"));
  SystemResult<Directory> made = Directory::open_beneath(at("root-link/new-root"), "a/b", Directory::Missing::create);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path(), at("root-link/new-root/a/b"));
  EXPECT_TRUE(made->create_if_missing("file"));
  EXPECT_TRUE(fs::exists(at("real/new-root/a/b/file")));
  EXPECT_TRUE(Directory::open_for_append_beneath(at("root-link/new-root"), "a/b/file"));
  EXPECT_EQ(Directory::read_file_beneath(at("root-link/new-root"), "a/b/file", 16).status, FileContent::Status::read);
  EXPECT_EQ(Directory::read_file_beneath(at("root-link/new-root"), "a/none/file", 16).status,
            FileContent::Status::missing);
  EXPECT_EQ(error_number(Directory::open_beneath(at("real"), "missing/x", Directory::Missing::fail)), ENOENT);
  EXPECT_EQ(error_number(Directory::open_beneath(at("real"), "new-root/../new-root", Directory::Missing::fail)),
            EINVAL);
}

// Right below the root and deeper down alike: a regular file opens and reads
// in parts of at most the buffer's size; a link at the name, a FIFO (without
// waiting for a writer) and a directory are refused.
TEST_F(OpenBeneath, OpensOnlyARegularFileForReadingAndReadsItInParts) {
  for (const std::string folder : {"", "a/"}) {
    fs::create_directories(at(folder + "dir"));
    std::ofstream(at(folder + "file"), std::ios::binary) << "abcdefg";
    fs::create_symlink(at(folder + "file"), at(folder + "link"));
    ASSERT_EQ(::mkfifo(at(folder + "fifo").c_str(), 0666), 0);
    const SystemResult<UniqueFd> file = Directory::open_for_reading_beneath(root_.string(), folder + "file");
    ASSERT_TRUE(file) << folder;
    std::array<char, 3> buffer;
    std::string parts;
    for (SystemResult<std::size_t> count = read_some(*file, buffer); count && *count > 0;
         count = read_some(*file, buffer)) {
      parts.append(buffer.data(), *count).append("|");
    }
    EXPECT_EQ(parts, "abc|def|g|") << folder;
    EXPECT_EQ(error_number(Directory::open_for_reading_beneath(root_.string(), folder + "link")), ELOOP) << folder;
    EXPECT_EQ(error_number(Directory::open_for_reading_beneath(root_.string(), folder + "fifo")), ENXIO) << folder;
    EXPECT_EQ(error_number(Directory::open_for_reading_beneath(root_.string(), folder + "dir")), ENXIO) << folder;
    EXPECT_EQ(error_number(Directory::open_for_reading_beneath(root_.string(), folder + "none")), ENOENT) << folder;
  }
}

TEST_F(OpenBeneath, TakesAnEmptyRootAsTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  const SystemResult<Directory> made = Directory::open_beneath("", "a/b", Directory::Missing::create);
  fs::current_path(previous);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path(), "a/b");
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
    {"LinkToTheSource", [](const fs::path& path) { fs::create_symlink("from", path); }, fs::file_type::symlink},
    {"LinkToNothing", [](const fs::path& path) { fs::create_symlink("absent", path); }, fs::file_type::symlink},
};

void PrintTo(const TakenName& taken, std::ostream* out) { *out << taken.name; }

class RenameOntoATakenName : public ScratchDirectory, public testing::WithParamInterface<TakenName> {};

TEST_P(RenameOntoATakenName, IsRefusedAndLeavesBothEntriesWhole) {
  std::ofstream(at("from"), std::ios::binary) << "new";
  GetParam().make(at("taken"));
  EXPECT_EQ(error_number(opened(root_.string()).rename_without_replacing("from", "taken")), EEXIST);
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

// Threads that each add one to "count" `kAdditions` times, each time under a
// lock of their own; false when a lock could not be taken.
bool add_under_locks(const LockerCase& locker, const std::string& root) {
  const Directory directory = opened(root);
  std::atomic<bool> all_locked = true;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kLockingThreads; ++thread) {
    threads.emplace_back([&] {
      for (int addition = 0; addition < kAdditions; ++addition) {
        if (!locker.while_locked(directory, [&] { add_one(root + "/count"); })) all_locked = false;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return all_locked;
}

class EveryLocker : public ScratchDirectory, public testing::WithParamInterface<LockerCase> {};

// Two processes, each with two threads: every lock excludes every other,
// whichever thread or process holds it.
TEST_P(EveryLocker, ExcludesOtherOpenFileDescriptionsOfThisProcessAndOthers) {
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(add_under_locks(GetParam(), root_.string()) ? 0 : 1);
  EXPECT_TRUE(add_under_locks(GetParam(), root_.string()));
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  long count = 0;
  std::ifstream(at("count")) >> count;
  EXPECT_EQ(count, 2 * kLockingThreads * kAdditions);
}

INSTANTIATE_TEST_SUITE_P(Lockers, EveryLocker, testing::ValuesIn(kLockers),
                         [](const testing::TestParamInfo<LockerCase>& locker) {
                           return std::string(locker.param.name);
                         });

}  // namespace
}  // namespace worktree_runtime::platform
