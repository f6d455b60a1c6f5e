#include "platform/process.hpp"
#include "platform/process_environment.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "scratch_directory.hpp"

namespace worktree_runtime::platform {
namespace {

using namespace std::chrono_literals;
using Outcome = ProcessResult::Outcome;

constexpr std::size_t kOutputCap = 8 << 20;

// The UTF-8 text of `path`, and the path of a UTF-8 text.
std::string text_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
std::filesystem::path path_of(const std::string& text) { return std::u8string(text.begin(), text.end()); }

// The program of tests/core/test_child.cpp, built beside this one.
std::string test_child() {
#ifdef _WIN32
  return text_of(test_program_folder() / "test_child.exe");
#else
  return text_of(test_program_folder() / "test_child");
#endif
}

// What a child does: as an sh script on POSIX systems, and as the steps of
// the test child on Windows, which has no sh. "$1" in either stands for the
// first parameter of the run.
struct Behaviour {
  std::string script;
  std::vector<std::string> steps;
};

// `first`, then `second`.
Behaviour then(const Behaviour& first, const Behaviour& second) {
  Behaviour both{first.script + "; " + second.script, first.steps};
  both.steps.insert(both.steps.end(), second.steps.begin(), second.steps.end());
  return both;
}

// The command that runs `behaviour` with `parameter` as "$1".
std::vector<std::string> command(const Behaviour& behaviour, const std::string& parameter = "") {
#ifdef _WIN32
  std::vector<std::string> arguments{test_child()};
  for (const std::string& step : behaviour.steps) {
    std::string argument = step;
    for (std::size_t at = argument.find("$1"); at != std::string::npos; at = argument.find("$1", at + parameter.size())) {
      argument.replace(at, 2, parameter);
    }
    arguments.push_back(argument);
  }
  return arguments;
#else
  return {"sh", "-c", behaviour.script, "child", parameter};
#endif
}

ProcessResult run(const Behaviour& behaviour, std::chrono::milliseconds limit = 5000ms, std::string_view dir = ".") {
  return run_process(command(behaviour), dir, limit, kOutputCap);
}

#ifdef _WIN32
// The handles this process holds: the values below 65536 that name one.
// (Wine's GetProcessHandleCount answers 0 whatever is open.)
std::size_t open_handles() {
  std::size_t count = 0;
  for (std::uintptr_t value = 4; value < (1u << 16); value += 4) {
    DWORD flags;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

// No process that this one started is running: a Windows process leaves no
// zombie, and what a finished child holds is its handle, which
// open_handles() counts.
void expect_no_children() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W process{};
  process.dwSize = sizeof process;
  for (bool more = ::Process32FirstW(snapshot, &process); more; more = ::Process32NextW(snapshot, &process)) {
    EXPECT_NE(process.th32ParentProcessID, ::GetCurrentProcessId()) << "pid " << process.th32ProcessID;
  }
  ::CloseHandle(snapshot);
}
#else
std::size_t open_handles() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// No child of this process is left, running or as a zombie.
void expect_no_children() {
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}
#endif

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
  const ProcessResult result =
      run({"printf out; printf err >&2; exit 3", {"out", "out", "err", "err", "exit", "3"}});
  EXPECT_EQ(result.outcome, Outcome::exited);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.standard_output, "out");
  EXPECT_EQ(result.standard_error, "err");
}

class InADirectory : public ScratchDirectory {};

TEST_F(InADirectory, RunsInTheGivenDirectory) {
  const ProcessResult result = run({"pwd -P | tr -d '\\n'", {"pwd"}}, 5000ms, root_.string());
  ASSERT_EQ(result.outcome, Outcome::exited);
  EXPECT_TRUE(std::filesystem::equivalent(path_of(result.standard_output), root_))
      << result.standard_output;
}

// A program named by a relative path is taken from the working directory,
// which the child starts in, not from the caller's.
TEST_F(InADirectory, StartsAProgramNamedRelativeToIt) {
  const std::filesystem::path program = path_of(test_child());
  std::filesystem::create_directory(root_ / "bin");
  std::filesystem::copy_file(program, root_ / "bin" / program.filename());
  const std::string relative = text_of(std::filesystem::path("bin") / program.filename());
  const ProcessResult result = run_process({relative, "out", "found"}, root_.string(), 5000ms, kOutputCap);
  EXPECT_EQ(result.outcome, Outcome::exited) << result.error.description();
  EXPECT_EQ(result.standard_output, "found");
}

TEST(RunProcess, DrainsOutputsLargerThanAPipe) {
  // Four MiB on each stream: a runner that reads one pipe at a time deadlocks.
  const ProcessResult result = run({"head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2",
                                    {"out-bytes", "4194304", "err-bytes", "4194304"}});
  EXPECT_EQ(result.outcome, Outcome::exited);
  EXPECT_EQ(result.standard_output.size(), 4194304u);
  EXPECT_EQ(result.standard_error.size(), 4194304u);
}

#ifndef _WIN32
// Whether posix_spawnp here tells its caller that the child could not start.
// Under qemu-user it cannot: qemu runs the child of a vfork as a fork, so the
// failure never reaches the parent, and the child just exits with 127.
bool spawn_reports_start_failures() {
  char program[] = "no-such-program-anywhere";
  char* const argv[] = {program, nullptr};
  pid_t pid;
  const int failure = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (failure == 0) ::waitpid(pid, nullptr, 0);
  return failure != 0;
}
#endif

const Behaviour kDoesNothing{"true", {}};

TEST(RunProcess, FailuresOfTheChildsStartAreReported) {
#ifndef _WIN32
  if (!spawn_reports_start_failures()) {
    GTEST_SKIP() << "posix_spawnp on this system does not report a child's failed start (qemu-user)";
  }
#endif
  EXPECT_EQ(run_process({"no-such-program-anywhere"}, ".", 1000ms, kOutputCap).outcome, Outcome::not_started);
  EXPECT_EQ(run_process(command(kDoesNothing), "/no/such/directory", 1000ms, kOutputCap).outcome,
            Outcome::not_started);
  expect_no_children();
}

TEST(RunProcess, RequestsThatCannotStartAreRefused) {
  EXPECT_EQ(run_process(command(kDoesNothing), std::string_view("a\0b", 3), 1000ms, kOutputCap).outcome,
            Outcome::not_started);
  EXPECT_EQ(run_process({}, ".", 1000ms, kOutputCap).outcome, Outcome::not_started);
  expect_no_children();
}

class HangingChild : public testing::TestWithParam<Behaviour> {};

TEST_P(HangingChild, IsKilledAndReapedAtTheLimit) {
  const std::size_t handles = open_handles();
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = run(GetParam(), 300ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.outcome, Outcome::timed_out);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 3s);
  expect_no_children();
  EXPECT_EQ(open_handles(), handles);
}

