#include "platform/filesystem.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/file_content.hpp"
#include "platform/windows_support.hpp"

namespace worktree_runtime::platform {

// What CreateFileW is asked for.
struct OpenMode {
  DWORD access;
  DWORD disposition;
};

void close_native_handle(NativeHandle handle) { ::CloseHandle(handle); }

namespace {

// Every file is opened so that other processes may read, write, rename and
// delete it meanwhile, as POSIX systems allow.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

constexpr OpenMode kReading{GENERIC_READ, OPEN_EXISTING};
// Appending only: every write lands at the end, whatever the file's offset.
constexpr OpenMode kAppending{GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS};
constexpr OpenMode kCreatingAnew{GENERIC_WRITE, CREATE_NEW};
constexpr OpenMode kCreatingIfMissing{GENERIC_WRITE, OPEN_ALWAYS};
constexpr OpenMode kLocking{GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS};
// Names the object only, for its metadata and its final path.
constexpr OpenMode kHolding{FILE_READ_ATTRIBUTES, OPEN_EXISTING};
// No access at all: a file whose metadata may not be read has a path all the
// same.
constexpr OpenMode kNaming{0, OPEN_EXISTING};

// The failures that POSIX systems name ELOOP (a link met where none may be
// followed: the system's own code for a loop of links), ENXIO (not a regular
// file), ENOTDIR and EINVAL (a name that is not one entry).
constexpr SystemError kReparsePointRefused{ERROR_CANT_RESOLVE_FILENAME};
constexpr SystemError kNotRegularFile{ERROR_BAD_FILE_TYPE};
constexpr SystemError kNotDirectory{ERROR_DIRECTORY};
constexpr SystemError kNotEntryName{ERROR_INVALID_NAME};

bool is_separator(char character) { return character == '/' || character == '\\'; }

// One entry of a directory: not empty, not "." or "..", no separator, no
// NUL and no colon, which would name a stream of a file.
bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// `fd` when the call that made it opened something, else the reason it did
// not.
SystemResult<UniqueFd> opened(HANDLE handle) {
  UniqueFd fd(handle);
  if (!fd) return SystemError::last();
  return fd;
}

SystemResult<UniqueFd> open_path(const std::wstring& path, const OpenMode& mode, DWORD flags) {
  return opened(::CreateFileW(path.c_str(), mode.access, kShareAll, nullptr, mode.disposition, flags, nullptr));
}

// What `path` names, reparse points followed; directories open too.
SystemResult<UniqueFd> open_followed(std::string_view path, const OpenMode& mode) {
  if (holds_nul(path)) return kNotEntryName;
  return open_path(wide(path), mode, FILE_FLAG_BACKUP_SEMANTICS);
}

SystemResult<BY_HANDLE_FILE_INFORMATION> information(const UniqueFd& fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(fd.get(), &info)) return SystemError::last();
  return info;
}

std::uint64_t size_of(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

bool is_directory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool is_reparse_point(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// The path that the open object has now, as "\\?\C:\..." or
// "\\?\UNC\server\share\...".
SystemResult<std::wstring> final_path(const UniqueFd& fd) {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(fd.get(), path.data(), static_cast<DWORD>(path.size()), VOLUME_NAME_DOS);
    if (length == 0) return SystemError::last();
    // Too small a buffer gives the size that the path and its NUL need.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

// The entry `name` of the open directory `directory`, at the directory's
// path of this moment: a directory moved after it was opened is followed.
SystemResult<std::wstring> entry_path(const UniqueFd& directory, std::string_view name) {
  if (!is_entry_name(name)) return kNotEntryName;
  SystemResult<std::wstring> path = final_path(directory);
  if (!path) return path;
  if (!path->ends_with(L'\\')) *path += L'\\';
  return *path += wide(name);
}

// `fd` unless it is open on a reparse point (a symbolic link, a junction).
SystemResult<UniqueFd> not_reparse_point(SystemResult<UniqueFd> fd) {
  if (!fd) return fd;
  const SystemResult<BY_HANDLE_FILE_INFORMATION> info = information(*fd);
  if (!info) return info.error();
  if (is_reparse_point(info->dwFileAttributes)) return kReparsePointRefused;
  return fd;
}

// Whether the entry at `path`, read by name, is a reparse point. Wine opens
// a link's target even with FILE_FLAG_OPEN_REPARSE_POINT, and only the name
// shows the link there.
bool named_reparse_point(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && is_reparse_point(attributes);
}

// Opens `name` in `directory` as `mode` asks, never through a reparse point
// at the name. A new file is made only where no entry is, a link included:
// that is the failure a taken name gives.
SystemResult<UniqueFd> open_entry(const UniqueFd& directory, std::string_view name, const OpenMode& mode) {
  const SystemResult<std::wstring> path = entry_path(directory, name);
  if (!path) return path.error();
  if (mode.disposition != CREATE_NEW && named_reparse_point(*path)) return kReparsePointRefused;
  return not_reparse_point(open_path(*path, mode, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
}

// `fd` when it is open on a file of a disk, not a directory; else closed.
SystemResult<UniqueFd> only_regular(SystemResult<UniqueFd> fd) {
  if (!fd) return fd;
  if (::GetFileType(fd->get()) != FILE_TYPE_DISK) return kNotRegularFile;
  const SystemResult<BY_HANDLE_FILE_INFORMATION> info = information(*fd);
  if (!info) return info.error();
  if (is_directory(info->dwFileAttributes)) return kNotRegularFile;
  return fd;
}

SystemResult<UniqueFd> open_regular_entry(const UniqueFd& directory, std::string_view name, const OpenMode& mode) {
  return only_regular(open_entry(directory, name, mode));
}

// The whole content of the file just opened, of at most `max_bytes` bytes.
// When the open failed, `missing` for a name that is not there (nor a
// directory on its way), `failed` for anything else.
FileContent read_open_file(SystemResult<UniqueFd> opened_file, std::size_t max_bytes) {
  FileContent content;
  if (!opened_file) {
    if (opened_file.error().not_found()) content.status = FileContent::Status::missing;
    return content;
  }
  const SystemResult<UniqueFd> file = only_regular(std::move(opened_file));
  if (!file) return content;
  const std::optional<std::uint64_t> size = file_size(*file);
  if (!size || *size > max_bytes) return content;
  return read_to_end(*file, *size, max_bytes);
}

// The subdirectory `name` of `directory`, not reached through a reparse
// point.
SystemResult<UniqueFd> open_subdirectory(const UniqueFd& directory, std::string_view name) {
  SystemResult<UniqueFd> fd = open_entry(directory, name, kHolding);
  if (!fd) return fd;
  const SystemResult<BY_HANDLE_FILE_INFORMATION> info = information(*fd);
  if (!info) return info.error();
  if (!is_directory(info->dwFileAttributes)) return kNotDirectory;
  return fd;
}

// Takes the first component off `relative` and returns it. Either separator
// ends a component.
std::string_view take_component(std::string_view& relative) {
  const auto separator = std::find_if(relative.begin(), relative.end(), is_separator);
  const std::size_t length = static_cast<std::size_t>(separator - relative.begin());
  const std::string_view component = relative.substr(0, length);
  relative.remove_prefix(std::min(length + 1, relative.size()));
  return component;
}

// Whether `relative` is empty or ordinary entry names joined by separators:
// a path that stays below whatever it is joined to.
SystemResult<void> stays_below(std::string_view relative) {
  while (!relative.empty()) {
    if (!is_entry_name(take_component(relative))) return kNotEntryName;
  }
  return {};
}

// `relative` below `root` as one path.
std::string beneath(std::string_view root, std::string_view relative) {
  std::string path(root);
  if (!path.empty() && !is_separator(path.back()) && !relative.empty()) path += '\\';
  path += relative;
  return path;
}

// Creates the directory `path` when there is none; an existing one is no
// failure.
SystemResult<void> create_directory(const std::wstring& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
  const SystemError error = SystemError::last();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && is_directory(attributes)) return {};
  return error;
}

struct FindCloser {
  void operator()(HANDLE search) const { ::FindClose(search); }
};

// Size and modification time of the object at `path`, reparse points
// followed.
std::optional<FileStatus> followed_status(const std::wstring& path) {
  const SystemResult<UniqueFd> fd = open_path(path, kHolding, FILE_FLAG_BACKUP_SEMANTICS);
  if (!fd) return std::nullopt;
  const SystemResult<BY_HANDLE_FILE_INFORMATION> info = information(*fd);
  if (!info) return std::nullopt;
  return FileStatus{size_of(info->nFileSizeHigh, info->nFileSizeLow), instant_of(info->ftLastWriteTime)};
}

// Runs `change`, which deletes or replaces the entry at `path`. The
// read-only attribute of a file keeps it from either, where POSIX systems
// leave that to the directory's permissions: when the attribute refused it,
// `change` runs once more without it, which is put back if that fails too.
template <class Change>
SystemResult<void> despite_read_only(const std::wstring& path, Change change) {
  if (change()) return {};
  const SystemError refusal = SystemError::last();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (refusal.number != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return refusal;
  }
  if (change()) return {};
  const SystemError failure = SystemError::last();
  ::SetFileAttributesW(path.c_str(), attributes);
  return failure;
}

}  // namespace

std::optional<std::string> canonicalize(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const SystemResult<UniqueFd> fd = open_followed(path, kNaming);
  if (!fd) return std::nullopt;
  const SystemResult<std::wstring> final = final_path(*fd);
  if (!final) return std::nullopt;
  return narrow(*final);
}

FileContent read_whole_file(std::string_view path, std::size_t max_bytes) {
  if (holds_nul(path)) return FileContent();
  return read_open_file(open_followed(path, kReading), max_bytes);
}

bool exists(std::string_view path) { return static_cast<bool>(open_followed(path, kHolding)); }

std::optional<std::uint64_t> file_size(std::string_view path) {
  const SystemResult<UniqueFd> fd = open_followed(path, kHolding);
  if (!fd) return std::nullopt;
  return file_size(*fd);
}

std::optional<std::uint64_t> file_size(const UniqueFd& fd) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(fd.get(), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

SystemResult<void> make_directories(std::string_view path) {
  if (holds_nul(path) || path.empty()) return kNotEntryName;
  const std::wstring whole = wide(path);
  // Most calls find the directory there already: one look answers them.
  if (const DWORD attributes = ::GetFileAttributesW(whole.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && is_directory(attributes)) {
    return {};
  }
  // Each ancestor in turn; those that cannot be made (a drive, a share, one
  // that exists) leave the answer to the last one.
  for (std::size_t end = 1; end < whole.size(); ++end) {
    if ((whole[end] == L'\\' || whole[end] == L'/') && whole[end - 1] != L'\\' && whole[end - 1] != L'/') {
      (void)create_directory(whole.substr(0, end));
    }
  }
  return create_directory(whole);
}

SystemResult<void> write_all(const UniqueFd& fd, std::string_view bytes) {
  // One call takes at most a DWORD of bytes.
  constexpr std::size_t kLargestWrite = 1u << 30;
  while (!bytes.empty()) {
    DWORD count = 0;
    if (!::WriteFile(fd.get(), bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kLargestWrite)), &count,
                     nullptr)) {
      return SystemError::last();
    }
    if (count == 0) return SystemError::nothing_written();
    bytes.remove_prefix(count);
  }
  return {};
}

SystemResult<std::size_t> read_some(const UniqueFd& fd, std::span<char> buffer) {
  DWORD count = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (::ReadFile(fd.get(), buffer.data(), wanted, &count, nullptr)) return std::size_t{count};
  // A pipe whose writers are gone has ended.
  if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
  return SystemError::last();
}

std::optional<char> read_last_byte(const UniqueFd& fd) {
  const std::optional<std::uint64_t> size = file_size(fd);
  if (!size || *size == 0) return std::nullopt;
  // A read at an offset moves the file's offset too: it is put back, so that
  // later reads go on where they were.
  LARGE_INTEGER offset{};
  if (!::SetFilePointerEx(fd.get(), LARGE_INTEGER{}, &offset, FILE_CURRENT)) return std::nullopt;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(*size - 1);
  at.OffsetHigh = static_cast<DWORD>((*size - 1) >> 32);
  char last;
  DWORD count = 0;
  const bool read = ::ReadFile(fd.get(), &last, 1, &count, &at) && count == 1;
  ::SetFilePointerEx(fd.get(), offset, nullptr, FILE_BEGIN);
  if (!read) return std::nullopt;
  return last;
}

SystemResult<void> lock_whole_file(const UniqueFd& fd) {
  // Windows byte-range locks are mandatory: while a range of real bytes is
  // locked, every other handle's reads of them fail with
  // ERROR_LOCK_VIOLATION, and the log's readers take no lock. So the range
  // locked starts past any byte a file can hold (2^62, an offset that is
  // positive read signed or unsigned) and ends where the whole range of a peer
  // that locks from offset 0 with length 2^64 - 1 ends: the two overlap and
  // exclude each other all the same, and no read or write of the file's bytes
  // ever waits. A handle's lock excludes every other handle, of this process
  // too, and goes when the handle is closed.
  constexpr std::uint64_t kStart = std::uint64_t{1} << 62;
  constexpr std::uint64_t kLength = ~std::uint64_t{0} - kStart;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kStart);
  at.OffsetHigh = static_cast<DWORD>(kStart >> 32);
  return status_of(::LockFileEx(fd.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, static_cast<DWORD>(kLength),
                                static_cast<DWORD>(kLength >> 32), &at));
}

SystemResult<void> sync(const UniqueFd& fd) { return status_of(::FlushFileBuffers(fd.get())); }

SystemResult<Directory> Directory::open(std::string_view path, Missing missing) {
  // An empty path is the current directory, as names joined below it are.
  const std::string_view name = path.empty() ? std::string_view(".") : path;
  SystemResult<UniqueFd> fd = open_followed(name, kHolding);
  if (!fd && fd.error().not_found() && missing == Missing::create) {
    if (const SystemResult<void> made = make_directories(name); !made) return made.error();
    fd = open_followed(name, kHolding);
  }
  if (!fd) return fd.error();
  const SystemResult<BY_HANDLE_FILE_INFORMATION> info = information(*fd);
  if (!info) return info.error();
  if (!is_directory(info->dwFileAttributes)) return kNotDirectory;
  return Directory(std::move(*fd), std::string(path));
}

SystemResult<Directory> Directory::open_beneath(std::string_view root, std::string_view relative, Missing missing) {
  if (holds_nul(root)) return kNotEntryName;
  if (const SystemResult<void> below = stays_below(relative); !below) return below.error();
  // The system has no call that opens a whole path without following a
  // reparse point: the walk always goes one component at a time.
  return walk_beneath(root, relative, missing);
}

SystemResult<Directory> Directory::walk_beneath(std::string_view root, std::string_view relative, Missing missing) {
  SystemResult<Directory> directory = open(root, missing);
  while (directory && !relative.empty()) {
    const std::string_view name = take_component(relative);
    SystemResult<UniqueFd> next = open_subdirectory(directory->fd_, name);
    if (!next && next.error().not_found() && missing == Missing::create) {
      const SystemResult<std::wstring> path = entry_path(directory->fd_, name);
      if (!path) return path.error();
      if (!::CreateDirectoryW(path->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return SystemError::last();
      }
      next = open_subdirectory(directory->fd_, name);
    }
    if (!next) return next.error();
    directory->fd_ = std::move(*next);
    directory->path_ = beneath(directory->path_, name);
  }
  return directory;
}

FileContent Directory::read_file(std::string_view name, std::size_t max_bytes) const {
  return read_open_file(open_entry(fd_, name, kReading), max_bytes);
}

SystemResult<UniqueFd> Directory::create_exclusive(std::string_view name) const {
  return open_entry(fd_, name, kCreatingAnew);
}

SystemResult<UniqueFd> Directory::open_for_append(std::string_view name) const {
  return open_regular_entry(fd_, name, kAppending);
}

SystemResult<void> Directory::create_if_missing(std::string_view name) const {
  const SystemResult<UniqueFd> file = open_regular_entry(fd_, name, kCreatingIfMissing);
  if (!file) return file.error();
  return {};
}

std::optional<FileStatus> Directory::status(std::string_view name) const {
  const SystemResult<std::wstring> path = entry_path(fd_, name);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // The attributes of a reparse point are its own, not its target's.
  if (!path || !::GetFileAttributesExW(path->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return FileStatus{size_of(data.nFileSizeHigh, data.nFileSizeLow), instant_of(data.ftLastWriteTime)};
}

SystemResult<std::vector<DirectoryEntry>> Directory::list() const {
  const SystemResult<std::wstring> directory = final_path(fd_);
  if (!directory) return directory.error();
  const std::wstring prefix = directory->ends_with(L'\\') ? *directory : *directory + L'\\';
  WIN32_FIND_DATAW found{};
  const HANDLE first = ::FindFirstFileExW((prefix + L'*').c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                          nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirectoryEntry> entries;
  if (first == INVALID_HANDLE_VALUE) {
    // A drive's root has no "." entry: without any entry it is empty.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
    return SystemError::last();
  }
  const std::unique_ptr<void, FindCloser> search(first);
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // As on POSIX systems, an entry that is a link gives its target's
    // metadata; one whose target cannot be reached is skipped.
    std::optional<FileStatus> status =
        FileStatus{size_of(found.nFileSizeHigh, found.nFileSizeLow), instant_of(found.ftLastWriteTime)};
    if (is_reparse_point(found.dwFileAttributes)) status = followed_status(prefix + found.cFileName);
    if (!status) continue;
    entries.push_back({narrow(name), status->modified, status->size});
  } while (::FindNextFileW(search.get(), &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) return SystemError::last();
  return entries;
}

SystemResult<void> Directory::rename_replacing(std::string_view from, std::string_view to) const {
  const SystemResult<std::wstring> source = entry_path(fd_, from);
  if (!source) return source.error();
  const SystemResult<std::wstring> target = entry_path(fd_, to);
  if (!target) return target.error();
  return despite_read_only(
      *target, [&] { return ::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING); });
}

SystemResult<void> Directory::rename_without_replacing(std::string_view from, std::string_view to) const {
  const SystemResult<std::wstring> source = entry_path(fd_, from);
  if (!source) return source.error();
  const SystemResult<std::wstring> target = entry_path(fd_, to);
  if (!target) return target.error();
  // Without MOVEFILE_REPLACE_EXISTING the system refuses a taken name in the
  // same step as the rename.
  return status_of(::MoveFileExW(source->c_str(), target->c_str(), 0));
}

SystemResult<void> Directory::remove_file(std::string_view name) const {
  const SystemResult<std::wstring> path = entry_path(fd_, name);
  if (!path) return path.error();
  return despite_read_only(*path, [&] { return ::DeleteFileW(path->c_str()); });
}

SystemResult<void> Directory::sync() const {
  // The system has no flush of a directory's entries: NTFS journals them
  // itself, so a rename is on disk once the flush of its file has returned.
  return {};
}

SystemResult<UniqueFd> Directory::open_file_beneath(std::string_view root, std::string_view relative,
                                                    const OpenMode& mode) {
  if (holds_nul(root) || relative.empty()) return kNotEntryName;
  if (const SystemResult<void> below = stays_below(relative); !below) return below.error();
  const auto last_separator = std::find_if(relative.rbegin(), relative.rend(), is_separator);
  const std::size_t folder_length = static_cast<std::size_t>(relative.rend() - last_separator);
  // A name right below the root has no folder of its own on the way, and the
  // root's links are followed: the name alone must not be a reparse point.
  const std::string_view folder = relative.substr(0, folder_length == 0 ? 0 : folder_length - 1);
  const SystemResult<Directory> directory = Directory::open_beneath(root, folder, Directory::Missing::fail);
  if (!directory) return directory.error();
  return open_entry(directory->fd_, relative.substr(folder_length), mode);
}

FileContent Directory::read_file_beneath(std::string_view root, std::string_view relative, std::size_t max_bytes) {
  return read_open_file(open_file_beneath(root, relative, kReading), max_bytes);
}

SystemResult<UniqueFd> Directory::open_for_reading_beneath(std::string_view root, std::string_view relative) {
  return only_regular(open_file_beneath(root, relative, kReading));
}

SystemResult<UniqueFd> Directory::open_for_append_beneath(std::string_view root, std::string_view relative) {
  return only_regular(open_file_beneath(root, relative, kAppending));
}

SystemResult<FileLock> FileLock::acquire(const Directory& directory, std::string_view name) {
  SystemResult<UniqueFd> fd = open_regular_entry(directory.fd_, name, kLocking);
  // A lock file made by someone else may be read-only for us; a lock needs no
  // more than a handle.
  if (!fd && fd.error().number == ERROR_ACCESS_DENIED) fd = open_regular_entry(directory.fd_, name, kReading);
  if (!fd) return fd.error();
  if (const SystemResult<void> locked = lock_whole_file(*fd); !locked) return locked.error();
  return FileLock(std::move(*fd));
}

}  // namespace worktree_runtime::platform
