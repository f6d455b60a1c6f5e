#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include "platform/filesystem.hpp"
#include "platform/process_environment.hpp"
#include "platform/unique_fd.hpp"
#include "platform/windows_support.hpp"
#include "support/text.hpp"

namespace worktree_runtime::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 65536;

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool ends_with_ignoring_case(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         ::CompareStringOrdinal(text.data() + text.size() - suffix.size(), static_cast<int>(suffix.size()),
                                suffix.data(), static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

// Whether `path` is taken from the current directory: it has neither a
// drive nor a root.
bool is_relative(std::wstring_view path) {
  return !(path.size() >= 2 && path[1] == L':') && !(!path.empty() && (path[0] == L'\\' || path[0] == L'/'));
}

// The program that `name` starts: a name with a directory part is taken as
// it is written, a relative one from `working_directory`, the child's, as
// on POSIX systems, where the child enters that directory
// before it starts the program; a bare name is looked for in each directory
// of PATH in turn, and only there (never in the current directory), as
// itself when it has an extension, else as "<name>.exe" and then
// "<name>.cmd", the two forms in which git is installed. Nothing when it is
// not found.
std::optional<std::wstring> find_program(const std::wstring& name, const std::wstring& working_directory) {
  if (name.find_first_of(L"/\\:") != std::wstring::npos) {
    const std::wstring path =
        is_relative(name) && !working_directory.empty() ? working_directory + L'\\' + name : name;
    return is_file(path) ? std::optional(path) : std::nullopt;
  }
  const bool has_extension = name.find(L'.') != std::wstring::npos;
  const std::array<std::wstring, 2> candidates = has_extension
                                                     ? std::array<std::wstring, 2>{name, L""}
                                                     : std::array<std::wstring, 2>{name + L".exe", name + L".cmd"};
  const std::wstring search_path = wide(Environment::live().value("PATH").value_or(""));
  std::wstring_view remaining = search_path;
  while (!remaining.empty()) {
    const std::size_t end = std::min(remaining.find(L';'), remaining.size());
    std::wstring directory(remaining.substr(0, end));
    remaining.remove_prefix(std::min(end + 1, remaining.size()));
    std::erase(directory, L'"');
    if (directory.empty()) continue;
    if (directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';
    for (const std::wstring& candidate : candidates) {
      if (!candidate.empty() && is_file(directory + candidate)) return directory + candidate;
    }
  }
  return std::nullopt;
}

// Appends `argument` to a command line so that a program that splits its
// command line by the Microsoft C runtime's rules gets it back unchanged.
// Within quotes, backslashes are literal except before a quote or the closing
// quote, where each one is doubled.
void append_argument(std::wstring& command_line, std::wstring_view argument, bool always_quote) {
  if (!command_line.empty()) command_line += L' ';
  if (!always_quote && !argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    command_line += argument;
    return;
  }
  command_line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t character : argument) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    command_line.append(character == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    command_line += character;
  }
  command_line.append(2 * backslashes, L'\\');
  command_line += L'"';
}

// What CreateProcessW starts: the program and its whole command line.
struct Invocation {
  std::wstring program;
  std::wstring command_line;
};

// The command interpreter of the system directory, not whichever COMSPEC
// names.
std::wstring command_interpreter() {
  std::wstring directory(MAX_PATH, L'\0');
  directory.resize(::GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size())));
  return directory + L"\\cmd.exe";
}

// A batch file runs in cmd.exe, which reads the rest of its command line
// again: every argument is quoted, so that & | < > ^ stay literal, and
// characters that cmd.exe acts on even within quotes (% expands a variable,
// a quote ends the quoting, a line break ends the command) are refused.
std::optional<Invocation> batch_invocation(const std::wstring& script, const std::vector<std::wstring>& arguments) {
  std::wstring inner;
  append_argument(inner, script, true);
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    if (arguments[index].find_first_of(L"%\"\r\n") != std::wstring::npos) return std::nullopt;
    append_argument(inner, arguments[index], true);
  }
  // With /s, cmd.exe takes off the first and the last quote of what follows
  // /c and runs the rest as it is.
  return Invocation{command_interpreter(), L"cmd.exe /d /v:off /s /c \"" + inner + L"\""};
}

// How to start `arguments` in `directory`, or the reason it cannot be.
SystemResult<Invocation> invocation_of(const std::vector<std::string>& arguments, const std::wstring& directory) {
  std::vector<std::wstring> wide_arguments;
  for (const std::string& argument : arguments) wide_arguments.push_back(wide(argument));
  const std::optional<std::wstring> program = find_program(wide_arguments[0], directory);
  if (!program) return SystemError{ERROR_FILE_NOT_FOUND};
  if (ends_with_ignoring_case(*program, L".cmd") || ends_with_ignoring_case(*program, L".bat")) {
    std::optional<Invocation> batch = batch_invocation(*program, wide_arguments);
    if (!batch) return SystemError{ERROR_BAD_ARGUMENTS};
    return *batch;
  }
  Invocation invocation{*program, {}};
  for (const std::wstring& argument : wide_arguments) append_argument(invocation.command_line, argument, false);
  return invocation;
}