INSTANTIATE_TEST_SUITE_P(Cases, HangingChild,
                         testing::Values(
                             // closes standard error, keeps running
                             Behaviour{"exec 2>&-; sleep 10", {"close-err", "sleep", "10000"}},
                             // keeps both pipes open
                             Behaviour{"echo partial; exec sleep 10", {"out", "partial\n", "sleep", "10000"}}));

class EndlessWriter : public testing::TestWithParam<Behaviour> {};

TEST_P(EndlessWriter, IsCutOffAtTheOutputCapAndReaped) {
  const std::size_t handles = open_handles();
  const ProcessResult result = run(GetParam(), 60s);
  EXPECT_EQ(result.outcome, Outcome::output_overflow);
  EXPECT_LE(result.standard_output.size() + result.standard_error.size(), 2 * kOutputCap + 65536 * 2);
  expect_no_children();
  EXPECT_EQ(open_handles(), handles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndlessWriter,
    testing::Values(Behaviour{"exec yes", {"flood"}},              // on standard output
                    Behaviour{"exec yes >&2", {"flood-err"}},      // on standard error
                    Behaviour{"yes & sleep 0.2; exit 0",           // a grandchild, after the child exits
                              {"spawn", "-", "1", "flood", "sleep", "200", "exit", "0"}}));

// The processes a child leaves behind before it hangs or floods; each writes
// its pid to the file named by $1 and is in place before the child goes on.
struct Descendants {
  const char* name;
  Behaviour behaviour;
  std::size_t count;
};

// How the child's run ends: killed at the limit or at the output cap.
struct Ending {
  const char* name;
  Behaviour behaviour;
  std::chrono::milliseconds limit;
  Outcome outcome;
};

const Descendants kDescendants[] = {
    {"BackgroundSleep", {"sleep 300 & echo $! >> \"$1\"", {"spawn", "$1", "2", "sleep", "300000"}}, 1},
    // The subshell (the first grandchild) exits at once: its sleep is an
    // orphan, no longer the child's.
    {"OrphanOfASubshell",
     {"(sleep 300 & echo $! >> \"$1\")",
      {"spawn", "-", "7", "spawn", "$1", "2", "sleep", "300000", "touch", "$1.ready", "await", "$1.ready"}},
     1},
    {"NestedShell",
     {"sh -c 'sleep 300 & echo $! >> \"$1\"; echo $$ >> \"$1\"; : > \"$1.ready\"; wait' nested \"$1\" &"
      " until [ -e \"$1.ready\" ]; do sleep 0.01; done",
      {"spawn", "$1", "9", "spawn", "$1", "2", "sleep", "300000", "touch", "$1.ready", "sleep", "300000", "await",
       "$1.ready"}},
     2},
};

// Long enough for the child to start all its descendants first: a process
// takes up to a few hundred milliseconds to start under Wine on a busy machine.
#ifdef _WIN32
constexpr std::chrono::milliseconds kTimeToStartDescendants = 3000ms;
#else
constexpr std::chrono::milliseconds kTimeToStartDescendants = 1000ms;
#endif

const Ending kEndings[] = {
    {"HangsPastTheLimit", {"sleep 300", {"sleep", "300000"}}, kTimeToStartDescendants, Outcome::timed_out},
    {"FloodsPastTheCap", {"exec yes", {"flood"}}, 60s, Outcome::output_overflow},
};

void PrintTo(const Descendants& descendants, std::ostream* out) { *out << descendants.name; }
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }
void PrintTo(const Behaviour& behaviour, std::ostream* out) { *out << behaviour.script; }

