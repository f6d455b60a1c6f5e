// The child that the process runner's tests start. It carries out its
// arguments as a list of steps, in order:
//   out TEXT / err TEXT        writes TEXT to standard output / error
//   out-bytes N / err-bytes N  writes N bytes to standard output / error
//   flood / flood-err          writes to standard output / error until that fails
//   close-err                  closes standard error
//   pwd                        writes the current directory's path
//   args ARG...                writes every remaining argument, each followed by a NUL
//   sleep MS                   sleeps for MS milliseconds
//   touch FILE                 makes the empty file FILE
//   await FILE                 waits until FILE exists
//   spawn PIDFILE N ARG...     starts this program with the N arguments ARG..., which
//                              inherits its standard handles, and adds its pid as a line
//                              to PIDFILE ("-": to none)
//   set-event HANDLE           (Windows) sets the event of the handle value HANDLE
//   exit CODE                  exits with CODE
// It exits with 0 after the last step, and with 125 at a step it does not know.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

constexpr int kUnknownStep = 125;

// The path that the UTF-8 text `text` names.
std::filesystem::path path_of(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void write_to(std::FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

void write_count(std::FILE* stream, std::size_t count) { write_to(stream, std::string(count, 'x')); }

void flood(std::FILE* stream) {
  const std::string block(65536, 'y');
  while (std::fwrite(block.data(), 1, block.size(), stream) == block.size() && std::fflush(stream) == 0) {
  }
}

#ifdef _WIN32
std::string narrow(const wchar_t* text) {
  const std::u8string utf8 = std::filesystem::path(text).u8string();
  return std::string(utf8.begin(), utf8.end());
}

void close_standard_error() {
  std::fclose(stderr);
  ::CloseHandle(::GetStdHandle(STD_ERROR_HANDLE));
}

// Starts this program with `arguments`, none of which holds a quote or ends
// in a backslash; the new process inherits every inheritable handle.
long spawn(const std::vector<std::string>& arguments) {
  std::wstring program(MAX_PATH, L'\0');
  program.resize(::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
  std::wstring command_line = L"\"" + program + L"\"";
  for (const std::string& argument : arguments) command_line += L" \"" + path_of(argument).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started)) {
    return -1;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return static_cast<long>(started.dwProcessId);
}
#else
void close_standard_error() { std::fclose(stderr); }

long spawn(const std::vector<std::string>& arguments) {
  std::vector<std::string> owned{"/proc/self/exe"};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}
#endif

int run(const std::vector<std::string>& steps) {
  for (std::size_t at = 0; at < steps.size();) {
    const std::string& step = steps[at++];
    const auto next = [&] { return at < steps.size() ? steps[at++] : std::string(); };
    if (step == "out") {
      write_to(stdout, next());
    } else if (step == "err") {
      write_to(stderr, next());
    } else if (step == "out-bytes") {
      write_count(stdout, std::stoul(next()));
    } else if (step == "err-bytes") {
      write_count(stderr, std::stoul(next()));
    } else if (step == "flood") {
      flood(stdout);
    } else if (step == "flood-err") {
      flood(stderr);
    } else if (step == "close-err") {
      close_standard_error();
    } else if (step == "pwd") {
      const std::u8string directory = std::filesystem::current_path().u8string();
      write_to(stdout, std::string(directory.begin(), directory.end()));
    } else if (step == "args") {
      for (; at < steps.size(); ++at) write_to(stdout, steps[at] + '\0');
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(next())));
    } else if (step == "touch") {
      std::ofstream(path_of(next()));
    } else if (step == "await") {
      const std::filesystem::path awaited = path_of(next());
      while (!std::filesystem::exists(awaited)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (step == "spawn") {
      const std::string pid_file = next();
      const std::size_t count = std::stoul(next());
      const std::vector<std::string> arguments(steps.begin() + static_cast<long>(at),
                                               steps.begin() + static_cast<long>(at + count));
      at += count;
      const long pid = spawn(arguments);
      if (pid < 0) return kUnknownStep;
      if (pid_file != "-") std::ofstream(path_of(pid_file), std::ios::app) << pid << '\n';
#ifdef _WIN32
    } else if (step == "set-event") {
      ::SetEvent(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(next()))));
#endif
    } else if (step == "exit") {
      return std::stoi(next());
    } else {
      return kUnknownStep;
    }
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> steps;
  for (int index = 1; index < argc; ++index) steps.push_back(narrow(argv[index]));
  return run(steps);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
