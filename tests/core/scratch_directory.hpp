#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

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
// `text` in UTF-16. Bytes that are not UTF-8 have no UTF-16 form: each byte
// of such a text above 0x7F is given as the lone surrogate U+DC00 plus the
// byte, UTF-16 that is no Unicode text in turn (as Python's surrogateescape).
inline std::wstring wide_text(const std::string& text) {
  const int length = static_cast<int>(text.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size == 0 && !text.empty()) {
    std::wstring escaped;
    for (const unsigned char byte : text) escaped += static_cast<wchar_t>(byte < 0x80 ? byte : 0xDC00 + byte);
    return escaped;
  }
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
  return wide;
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

// The system's own path separator, as the core joins paths with it.
inline const std::string kSeparator(1, static_cast<char>(std::filesystem::path::preferred_separator));

// placed() for a path that the core formed below "{root}": its parts below
// the root are parted by the system's own separator, up to a "{join}" mark
// where the core joined a text as it is written: the mark stands for the
// separator, and the text after it is kept. Any other text is kept whole.
inline std::string placed_path(const std::string& text, const std::string& root) {
  constexpr std::string_view kMark = "{root}";
  constexpr std::string_view kJoin = "{join}";
  if (!text.starts_with(kMark)) return text;
  const std::size_t join = text.find(kJoin);
  std::string below = text.substr(kMark.size(), join - kMark.size());
  std::ranges::replace(below, '/', kSeparator.front());
  if (join != std::string::npos) below += kSeparator + text.substr(join + kJoin.size());
  return root + below;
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

// The folder of the running test program, where the build puts the programs
// that the tests start.
inline std::filesystem::path test_program_folder() {
#ifdef _WIN32
  std::wstring program(MAX_PATH, L'\0');
  program.resize(::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
  return std::filesystem::path(program).parent_path();
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

#ifdef _WIN32
// No real git runs under Wine: the Windows build makes a stand-in git.exe in
// git-stand-in/ beside the test program (tests/windows/git_stand_in.cpp),
// which goes first on PATH once per process.
inline void put_git_stand_in_first_on_path() {
  static const bool put = [] {
    const std::filesystem::path folder = test_program_folder() / "git-stand-in";
    std::wstring path(32767, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
    return ::SetEnvironmentVariableW(L"PATH", (folder.wstring() + L";" + path).c_str()) != 0;
  }();
  ASSERT_TRUE(put) << "PATH could not be set";
}
#endif

// A scratch directory for git (real git, or on Windows the stand-in): git
// looks no higher and reads no user or system configuration, and the
// directory is the user's home.
class GitScratchDirectory : public ScratchDirectory {
 protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
#ifdef _WIN32
    put_git_stand_in_first_on_path();
#endif
    set_environment_variable("GIT_CEILING_DIRECTORIES", root_.string());
    set_environment_variable("GIT_CONFIG_NOSYSTEM", "1");
    set_environment_variable("HOME", root_.string());
    set_environment_variable("USERPROFILE", root_.string());
    unset_environment_variable("QUORBEL_REPO_ROOT");
  }

  // Runs git with `arguments` in the scratch directory; it must succeed.
  void git(const std::vector<std::string>& arguments) {
    std::vector<std::string> command_line{"git"};
    command_line.insert(command_line.end(), arguments.begin(), arguments.end());
    const platform::ProcessResult result =
        platform::run_process(command_line, root_.string(), std::chrono::seconds(30), std::size_t{1} << 20);
    std::string shown;
    for (const std::string& argument : command_line) shown += argument + " ";
    ASSERT_EQ(result.outcome, platform::ProcessResult::Outcome::exited) << shown << result.error.description();
    ASSERT_EQ(result.exit_code, 0) << shown << result.standard_error;
  }

  // Makes each folder of `relatives`, whose parts are parted by "/", below
  // the root, with the folders on the way.
  void make_directories(std::initializer_list<std::string_view> relatives) {
    for (const std::string_view relative : relatives) std::filesystem::create_directories(at(std::string(relative)));
  }

  // main/ with one commit on main, and linked/ on branch feature.
  void make_repository_with_linked_worktree() {
    ASSERT_NO_FATAL_FAILURE(git({"init", "-q", "-b", "main", "main"}));
    ASSERT_NO_FATAL_FAILURE(
        git({"-C", "main", "-c", "user.email=a@b", "-c", "user.name=n", "commit", "-q", "--allow-empty", "-m", "i"}));
    ASSERT_NO_FATAL_FAILURE(git({"-C", "main", "worktree", "add", "-q", "../linked", "-b", "feature"}));
  }
};

}  // namespace worktree_runtime