std::vector<long> pids_in(const std::string& path) {
  std::vector<long> pids;
  std::ifstream stream(path_of(path));
  for (long pid; stream >> pid;) pids.push_back(pid);
  return pids;
}

#ifdef _WIN32
bool is_running(long pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}
#else
// Running, not a zombie that init has yet to reap.
bool is_running(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && line.substr(name_end + 2, 1) != "Z";
}
#endif

// A killed process may take a moment to finish dying.
bool ends_soon(long pid) {
  for (int check = 0; check < 500 && is_running(pid); ++check) std::this_thread::sleep_for(10ms);
  return !is_running(pid);
}

class LeftBehind : public ScratchDirectory, public testing::WithParamInterface<std::tuple<Descendants, Ending>> {};

TEST_P(LeftBehind, EveryProcessTheChildStartedEndsWithIt) {
  const auto& [descendants, ending] = GetParam();
  const std::string pid_file = at("pids");
  const Behaviour behaviour = then(descendants.behaviour, ending.behaviour);
  const ProcessResult result = run_process(command(behaviour, pid_file), ".", ending.limit, kOutputCap);
  EXPECT_EQ(result.outcome, ending.outcome);
  const std::vector<long> pids = pids_in(pid_file);
  ASSERT_EQ(pids.size(), descendants.count) << "the child did not start them all before its end";
  for (const long pid : pids) EXPECT_TRUE(ends_soon(pid)) << "pid " << pid << " outlived the run";
  expect_no_children();
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftBehind,
                         testing::Combine(testing::ValuesIn(kDescendants), testing::ValuesIn(kEndings)),
                         [](const auto& run) {
                           return std::string(std::get<0>(run.param).name) + std::get<1>(run.param).name;
                         });

// Stands in for the interpreter's Ctrl-C: one interrupt arrives once the file
// it watches exists, which the child writes after setting its trap.
struct TestInterrupts {
  static inline std::string watched_file;
  static inline bool arrived = false;
  static inline int put_backs = 0;

  static bool take_pending() {
    if (arrived || !std::filesystem::exists(watched_file)) return false;
    return arrived = true;
  }
  static void put_back() { ++put_backs; }
};

const InterruptSource kTestInterrupts{TestInterrupts::take_pending, TestInterrupts::put_back};