// The read end of a pipe from the child, read with overlapped calls so that
// one thread waits for both pipes, the child and the deadline at once.
class PipeReader {
 public:
  PipeReader(UniqueFd pipe, UniqueFd event) : pipe_(std::move(pipe)), event_(std::move(event)) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    if (!pending_) return;
    // The system writes into the buffer until the read is over.
    ::CancelIoEx(pipe_.get(), &overlapped_);
    DWORD count;
    ::GetOverlappedResult(pipe_.get(), &overlapped_, &count, TRUE);
  }

  bool open() const { return static_cast<bool>(pipe_); }
  HANDLE event() const { return event_.get(); }

  // Starts a read unless one is under way; the event is set when it is over.
  void start() {
    if (pending_ || !pipe_) return;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (::ReadFile(pipe_.get(), buffer_->data(), static_cast<DWORD>(buffer_->size()), nullptr, &overlapped_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
    } else {
      pipe_.reset();  // the writers are gone, or the pipe failed
    }
  }

  // Whether the read under way is over.
  bool done() const { return pending_ && ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

  // Appends what the finished read brought to `sink`; closes the pipe at its
  // end.
  void collect(std::string& sink) {
    DWORD count = 0;
    const bool read = ::GetOverlappedResult(pipe_.get(), &overlapped_, &count, FALSE);
    pending_ = false;
    if (read) {
      sink.append(buffer_->data(), count);
    } else {
      pipe_.reset();
    }
  }

  // Once the child has exited, all it wrote is in the pipe or in a finished
  // read: takes that without waiting for the end, which a grandchild holding
  // the pipe would delay. A grandchild that keeps writing is cut off at
  // `max_bytes`.
  void collect_remaining(std::string& sink, std::size_t max_bytes) {
    start();
    while (done() && sink.size() <= max_bytes) {
      collect(sink);
      start();
    }
  }

 private:
  UniqueFd pipe_;
  UniqueFd event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  std::unique_ptr<std::array<char, kReadSize>> buffer_ = std::make_unique<std::array<char, kReadSize>>();
};

struct ChildPipe {
  UniqueFd write_end;                  // inheritable, for the child
  std::unique_ptr<PipeReader> reader;  // in one place while a read is under way
};

// A pipe whose read end is ours, for overlapped reads, and whose write end a
// child can inherit. Anonymous pipes cannot be read with overlapped calls: it
// is a named pipe of a name no other pipe has, of which only the first
// instance is taken. A process that other code of the caller starts meanwhile
// with every inheritable handle may inherit the write end, which holds up
// nothing here: a run stops reading once its own child has exited.
SystemResult<ChildPipe> make_pipe() {
  static std::atomic<unsigned> pipes_made{0};
  const std::wstring name = L"\\\\.\\pipe\\worktree-runtime-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(pipes_made++) + L"-" + wide(support::random_alphanumerics(8));
  UniqueFd read_end(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kReadSize, 0, nullptr));
  if (!read_end) return SystemError::last();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueFd write_end(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end) return SystemError::last();
  UniqueFd event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return SystemError::last();
  return ChildPipe{std::move(write_end), std::make_unique<PipeReader>(std::move(read_end), std::move(event))};
}

// The caller's standard input as a handle the child can inherit; none when
// the caller has none.
UniqueFd inheritable_standard_input() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE duplicate = nullptr;
  if (input == nullptr || input == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), input, ::GetCurrentProcess(), &duplicate, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return UniqueFd();
  }
  return UniqueFd(duplicate);
}

// The attribute list that lets the child inherit exactly `handles`.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = SystemError::last();
      return;
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = SystemError::last();
    }
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  // The list, or why it could not be made.
  SystemResult<LPPROC_THREAD_ATTRIBUTE_LIST> get() const {
    if (error_.number != 0) return error_;
    return list_;
  }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  SystemError error_;
};

// A job that ends every process in it when it is closed.
SystemResult<UniqueFd> make_job() {
  UniqueFd job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return SystemError::last();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return SystemError::last();
  }
  return job;
}

// A started child in a job of its own, which holds what it starts in turn.
// Unless its exit was seen, the whole job is ended when the owner goes, and
// the child waited for.
class Child {
 public:
  Child(UniqueFd job, UniqueFd process) : job_(std::move(job)), process_(std::move(process)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (exited_) {
      // What the child left running goes on, as it would on POSIX systems.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
      return;
    }
    end_job();
    ::WaitForSingleObject(process_.get(), INFINITE);
  }

  HANDLE process() const { return process_.get(); }

  void end_job() const { ::TerminateJobObject(job_.get(), 1); }

  // The exit code, once the process handle has been signalled.
  ProcessResult::Outcome see_exit(ProcessResult& result) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      result.error = SystemError::last();
      return ProcessResult::Outcome::wait_failed;
    }
    exited_ = true;
    result.exit_code = static_cast<int>(code);
    return ProcessResult::Outcome::exited;
  }

 private:
  UniqueFd job_;
  UniqueFd process_;
  bool exited_ = false;
};

