#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <stdlib.h>
#include <sys/stat.h>
#endif

namespace worktree_runtime {

// set_environment_variable and unset_environment_variable change the
// process's live environment, the one the core reads (on Windows the system's
// own, through GetEnvironmentVariableW, not the C library's copy of it).
// make_fifo makes a FIFO at `path`, make_symlink and make_directory_symlink a
// symbolic link at `link` to `target`. Where the system makes no such thing
// they skip the running test, which must then stop (testing::Test::IsSkipped();
// a fixture's SetUp stops it by itself).
#ifdef _WIN32
// Windows looks up variable and file names in any letter case.
inline constexpr bool kNamesIgnoreLetterCase = true;
inline std::wstring wide_text(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}
inline void set_environment_variable(const std::string& name, const std::string& value) {
  ASSERT_TRUE(::SetEnvironmentVariableW(wide_text(name).c_str(), wide_text(value).c_str())) << name;
}
inline void unset_environment_variable(const std::string& name) {
  ::SetEnvironmentVariableW(wide_text(name).c_str(), nullptr);
}
inline void make_fifo(const std::filesystem::path&) { GTEST_SKIP() << "a FIFO is a POSIX file type"; }
// Wine's CreateSymbolicLinkW reports success and makes nothing, and Windows
// makes a link without the administrator's rights only in developer mode: the
// link is looked for afterwards.
inline void make_windows_link(const std::filesystem::path& target, const std::filesystem::path& link, DWORD kind) {
  ::CreateSymbolicLinkW(link.c_str(), std::filesystem::path(target).make_preferred().c_str(),
                        kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system made no symbolic link (Wine makes none; Windows, only in developer mode)";
  }
}
inline void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  make_windows_link(target, link, 0);
}
inline void make_directory_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  make_windows_link(target, link, SYMBOLIC_LINK_FLAG_DIRECTORY);
}
#else
inline constexpr bool kNamesIgnoreLetterCase = false;
inline void set_environment_variable(const std::string& name, const std::string& value) {
  ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0) << name;
}
inline void unset_environment_variable(const std::string& name) { ::unsetenv(name.c_str()); }
inline void make_fifo(const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path; }
inline void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_symlink(target, link);
}
inline void make_directory_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directory_symlink(target, link);
}
#endif

// A new, empty directory of a random name in the system's temporary folder.
inline std::filesystem::path make_temporary_directory() {
  static std::mt19937_64 random{std::random_device{}()};
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  while (true) {
    const std::filesystem::path candidate = folder / ("core-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) return candidate;
  }
}

// The bytes of a file; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Writes `text` as the whole file at `path`, making the folders on the way.
inline void write_text_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// `text` with every "{root}" in it replaced by `root`: test tables name
// paths below a scratch directory that exists only once the test runs.
inline std::string placed(std::string text, const std::string& root) {
  constexpr std::string_view kMark = "{root}";
  for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + root.size())) {
    text.replace(at, kMark.size(), root);
  }
  return text;
}

// The process's current directory moved for a scope, and back afterwards.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::filesystem::path& directory) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~ScopedCurrentDirectory() { std::filesystem::current_path(previous_); }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// A fresh, canonical directory per test, removed afterwards.
class ScratchDirectory : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::canonical(make_temporary_directory());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The path of `relative`, whose parts are parted by "/", below the root, in
  // the system's own separators.
  std::string at(const std::string& relative) const {
    return (root_ / std::filesystem::path(relative).make_preferred()).string();
  }

  std::filesystem::path root_;
};

// A scratch directory for real git: git looks no higher and reads no user or
// system configuration.
class GitScratchDirectory : public ScratchDirectory {
 protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    set_environment_variable("GIT_CEILING_DIRECTORIES", root_.string());
    set_environment_variable("GIT_CONFIG_NOSYSTEM", "1");
    set_environment_variable("HOME", root_.string());
    unset_environment_variable("QUORBEL_REPO_ROOT");
  }

  // Runs `script` with sh in the scratch directory; it must succeed.
  void shell(const std::string& script) {
    const std::string command = "cd '" + root_.string() + "' && (" + script + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
  }

  // main/ with one commit on main, and linked/ on branch feature.
  void make_repository_with_linked_worktree() {
    shell(
        "git init -q -b main main && git -C main -c user.email=a@b -c user.name=n commit -q --allow-empty -m i"
        " && git -C main worktree add -q ../linked -b feature");
  }
};

}  // namespace worktree_runtime