// A child script ($1 is the watched file) and what the run gives with an
// interrupt forwarded to it.
struct InterruptCase {
  const char* name;
  const char* script;
  std::chrono::milliseconds limit;
  Outcome outcome;
  const char* output;
  int put_backs;
};

void PrintTo(const InterruptCase& interrupt_case, std::ostream* out) { *out << interrupt_case.name; }

class ForwardedInterrupt : public ScratchDirectory, public testing::WithParamInterface<InterruptCase> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows child shares the caller's console and takes each Ctrl-C from it: none is forwarded";
#endif
    ScratchDirectory::SetUp();
    TestInterrupts::watched_file = at("trap-set");
    TestInterrupts::arrived = false;
    TestInterrupts::put_backs = 0;
    set_interrupt_source(&kTestInterrupts);
  }
  void TearDown() override {
    set_interrupt_source(nullptr);
    if (!root_.empty()) ScratchDirectory::TearDown();
  }
};

TEST_P(ForwardedInterrupt, ReachesTheChildsGroupAndIsPutBack) {
  const InterruptCase& expected = GetParam();
  const ProcessResult result =
      run_process({"sh", "-c", expected.script, "child", at("trap-set")}, ".", expected.limit, kOutputCap);
  EXPECT_EQ(result.outcome, expected.outcome);
  EXPECT_EQ(result.standard_output, expected.output);
  EXPECT_EQ(TestInterrupts::put_backs, expected.put_backs);
  expect_no_children();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardedInterrupt,
    testing::Values(InterruptCase{"ChildStopsOnIt",
                                  "trap 'echo interrupted; exit 0' INT; : > \"$1\"; while :; do sleep 0.05; done", 30s,
                                  Outcome::exited, "interrupted\n", 1},
                    // The shell runs its trap once the nested one, hit by the same SIGINT, has ended.
                    InterruptCase{"EveryMemberOfTheGroupGetsIt",
                                  "trap 'echo child' INT; sh -c 'trap \"echo grandchild; exit 0\" INT; : > \"$1\";"
                                  " while :; do sleep 0.05; done' nested \"$1\"",
                                  30s, Outcome::exited, "grandchild\nchild\n", 1},
                    InterruptCase{"ChildIgnoresItAndRunsToTheLimit", "trap '' INT; : > \"$1\"; sleep 300", 1000ms,
                                  Outcome::timed_out, "", 1},
                    InterruptCase{"NoneArrives", "echo done", 30s, Outcome::exited, "done\n", 0}),
    [](const testing::TestParamInfo<InterruptCase>& run) { return std::string(run.param.name); });

TEST(RunProcess, AChildThatExitsYieldsItsOutputWhileAGrandchildHoldsThePipes) {
  const ProcessResult result = run(
      {"sleep 10 & echo done; echo err >&2", {"spawn", "-", "2", "sleep", "10000", "out", "done\n", "err", "err\n"}},
      5000ms);
  EXPECT_EQ(result.outcome, Outcome::exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, "done\n");
  EXPECT_EQ(result.standard_error, "err\n");
  expect_no_children();
}

#ifndef _WIN32
// The descriptors of this process that a child would inherit: those that are
// not close-on-exec.
std::set<int> inheritable_descriptors() {
  std::set<int> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) descriptors.insert(fd);
  }
  return descriptors;
}