// Starts `invocation` suspended, puts it in a new job before it runs a single
// instruction, and lets it run: the started child, or why it did not start.
SystemResult<std::unique_ptr<Child>> spawn(Invocation& invocation, const std::wstring& directory,
                                                        const UniqueFd& output, const UniqueFd& error) {
  const UniqueFd input = inheritable_standard_input();
  std::vector<HANDLE> inherited{output.get(), error.get()};
  if (input) inherited.push_back(input.get());
  const InheritedHandles handles(inherited);
  const SystemResult<LPPROC_THREAD_ATTRIBUTE_LIST> list = handles.get();
  if (!list) return list.error();
  SystemResult<UniqueFd> job = make_job();
  if (!job) return job.error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error.get();
  startup.lpAttributeList = *list;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(invocation.program.c_str(), invocation.command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, directory.c_str(),
                        &startup.StartupInfo, &started)) {
    return SystemError::last();
  }
  const UniqueFd thread(started.hThread);
  UniqueFd process(started.hProcess);
  if (!::AssignProcessToJobObject(job->get(), process.get())) {
    // It has not run yet: ending it alone leaves nothing behind.
    const SystemError failure = SystemError::last();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return failure;
  }
  auto child = std::make_unique<Child>(std::move(*job), std::move(process));
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return SystemError::last();
  return child;
}

bool exceeds(const ProcessResult& result, std::size_t max_output_bytes) {
  return result.standard_output.size() > max_output_bytes || result.standard_error.size() > max_output_bytes;
}

DWORD wait_timeout_ms(Clock::time_point deadline) {
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(remaining, 0, INFINITE - 1));
}

}  // namespace

// A child shares the caller's console and gets its Ctrl-C from the console
// itself: nothing is passed on, and no interrupt is taken from the source.
void set_interrupt_source(const InterruptSource* /*source*/) {}

ProcessResult run_process(const std::vector<std::string>& arguments, std::string_view working_directory,
                          std::chrono::milliseconds limit, std::size_t max_output_bytes) {
  ProcessResult result;
  const Clock::time_point deadline = Clock::now() + limit;
  result.error = {ERROR_INVALID_PARAMETER};
  if (arguments.empty() || holds_nul(working_directory)) return result;
  for (const std::string& argument : arguments) {
    if (holds_nul(argument)) return result;
  }
  const std::wstring directory = wide(working_directory);
  SystemResult<Invocation> invocation = invocation_of(arguments, directory);
  if (!invocation) {
    result.error = invocation.error();
    return result;
  }
  SystemResult<ChildPipe> output = make_pipe();
  if (!output) {
    result.error = output.error();
    return result;
  }
  SystemResult<ChildPipe> error = make_pipe();
  if (!error) {
    result.error = error.error();
    return result;
  }
  ChildPipe& output_pipe = *output;
  ChildPipe& error_pipe = *error;
  PipeReader& output_reader = *output_pipe.reader;
  PipeReader& error_reader = *error_pipe.reader;
  SystemResult<std::unique_ptr<Child>> started =
      spawn(*invocation, directory, output_pipe.write_end, error_pipe.write_end);
  // Only the child holds the write ends now: the pipes end when it does.
  output_pipe.write_end.reset();
  error_pipe.write_end.reset();
  if (!started) {
    result.error = started.error();
    return result;
  }
  result.error = {};
  Child& child = **started;

  std::optional<ProcessResult::Outcome> exit_outcome;
  while (!exit_outcome) {
    if (Clock::now() >= deadline) {
      result.outcome = ProcessResult::Outcome::timed_out;
      return result;  // the child's job is ended and the child waited for on the way out
    }
    output_reader.start();
    error_reader.start();
    std::array<HANDLE, 3> watched{child.process()};
    DWORD count = 1;
    for (const PipeReader* reader : {&output_reader, &error_reader}) {
      if (reader->open()) watched[count++] = reader->event();
    }
    const DWORD woken = ::WaitForMultipleObjects(count, watched.data(), FALSE, wait_timeout_ms(deadline));
    if (woken == WAIT_FAILED) {
      result.outcome = ProcessResult::Outcome::wait_failed;
      result.error = SystemError::last();
      return result;
    }
    if (output_reader.done()) output_reader.collect(result.standard_output);
    if (error_reader.done()) error_reader.collect(result.standard_error);
    if (exceeds(result, max_output_bytes)) {
      result.outcome = ProcessResult::Outcome::output_overflow;
      return result;  // the child's job is ended and the child waited for on the way out
    }
    if (::WaitForSingleObject(child.process(), 0) == WAIT_OBJECT_0) exit_outcome = child.see_exit(result);
  }
  output_reader.collect_remaining(result.standard_output, max_output_bytes);
  error_reader.collect_remaining(result.standard_error, max_output_bytes);
  if (exceeds(result, max_output_bytes)) {
    child.end_job();  // whatever kept writing after the child exited
    result.outcome = ProcessResult::Outcome::output_overflow;
  } else {
    result.outcome = *exit_outcome;
  }
  return result;
}

}  // namespace worktree_runtime::platform