// The descriptors that a child of run_process has open, each with what it
// names: "pipe:[…]", "anon_inode:[pidfd]", a path.
std::map<int, std::string> child_descriptors() {
  // The glob's own descriptor on the folder is closed by the time it is tested.
  const ProcessResult result =
      run({"for fd in /proc/$$/fd/*; do [ -e \"$fd\" ] && echo \"${fd##*/} $(readlink \"$fd\")\"; done; true", {}});
  EXPECT_EQ(result.outcome, Outcome::exited);
  std::map<int, std::string> descriptors;
  std::istringstream lines(result.standard_output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    descriptors[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  return descriptors;
}

std::set<int> numbers(const std::map<int, std::string>& descriptors) {
  std::set<int> numbers;
  for (const auto& [number, target] : descriptors) numbers.insert(number);
  return numbers;
}

// Its standard output and error are the run's pipes; no other descriptor of
// the run reaches it.
std::set<int> expected_child_descriptors() {
  std::set<int> expected = inheritable_descriptors();
  expected.insert({STDOUT_FILENO, STDERR_FILENO});
  return expected;
}

#endif

TEST(RunProcess, TheChildInheritsNoDescriptorOfTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "lists the child's descriptors in /proc; InheritsNoHandleOfTheCaller covers Windows";
#else
  EXPECT_EQ(numbers(child_descriptors()), expected_child_descriptors());
#endif
}

#ifndef _WIN32
// What a run opens: the pipes of its child's output and the descriptor that
// tells of its exit.
bool is_made_by_a_run(std::string_view target) {
  return target.starts_with("pipe:") || target == "anon_inode:[pidfd]";
}
#endif

TEST(RunProcess, ConcurrentRunsHandTheirChildrenNoDescriptorOfEachOther) {
#ifdef _WIN32
  GTEST_SKIP() << "lists the child's descriptors in /proc; InheritsNoHandleOfTheCaller covers Windows";
#else
  constexpr int kThreads = 4;
  constexpr int kRuns = 10;
  const std::set<int> expected = expected_child_descriptors();
  std::vector<std::vector<std::map<int, std::string>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (std::vector<std::map<int, std::string>>& runs : seen) {
    threads.emplace_back([&runs] {
      for (int run = 0; run < kRuns; ++run) runs.push_back(child_descriptors());
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Only what the runs open is theirs to keep from each other's children: a
  // sanitizer's runtime may hold a file of its own open for a moment while
  // another thread spawns.
  for (const std::vector<std::map<int, std::string>>& runs : seen) {
    for (const std::map<int, std::string>& descriptors : runs) {
      EXPECT_TRUE(std::ranges::includes(numbers(descriptors), expected));
      for (const auto& [number, target] : descriptors) {
        EXPECT_TRUE(expected.contains(number) || !is_made_by_a_run(target)) << number << " -> " << target;
      }
    }
  }
  expect_no_children();
#endif
}

// Runs in several threads at once: each gets exactly its own child's output,
// and none leaves a handle behind.
TEST(RunProcess, ConcurrentRunsEachGetTheirOwnChildsOutput) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 10;
  const Behaviour echo{"printf %s \"$1\"", {"out", "$1"}};
  const std::size_t handles = open_handles();
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int time = 0; time < kRuns; ++time) {
        const std::string mark = std::to_string(thread) + "-" + std::to_string(time);
        const ProcessResult result = run_process(command(echo, mark), ".", 5000ms, kOutputCap);
        if (result.outcome != Outcome::exited || result.standard_output != mark) {
          mismatches[thread].push_back(mark + " gave " + result.standard_output);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<std::string>& thread_mismatches : mismatches) {
    EXPECT_EQ(thread_mismatches, std::vector<std::string>{});
  }
  EXPECT_EQ(open_handles(), handles);
  expect_no_children();
}

TEST(RunProcess, LeavesNoDescriptorOrChildBehind) {
  const std::size_t handles = open_handles();
  for (int time = 0; time < 20; ++time) ASSERT_EQ(run({"echo hi", {"out", "hi\n"}}).outcome, Outcome::exited);
  EXPECT_EQ(open_handles(), handles);
  expect_no_children();
}

// Each argument arrives as it was given, whatever the platform makes of the
// command line on the way (Windows joins the arguments into one line, which
// the child's C runtime splits again).
class ExactArguments : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ExactArguments, ReachTheChild) {
  std::vector<std::string> arguments{test_child(), "args"};
  arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
  const ProcessResult result = run_process(arguments, ".", 5000ms, kOutputCap);
  ASSERT_EQ(result.outcome, Outcome::exited);
  std::string expected;
  for (const std::string& argument : GetParam()) expected += argument + '\0';
  EXPECT_EQ(result.standard_output, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExactArguments,
                         testing::Values(std::vector<std::string>{"plain", "with space", "", "tab\there"},
                                         std::vector<std::string>{"a\"quote", "\"", "\"\"", "\\\"", "x\\\\\"y"},
                                         std::vector<std::string>{"trailing\\", "two trailing\\\\", "C:\\dir\\",
                                                                  "\\\\server\\share"},
                                         std::vector<std::string>{"&|<>^%!()", "new\nline", "caf\xC3\xA9 \xE2\x9C\x93"}));

// A batch file on PATH, as git is installed as git.cmd: it hands its
// arguments on to the test child, whose exit code is the batch file's.
class BatchFile : public ScratchDirectory {
 protected:
  void SetUp() override {
#ifndef _WIN32
    GTEST_SKIP() << "a .cmd file runs in cmd.exe, which only Windows has";
#endif
    ScratchDirectory::SetUp();
    write_text_file(root_ / "git.cmd", "@\"" + test_child() + "\" %*\r\n");
    previous_path_ = Environment::live().value("PATH").value_or("");
    set_environment_variable("PATH", root_.string() + ";" + previous_path_);
  }
  void TearDown() override {
    if (root_.empty()) return;
    set_environment_variable("PATH", previous_path_);
    ScratchDirectory::TearDown();
  }

  std::string previous_path_;
};

TEST_F(BatchFile, IsFoundOnPathAndGetsItsArgumentsLiterally) {
  const std::vector<std::string> arguments{"with space", "a&b", "a|b", "<in>", "c^d", "(x)", "trailing\\", "!v!"};
  std::vector<std::string> command_line{"git", "args"};
  command_line.insert(command_line.end(), arguments.begin(), arguments.end());
  const ProcessResult result = run_process(command_line, root_.string(), 5000ms, kOutputCap);
  ASSERT_EQ(result.outcome, Outcome::exited) << result.error.description();
  std::string expected;
  for (const std::string& argument : arguments) expected += argument + '\0';
  EXPECT_EQ(result.standard_output, expected);
  EXPECT_FALSE(std::filesystem::exists(root_ / "in"));
}

// What cmd.exe acts on even within quotes cannot be passed literally.
TEST_F(BatchFile, RefusesArgumentsThatCmdWouldReadAgain) {
  for (const std::string argument : {"100%", "%PATH%", "a\"b", "line\nbreak", "line\rbreak"}) {
    const ProcessResult result = run_process({"git", "args", argument}, root_.string(), 5000ms, kOutputCap);
    EXPECT_EQ(result.outcome, Outcome::not_started) << testing::PrintToString(argument);
  }
  expect_no_children();
}

TEST_F(BatchFile, GivesTheExitCodeOfItsChild) {
  const ProcessResult result = run_process({"git", "err", "fatal", "exit", "128"}, root_.string(), 5000ms, kOutputCap);
  EXPECT_EQ(result.outcome, Outcome::exited);
  EXPECT_EQ(result.exit_code, 128);
  EXPECT_EQ(result.standard_error, "fatal");
}

// cmd.exe, the child it starts and what that one starts all end at the limit.
TEST_F(BatchFile, EndsWithEverythingItStartedAtTheLimit) {
  const std::string pid_file = at("pids");
  const ProcessResult result = run_process({"git", "spawn", pid_file, "2", "sleep", "300000", "sleep", "300000"},
                                           root_.string(), 1000ms, kOutputCap);
  EXPECT_EQ(result.outcome, Outcome::timed_out);
  const std::vector<long> pids = pids_in(pid_file);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(ends_soon(pids[0])) << "pid " << pids[0] << " outlived the run";
  expect_no_children();
}

#ifdef _WIN32
// An inheritable event of this process, which a child that inherited it
// could set.
class InheritableEvent {
 public:
  InheritableEvent() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    event_ = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  }
  ~InheritableEvent() { ::CloseHandle(event_); }
  InheritableEvent(const InheritableEvent&) = delete;
  InheritableEvent& operator=(const InheritableEvent&) = delete;

  std::string value() const { return std::to_string(reinterpret_cast<std::uintptr_t>(event_)); }
  bool is_set() const { return ::WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE event_;
};
#endif

TEST(RunProcess, InheritsNoHandleOfTheCaller) {
#ifndef _WIN32
  GTEST_SKIP() << "sets an inherited Windows event; TheChildInheritsNoDescriptorOfTheRun covers POSIX systems";
#else
  const InheritableEvent event;
  const ProcessResult result = run_process({test_child(), "set-event", event.value()}, ".", 5000ms, kOutputCap);
  EXPECT_EQ(result.outcome, Outcome::exited);
  EXPECT_FALSE(event.is_set()) << "the child reached an inheritable handle of the caller";
#endif
}

}  // namespace
}  // namespace worktree_runtime::platform
