#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/text_windows.h"

// winternl.h builds on windows.h.
// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

// Listing a folder through a handle opened relative to another: ntdll has
// it, its header does not declare it.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(
    HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
    PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
    FILE_INFORMATION_CLASS informationClass, BOOLEAN returnSingleEntry,
    PUNICODE_STRING fileName, BOOLEAN restartScan);

namespace jsonbatch::platform {

namespace {

std::string pathText(const std::filesystem::path& path) {
  return narrow(path.native());
}

// The errors a file operation meets in the same situations on Linux are
// given Linux's words, so that logs read the same on both systems.
std::string fileErrorText(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_DIR_NOT_EMPTY:
      return "directory not empty";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_FILENAME_EXCED_RANGE:
      return "file name too long";
    case ERROR_DIRECTORY:
      return "not a directory";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return "file exists";
    case ERROR_FILE_TOO_LARGE:
      return "file too large";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "cannot allocate memory";
    default:
      return systemMessage(error);
  }
}

Failure fileFailure(std::string_view operation,
                    const std::filesystem::path& path, DWORD error) {
  return fail(fmt::format("{} {}: {}", operation, pathText(path),
                          fileErrorText(error)));
}

bool isFolder(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Windows refuses to open a folder as a file with "access denied", where
// Linux says what is wrong.
Failure openFailure(const std::filesystem::path& path, DWORD error) {
  if (error == ERROR_ACCESS_DENIED && isFolder(path)) {
    return fail(fmt::format("open {}: is a directory", pathText(path)));
  }
  return fileFailure("open", path, error);
}

// Where Linux has FIFOs and devices at a file's name, Windows has named
// pipes and devices behind names of their own (\\.\pipe\..., NUL, COM1),
// which a link may point to: opening one never waits, and what it is shows
// on the handle before anything is read or written.
bool isDiskFile(HANDLE handle) { return GetFileType(handle) == FILE_TYPE_DISK; }

Failure notRegular(const std::filesystem::path& path) {
  return fail(fmt::format("open {}: not a regular file", pathText(path)));
}

// A reparse point that names another file or folder: a symbolic link or a
// junction. Others, such as a cloud file's placeholder, are the file itself.
// Wine shows a Unix symbolic link as a reparse point without a tag.
bool isLinkEntry(DWORD attributes, DWORD tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  return tag == 0 || IsReparseTagNameSurrogate(tag);
}

struct Entry {
  DWORD attributes = 0;
  DWORD tag = 0;  // the reparse tag, when it is a reparse point
};

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
  // end of the file as a unit, as O_APPEND does elsewhere. The file's access
  // comes from its folder, so there is no mode to give.
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_APPEND_DATA,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return openFailure(path, GetLastError());
  if (!isDiskFile(handle)) {
    CloseHandle(handle);
    return notRegular(path);
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(handle), path);
}

AppendFile::~AppendFile() { release(); }

void AppendFile::release() noexcept {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
}

Result<void> AppendFile::close() {
  if (handle_ == kNoHandle) return {};
  HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle));
  if (!CloseHandle(handle)) return fileFailure("close", path_, GetLastError());
  return {};
}

Result<void> AppendFile::append(std::string_view text) {
  if (handle_ == kNoHandle) return fail("write to a closed file");
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(),
                 static_cast<DWORD>(text.size()), &written, nullptr)) {
    return fileFailure("write", path_, GetLastError());
  }
  if (written != text.size()) {
    return fail(fmt::format("write {}: only {} of {} bytes written",
                            pathText(path_), written, text.size()));
  }
  return {};
}

Result<void> truncateExisting(const std::filesystem::path& path) {
  // OPEN_EXISTING opens only a file that is there; it is cut once it has
  // proved to be a file, which TRUNCATE_EXISTING would not wait for.
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return openFailure(path, GetLastError());
  if (!isDiskFile(handle)) {
    CloseHandle(handle);
    return notRegular(path);
  }
  if (!SetEndOfFile(handle)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return fileFailure("truncate", path, error);
  }
  if (!CloseHandle(handle)) return fileFailure("close", path, GetLastError());
  return {};
}

std::optional<std::filesystem::path> resolveLinks(
    const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  absolute = absolute.lexically_normal();
  // The longest part that exists is resolved by the system, which follows
  // every link and junction on the way to open it.
  std::filesystem::path existing = absolute;
  std::filesystem::path rest;
  while (GetFileAttributesW(existing.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (!existing.has_relative_path()) return std::nullopt;
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  HANDLE handle =
      CreateFileW(existing.c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring resolvedName(MAX_PATH, L'\0');
  DWORD length = 0;
  for (;;) {
    length = GetFinalPathNameByHandleW(handle, resolvedName.data(),
                                       static_cast<DWORD>(resolvedName.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length < resolvedName.size()) break;
    resolvedName.resize(length + 1);
  }
  CloseHandle(handle);
  if (length == 0) return std::nullopt;
  resolvedName.resize(length);
  // The system answers in its long form, \\?\C:\... or \\?\UNC\server\...
  if (resolvedName.starts_with(L"\\\\?\\UNC\\")) {
    resolvedName = L"\\\\" + resolvedName.substr(8);
  } else if (resolvedName.starts_with(L"\\\\?\\")) {
    resolvedName = resolvedName.substr(4);
  }
  std::filesystem::path resolved(resolvedName);
  if (!rest.empty()) resolved /= rest;
  return resolved.lexically_normal();
}

namespace {

// The words Linux has for a name that is a link where a folder must be.
constexpr std::string_view kLinkWords = "too many levels of symbolic links";

constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);

struct CloseNtHandle {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, CloseNtHandle>;

std::string statusText(NTSTATUS status) {
  // Windows says "access denied" to opening a folder as a file, where Linux
  // says what is wrong.
  if (status == kFileIsADirectory) return "is a directory";
  return fileErrorText(RtlNtStatusToDosError(status));
}

// Opens `name`, one name or empty for `parent` itself, relative to the open
// folder `parent`: no path is looked up from the root again. The handle, or
// nothing with `status` set. Others may open it alike for anything unless
// `share` says otherwise.
constexpr ULONG kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

OwnedHandle openRelative(HANDLE parent, std::wstring_view name,
                         ACCESS_MASK access, ULONG disposition, ULONG options,
                         NTSTATUS& status, ULONG share = kShareAll) {
  UNICODE_STRING objectName{};
  objectName.Buffer = const_cast<PWSTR>(name.data());
  objectName.Length = objectName.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE,
                             parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  status = NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io,
                        nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return nullptr;
  return OwnedHandle(handle);
}

// What the open file or folder is, by its handle.
std::optional<Entry> entryOf(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info,
                                    sizeof info)) {
    return std::nullopt;
  }
  return Entry{info.FileAttributes, info.ReparseTag};
}

// The entries of the open folder, a buffer at a time, through a handle of
// the listing's own. `visit` takes each entry's name, attributes and tag.
template <class Visit>
NTSTATUS listFolder(HANDLE folder, std::wstring_view onlyName, Visit visit) {
  NTSTATUS status = 0;
  OwnedHandle listing = openRelative(folder, {}, FILE_LIST_DIRECTORY, FILE_OPEN,
                                     FILE_DIRECTORY_FILE, status);
  if (!listing) return status;
  UNICODE_STRING mask{};
  mask.Buffer = const_cast<PWSTR>(onlyName.data());
  mask.Length = mask.MaximumLength =
      static_cast<USHORT>(onlyName.size() * sizeof(wchar_t));
  // Eight-byte units: the entries are aligned to them.
  std::vector<std::uint64_t> buffer(8192);
  const auto bytes = reinterpret_cast<const char*>(buffer.data());
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    status = NtQueryDirectoryFile(
        listing.get(), nullptr, nullptr, nullptr, &io, buffer.data(),
        static_cast<ULONG>(buffer.size() * sizeof buffer[0]),
        FileFullDirectoryInformation, FALSE,
        first && !onlyName.empty() ? &mask : nullptr, first);
    if (status == kNoMoreFiles) return 0;
    if (!NT_SUCCESS(status)) return status;
    for (std::size_t at = 0;;) {
      const auto* entry =
          reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes + at);
      visit(std::wstring_view(entry->FileName,
                              entry->FileNameLength / sizeof(wchar_t)),
            Entry{entry->FileAttributes, entry->EaSize});
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// Whether the folder's own listing shows `name` as a link. The handle shows
// every link on Windows; wine opens a Unix symbolic link to a folder as
// that folder, and only its listing tells it apart.
bool listedAsLink(HANDLE folder, std::wstring_view name) {
  bool link = false;
  listFolder(folder, name, [&](std::wstring_view listed, const Entry& entry) {
    if (listed.size() == name.size() &&
        CompareStringOrdinal(listed.data(), static_cast<int>(listed.size()),
                             name.data(), static_cast<int>(name.size()),
                             TRUE) == CSTR_EQUAL) {
      link = link || isLinkEntry(entry.attributes, entry.tag);
    }
  });
  return link;
}

// The first failure of a removal; later ones are dropped.
struct RemovalFailures {
  std::optional<Failure> first;
  void note(std::string_view operation, const std::filesystem::path& path,
            DWORD error) {
    if (!first) first = fileFailure(operation, path, error);
  }
};

// Deletes the open file or folder by its handle, which then goes with the
// last handle on it. Linux removes a read-only file from a folder one may
// write to; Windows first wants the attribute gone. The system's error, or
// ERROR_SUCCESS.
DWORD deleteByHandle(HANDLE handle, const Entry& entry) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                 sizeof disposition)) {
    return ERROR_SUCCESS;
  }
  const DWORD error = GetLastError();
  if ((entry.attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      error != ERROR_ACCESS_DENIED) {
    return error;
  }
  NTSTATUS status = 0;
  OwnedHandle writable =
      openRelative(handle, {}, FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                   FILE_OPEN_REPARSE_POINT, status);
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = entry.attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!writable || !SetFileInformationByHandle(writable.get(), FileBasicInfo,
                                               &basic, sizeof basic)) {
    return error;
  }
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                  sizeof disposition)) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

// Empties the open folder `folder` (named `path` in failure texts). Every
// entry is opened relative to it, links as themselves (never followed),
// and deleted through its own handle.
void removeContents(HANDLE folder, const std::filesystem::path& path,
                    RemovalFailures& failures) {
  struct Listed {
    std::wstring name;
    Entry entry;
  };
  // Gathered first: the listing goes on while entries are deleted.
  std::vector<Listed> entries;
  const NTSTATUS listed =
      listFolder(folder, {}, [&](std::wstring_view name, const Entry& entry) {
        if (name == L"." || name == L"..") return;
        entries.push_back(Listed{std::wstring(name), entry});
      });
  if (!NT_SUCCESS(listed)) {
    failures.note("read", path, RtlNtStatusToDosError(listed));
  }
  for (const Listed& listedEntry : entries) {
    const std::filesystem::path entryPath = path / listedEntry.name;
    if ((listedEntry.entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        listedEntry.entry.tag == 0) {
      // Only wine lists a link without a tag (a Unix symbolic link to a
      // folder), and wine deletes what such a link points to instead of the
      // link: it is left.
      failures.note("remove", entryPath, ERROR_CANT_RESOLVE_FILENAME);
      continue;
    }
    NTSTATUS status = 0;
    OwnedHandle child =
        openRelative(folder, listedEntry.name, DELETE | FILE_READ_ATTRIBUTES,
                     FILE_OPEN, FILE_OPEN_REPARSE_POINT, status);
    if (!child) {
      failures.note("remove", entryPath, RtlNtStatusToDosError(status));
      continue;
    }
    const Entry entry = entryOf(child.get()).value_or(listedEntry.entry);
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        !isLinkEntry(entry.attributes, entry.tag)) {
      removeContents(child.get(), entryPath, failures);
    }
    if (const DWORD error = deleteByHandle(child.get(), entry);
        error != ERROR_SUCCESS) {
      failures.note("remove", entryPath, error);
    }
  }
}

WalkFailure walkFailure(Blocked blocked, NTSTATUS status) {
  return WalkFailure{blocked, statusText(status)};
}

}  // namespace

std::optional<std::uintmax_t> regularFileSize(std::FILE* file) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  FILE_STANDARD_INFO info{};
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &info,
                                    sizeof info) ||
      info.Directory) {
    return std::nullopt;
  }
  return static_cast<std::uintmax_t>(info.EndOfFile.QuadPart);
}

Walked<Folder> Folder::open(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(
      path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const bool missing =
        error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return WalkFailure{missing ? Blocked::missing : Blocked::refused,
                       fileErrorText(error)};
  }
  Folder folder(reinterpret_cast<Handle>(handle), path);
  const std::optional<Entry> entry = entryOf(handle);
  if (!entry || (entry->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return WalkFailure{Blocked::notAFolder, fileErrorText(ERROR_DIRECTORY)};
  }
  return folder;
}

Folder::~Folder() { release(); }

void Folder::release() noexcept {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
}

Walked<Folder> Folder::openBeneath(const std::filesystem::path& relative,
                                   LastName last) const {
  std::filesystem::path names;
  for (const std::filesystem::path& name : relative) {
    if (name.empty() || name == L"." || name == L"\\" || name == L"/") {
      continue;
    }
    names /= name;
  }
  NTSTATUS status = 0;
  // The walk starts from a handle of its own, so that every step can
  // replace the one before it alike.
  OwnedHandle current =
      openRelative(reinterpret_cast<HANDLE>(handle_), {},
                   FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                   FILE_OPEN, FILE_DIRECTORY_FILE, status);
  if (!current) return walkFailure(Blocked::refused, status);
  std::filesystem::path reached = path_;
  for (auto name = names.begin(); name != names.end(); ++name) {
    if (*name == L"..") {
      return WalkFailure{Blocked::refused, fileErrorText(ERROR_INVALID_NAME)};
    }
    const bool followLink =
        last == LastName::folderOrLink && std::next(name) == names.end();
    const std::wstring& wide = name->native();
    OwnedHandle next = openRelative(
        current.get(), wide,
        FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, FILE_OPEN,
        FILE_DIRECTORY_FILE | (followLink ? 0 : FILE_OPEN_REPARSE_POINT),
        status);
    if (!next) {
      if (status == kNotADirectory) {
        const bool link = !followLink && listedAsLink(current.get(), wide);
        return link ? WalkFailure{Blocked::link, std::string(kLinkWords)}
                    : walkFailure(Blocked::notAFolder, status);
      }
      const DWORD error = RtlNtStatusToDosError(status);
      const bool missing =
          error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
      return walkFailure(missing ? Blocked::missing : Blocked::refused, status);
    }
    if (!followLink) {
      const std::optional<Entry> entry = entryOf(next.get());
      if (!entry || isLinkEntry(entry->attributes, entry->tag) ||
          listedAsLink(current.get(), wide)) {
        return WalkFailure{Blocked::link, std::string(kLinkWords)};
      }
    }
    reached /= *name;
    current = std::move(next);
  }
  return Folder(reinterpret_cast<Handle>(current.release()), reached);
}

namespace {

constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kNoSuchDevice = static_cast<NTSTATUS>(0xC000000E);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043);

// Windows 10's classes for deleting and renaming with POSIX semantics, and
// their flags.
constexpr ULONG kFileDispositionInformationEx = 64;
constexpr ULONG kFileRenameInformationEx = 65;
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;

// NtSetInformationFile for the classes of Windows 10, given as numbers:
// mingw's FILE_INFORMATION_CLASS stops short of them. (kernel32's
// SetFileInformationByHandle will not do: wine takes the name of a rename
// there for a path in the current folder.)
NTSTATUS setInformationEx(HANDLE handle, void* information, ULONG size,
                          ULONG informationClass) {
  using SetInformationFile =
      NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
  static const SetInformationFile function = [] {
    const FARPROC found =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetInformationFile");
    // Through the one function type that stands for any.
    return reinterpret_cast<SetInformationFile>(
        reinterpret_cast<void (*)()>(found));
  }();
  if (function == nullptr) return kNotImplemented;
  IO_STATUS_BLOCK io{};
  return function(handle, &io, information, size, informationClass);
}

// Wine opens a Unix symbolic link to a file as the file it points to, and
// shows nothing of the link, on the handle or in the listing, but the
// file's own name.
bool underWine() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                          "wine_get_version") != nullptr;
  return wine;
}

std::optional<std::wstring> finalName(HANDLE handle) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        handle, name.data(), static_cast<DWORD>(name.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < name.size()) {
      name.resize(length);
      return name;
    }
    name.resize(length + 1);
  }
}

// `path` with the blanks and dots at the end of each name dropped, as
// Windows drops them from the names it is given: a folder "a " is "a" to
// one call and "a " to another.
std::wstring withoutTrailingBlanks(std::wstring_view path) {
  std::wstring out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L'\\', start);
    if (end == std::wstring_view::npos) end = path.size();
    std::wstring_view name = path.substr(start, end - start);
    while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) {
      name.remove_suffix(1);
    }
    if (start != 0) out += L'\\';
    out += name;
    start = end + 1;
  }
  return out;
}

// Whether `handle`, opened as the entry `name` in `folder`, is another file
// a link at the name led to: under wine its own name is not the one opened.
bool reachedThroughLink(HANDLE handle, HANDLE folder, std::wstring_view name) {
  if (!underWine()) return false;
  const std::optional<std::wstring> reached = finalName(handle);
  std::optional<std::wstring> expected = finalName(folder);
  if (!reached || !expected) return false;
  if (!expected->ends_with(L'\\')) *expected += L'\\';
  *expected += name;
  const std::wstring a = withoutTrailingBlanks(*reached);
  const std::wstring b = withoutTrailingBlanks(*expected);
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) != CSTR_EQUAL;
}

// The reparse tag of a Unix socket's name.
constexpr DWORD kUnixSocketTag = 0x80000023;

bool isMissing(NTSTATUS status) {
  const DWORD error = RtlNtStatusToDosError(status);
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// What a system or a file system says of a class or a flag it does not
// know: Windows before 10, FAT, wine.
bool unknownToTheSystem(NTSTATUS status) {
  return status == kNotImplemented ||
         status == static_cast<NTSTATUS>(0xC0000003) ||  // invalid class
         status == static_cast<NTSTATUS>(0xC000000D) ||  // invalid parameter
         status == static_cast<NTSTATUS>(0xC00000BB);    // not supported
}

// What the entry `name` in `folder`, opened as itself into `handle`, is;
// nothing when the system cannot tell, with its error the last error.
// Wine opens a Unix symbolic link as what it points to: the listing shows a
// link to a folder, the name reached a link to a file.
std::optional<EntryKind> kindOfOpen(HANDLE handle, HANDLE folder,
                                    std::wstring_view name) {
  const std::optional<Entry> entry = entryOf(handle);
  if (!entry) return std::nullopt;
  if (isLinkEntry(entry->attributes, entry->tag) ||
      listedAsLink(folder, name) || reachedThroughLink(handle, folder, name)) {
    return EntryKind::link;
  }
  if ((entry->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return EntryKind::folder;
  }
  const bool socket = (entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      entry->tag == kUnixSocketTag;
  if (socket || GetFileType(handle) != FILE_TYPE_DISK) return EntryKind::other;
  return EntryKind::regularFile;
}

// The stream that owns `handle` from here on; `step` and `path` word the
// failure.
Result<StdioFile> streamOf(OwnedHandle handle, bool write,
                           std::string_view step,
                           const std::filesystem::path& path) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()),
                                 (write ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
  if (fd < 0) return fileFailure(step, path, ERROR_TOO_MANY_OPEN_FILES);
  // The descriptor owns the handle from here on.
  handle.release();
  StdioFile file(_fdopen(fd, write ? "wb" : "rb"));
  if (!file) {
    _close(fd);
    return fileFailure(step, path, ERROR_NOT_ENOUGH_MEMORY);
  }
  return file;
}

// Deletes the open file by its handle, its name gone at once where the
// system can (POSIX semantics, from Windows 10 on NTFS): the classic
// deletion keeps the name until the last handle on the file closes, a
// LockedFile's say, and nothing can be created at it meanwhile. The
// system's error, or ERROR_SUCCESS.
DWORD deleteAtOnce(HANDLE handle) {
  ULONG flags = kDispositionDelete | kDispositionPosixSemantics;
  if (NT_SUCCESS(setInformationEx(handle, &flags, sizeof flags,
                                  kFileDispositionInformationEx))) {
    return ERROR_SUCCESS;
  }
  // A system that knows only the classic deletion, or a read-only file,
  // which deleteByHandle makes writable first.
  return deleteByHandle(handle, entryOf(handle).value_or(Entry{}));
}

// Gives the open `file` the name `name` in the open folder `folder`,
// replacing a file there: with POSIX semantics where the system has them,
// which replace a file that others have open (sharing its deletion) as
// Linux does, else the classic way.
NTSTATUS renameByHandle(HANDLE file, HANDLE folder, std::wstring_view name) {
  const std::size_t nameBytes = name.size() * sizeof(wchar_t);
  const std::size_t size = sizeof(FILE_RENAME_INFORMATION) + nameBytes;
  // Eight-byte units: the structure holds a handle.
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<ULONG>(nameBytes);
  std::memcpy(info->FileName, name.data(), nameBytes);
  // Windows 10's structure has its flags where the classic one has
  // ReplaceIfExists, in the same place.
  const ULONG flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  std::memcpy(buffer.data(), &flags, sizeof flags);
  const NTSTATUS status = setInformationEx(file, info, static_cast<ULONG>(size),
                                           kFileRenameInformationEx);
  if (!unknownToTheSystem(status)) return status;
  buffer[0] = 0;
  info->ReplaceIfExists = TRUE;
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(file, &io, info, static_cast<ULONG>(size),
                              FileRenameInformation);
}

Failure renameFailure(const std::filesystem::path& from,
                      const std::filesystem::path& to, std::string_view why) {
  return fail(
      fmt::format("rename {} to {}: {}", pathText(from), pathText(to), why));
}

// Removes the regular file at `name` in `folder` that an earlier run left;
// anything else there fails createFile, and stays.
Result<void> removeLeftover(HANDLE folder, std::wstring_view name,
                            const std::filesystem::path& path) {
  auto refused = [&path](std::string_view why) {
    return fail(fmt::format("create {}: {}", pathText(path), why));
  };
  NTSTATUS status = 0;
  OwnedHandle old = openRelative(folder, name, DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_OPEN, FILE_OPEN_REPARSE_POINT, status);
  if (!old) {
    // Wine cannot open a dangling Unix symbolic link as itself.
    if (listedAsLink(folder, name)) return refused(kLinkWords);
    if (isMissing(status)) return {};
    return fail(
        fmt::format("remove {}: {}", pathText(path), statusText(status)));
  }
  const std::optional<EntryKind> kind = kindOfOpen(old.get(), folder, name);
  if (!kind) return fileFailure("create", path, GetLastError());
  switch (*kind) {
    case EntryKind::missing:
    case EntryKind::regularFile:
      break;
    case EntryKind::link:
      return refused(kLinkWords);
    case EntryKind::folder:
      return refused("is a directory");
    case EntryKind::other:
      return refused("file exists");
  }
  if (const DWORD error = deleteAtOnce(old.get()); error != ERROR_SUCCESS) {
    return fileFailure("remove", path, error);
  }
  return {};
}

}  // namespace

Result<StdioFile> Folder::openFile(const std::filesystem::path& name,
                                   FileUse use) const {
  const std::filesystem::path path = path_ / name;
  const bool write = use == FileUse::writeInPlace;
  NTSTATUS status = 0;
  // Written in place, and never through a link at its own name: it is
  // opened as itself, looked at, and only then emptied.
  OwnedHandle handle =
      write ? openRelative(
                  reinterpret_cast<HANDLE>(handle_), name.native(),
                  GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  FILE_OPEN_IF,
                  FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, status)
            : openRelative(reinterpret_cast<HANDLE>(handle_), name.native(),
                           GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                           status);
  if (!handle) {
    return fail(fmt::format("open {}: {}", pathText(path), statusText(status)));
  }
  if (!isDiskFile(handle.get())) return notRegular(path);
  if (write) {
    const std::optional<Entry> entry = entryOf(handle.get());
    if (!entry || isLinkEntry(entry->attributes, entry->tag)) {
      return fail(fmt::format("open {}: {}", pathText(path), kLinkWords));
    }
    if (!SetEndOfFile(handle.get())) {
      return fileFailure("open", path, GetLastError());
    }
  }
  return streamOf(std::move(handle), write, "open", path);
}

Result<EntryKind> Folder::kindOf(const std::filesystem::path& name) const {
  const std::filesystem::path path = path_ / name;
  HANDLE folder = reinterpret_cast<HANDLE>(handle_);
  NTSTATUS status = 0;
  // Its attributes alone: no data is asked for, so nothing waits for any.
  OwnedHandle entry = openRelative(folder, name.native(), FILE_READ_ATTRIBUTES,
                                   FILE_OPEN, FILE_OPEN_REPARSE_POINT, status);
  if (!entry) {
    // Wine cannot open a dangling Unix symbolic link to a folder as
    // itself (nor see one to a file), nor a Unix socket at all.
    if (isMissing(status)) {
      return listedAsLink(folder, name.native()) ? EntryKind::link
                                                 : EntryKind::missing;
    }
    if (status == kNoSuchDevice) return EntryKind::other;
    return fail(fmt::format("stat {}: {}", pathText(path), statusText(status)));
  }
  const std::optional<EntryKind> kind =
      kindOfOpen(entry.get(), folder, name.native());
  if (!kind) return fileFailure("stat", path, GetLastError());
  return *kind;
}

Result<StdioFile> Folder::createFile(const std::filesystem::path& name) const {
  const std::filesystem::path path = path_ / name;
  HANDLE folder = reinterpret_cast<HANDLE>(handle_);
  // One more try after a leftover is removed: a file that stands at the
  // name again by then was put there since, and is not ours to remove.
  for (bool removed = false;; removed = true) {
    NTSTATUS status = 0;
    // FILE_CREATE creates the file or fails, and never follows a link at
    // the name. Others may read it, and rename or delete it, while it is
    // written; its access comes from the folder, so there is no mode.
    OwnedHandle file =
        openRelative(folder, name.native(), GENERIC_WRITE, FILE_CREATE,
                     FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, status,
                     FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (file) return streamOf(std::move(file), true, "create", path);
    if (status != kNameCollision || removed) {
      return fail(
          fmt::format("create {}: {}", pathText(path), statusText(status)));
    }
    if (Result<void> cleared = removeLeftover(folder, name.native(), path);
        !cleared) {
      return cleared.error();
    }
  }
}

Result<void> Folder::flushEntries() const { return {}; }

Result<void> Folder::replace(const std::filesystem::path& from,
                             const std::filesystem::path& to) const {
  HANDLE folder = reinterpret_cast<HANDLE>(handle_);
  NTSTATUS status = 0;
  // The entry itself is renamed, a link included, as on Linux.
  OwnedHandle file =
      openRelative(folder, from.native(), DELETE | FILE_READ_ATTRIBUTES,
                   FILE_OPEN, FILE_OPEN_REPARSE_POINT, status);
  if (!file) return renameFailure(path_ / from, path_ / to, statusText(status));
  // Windows refuses the rename while another handle has `to` open (with
  // the classic semantics even one that shares its deletion): a reader, a
  // virus scanner. Such handles are gone within moments, so the rename is
  // tried again for half a second before it fails.
  for (DWORD pause = 1;; pause *= 2) {
    status = renameByHandle(file.get(), folder, to.native());
    if (NT_SUCCESS(status)) return {};
    const DWORD error = RtlNtStatusToDosError(status);
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    // A folder at `to` is refused with "access denied" too, where Linux
    // says what is wrong.
    Result<EntryKind> standing = kindOf(to);
    if (standing && *standing == EntryKind::folder) {
      return renameFailure(path_ / from, path_ / to, "is a directory");
    }
    if (pause > 256) break;
    Sleep(pause);
  }
  return renameFailure(path_ / from, path_ / to, statusText(status));
}

Result<void> Folder::removeFile(const std::filesystem::path& name) const {
  const std::filesystem::path path = path_ / name;
  NTSTATUS status = 0;
  // As itself, a link rather than what it points to; FILE_NON_DIRECTORY_FILE
  // refuses a folder with "is a directory".
  OwnedHandle entry =
      openRelative(reinterpret_cast<HANDLE>(handle_), name.native(),
                   DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                   FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, status);
  if (!entry) {
    return fail(
        fmt::format("remove {}: {}", pathText(path), statusText(status)));
  }
  // Wine would delete the file a Unix symbolic link points to: the link is
  // left, as removeTree leaves it.
  if (reachedThroughLink(entry.get(), reinterpret_cast<HANDLE>(handle_),
                         name.native())) {
    return fileFailure("remove", path, ERROR_CANT_RESOLVE_FILENAME);
  }
  if (const DWORD error = deleteAtOnce(entry.get()); error != ERROR_SUCCESS) {
    return fileFailure("remove", path, error);
  }
  return {};
}

Result<void> flushToDisk(std::FILE* file, const std::filesystem::path& path) {
  if (std::fflush(file) != 0) {
    return fail(fmt::format("flush {}: {}", pathText(path), errnoText(errno)));
  }
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (!FlushFileBuffers(handle)) {
    return fileFailure("flush", path, GetLastError());
  }
  return {};
}

Result<LockedFile, LockFailure> LockedFile::open(
    const Folder& folder, const std::filesystem::path& name, LockedOpen how) {
  const std::filesystem::path path = folder.path() / name;
  HANDLE parent = reinterpret_cast<HANDLE>(folder.handle_);
  auto failure = [&path](LockFailure::Kind kind, std::string_view step,
                         std::string_view why) {
    return LockFailure{
        kind, fail(fmt::format("{} {}: {}", step, pathText(path), why))};
  };
  // The share mode is the lock: without FILE_SHARE_WRITE every other open
  // for writing, another LockedFile's included, fails with a sharing
  // violation until this handle closes, which the system does for a
  // process that ends however it ends. Others may read the file, and
  // rename or delete it.
  auto openAs = [&](ULONG disposition, NTSTATUS& status) {
    return openRelative(parent, name.native(), GENERIC_READ | GENERIC_WRITE,
                        disposition,
                        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                        status, FILE_SHARE_READ | FILE_SHARE_DELETE);
  };
  NTSTATUS status = 0;
  OwnedHandle handle = openAs(FILE_OPEN, status);
  // Opened, else created, rather than FILE_OPEN_IF: wine would create the
  // file a dangling Unix symbolic link at the name points to, where
  // FILE_CREATE finds the name taken. Taken by a file created meanwhile,
  // it is opened again.
  bool taken = false;
  for (int tries = 0;
       !handle && how == LockedOpen::create && tries < 2 && isMissing(status);
       ++tries) {
    handle = openAs(FILE_CREATE, status);
    if (!handle && status == kNameCollision) {
      taken = true;
      handle = openAs(FILE_OPEN, status);
    }
  }
  if (!handle) {
    if (status == kSharingViolation) {
      return failure(LockFailure::Kind::busy, "lock", "already locked");
    }
    // A name that is taken and yet opens nothing: under wine a dangling
    // Unix symbolic link, which nothing else shows.
    if (taken && isMissing(status)) {
      return failure(LockFailure::Kind::other, "open",
                     fileErrorText(ERROR_FILE_EXISTS));
    }
    // Wine cannot open a dangling Unix symbolic link to a folder as itself.
    if (listedAsLink(parent, name.native())) {
      return failure(LockFailure::Kind::other, "open", kLinkWords);
    }
    return failure(isMissing(status) ? LockFailure::Kind::missing
                                     : LockFailure::Kind::other,
                   "open", statusText(status));
  }
  const std::optional<EntryKind> kind =
      kindOfOpen(handle.get(), parent, name.native());
  if (!kind) {
    return failure(LockFailure::Kind::other, "open",
                   fileErrorText(GetLastError()));
  }
  if (*kind == EntryKind::link) {
    return failure(LockFailure::Kind::other, "open", kLinkWords);
  }
  if (*kind != EntryKind::regularFile) {
    return failure(LockFailure::Kind::other, "open", "not a regular file");
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle.get(), &size)) {
    return failure(LockFailure::Kind::other, "open",
                   fileErrorText(GetLastError()));
  }
  return LockedFile(reinterpret_cast<Handle>(handle.release()), name, path,
                    static_cast<std::uint64_t>(size.QuadPart));
}

LockedFile::~LockedFile() { release(); }

void LockedFile::release() noexcept {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
}

Result<void> LockedFile::close() {
  if (handle_ == kNoHandle) return {};
  HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle));
  if (!CloseHandle(handle)) return fileFailure("close", path_, GetLastError());
  return {};
}

namespace {

// An offset for ReadFile and WriteFile, which then leave the file's own
// position alone.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// Cuts or lengthens the open file to `size` bytes; false with the last
// error set on failure.
bool setEnd(HANDLE handle, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end,
                                    sizeof end) != 0;
}

}  // namespace

Result<std::string> LockedFile::readAll() {
  if (handle_ == kNoHandle) return fail("read from a closed file");
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  std::string text;
  std::size_t size = 0;
  try {
    if (LARGE_INTEGER known{}; GetFileSizeEx(handle, &known)) {
      // A byte over the size, so that the end shows on the first read.
      text.resize(static_cast<std::size_t>(known.QuadPart) + 1);
    }
    for (;;) {
      if (text.size() == size) text.resize(std::max(size * 2, size + kChunk));
      const DWORD wanted = static_cast<DWORD>(
          std::min<std::size_t>(text.size() - size, std::size_t{1} << 30));
      OVERLAPPED where = at(size);
      DWORD got = 0;
      if (!ReadFile(handle, text.data() + size, wanted, &got, &where)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) break;
        return fileFailure("read", path_, error);
      }
      if (got == 0) break;
      size += got;
    }
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("read {}: out of memory", pathText(path_)));
  } catch (const std::length_error&) {
    return fail(fmt::format("read {}: out of memory", pathText(path_)));
  }
  text.resize(size);
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

Result<void> LockedFile::truncate(std::uint64_t size) {
  if (handle_ == kNoHandle) return fail("truncate a closed file");
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    return fileFailure("truncate", path_, ERROR_FILE_TOO_LARGE);
  }
  if (!setEnd(reinterpret_cast<HANDLE>(handle_), size)) {
    return fileFailure("truncate", path_, GetLastError());
  }
  end_ = size;
  return {};
}

Result<void> LockedFile::append(std::string_view bytes) {
  if (handle_ == kNoHandle) return fail("write to a closed file");
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
    // At the end the file has as far as this object knows: nobody else
    // may write to it.
    OVERLAPPED where = at(end_ + done);
    DWORD written = 0;
    const bool wrote =
        WriteFile(handle, bytes.data() + done, chunk, &written, &where) != 0;
    if (!wrote || written == 0) {
      const DWORD error = wrote ? ERROR_WRITE_FAULT : GetLastError();
      std::string text = fileFailure("write", path_, error).text;
      if (done == 0) return fail(std::move(text));
      // A torn piece at the end would be read as the start of whatever
      // comes after it.
      if (setEnd(handle, end_)) {
        text += fmt::format(" (only {} of {} bytes written, cut off again)",
                            done, bytes.size());
      } else {
        text += fmt::format(" (only {} of {} bytes written, left there: {})",
                            done, bytes.size(), fileErrorText(GetLastError()));
        end_ += done;
      }
      return fail(std::move(text));
    }
    done += written;
  }
  end_ += bytes.size();
  return {};
}

Result<void> LockedFile::flushToDisk() {
  if (handle_ == kNoHandle) return fail("flush a closed file");
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
    return fileFailure("flush", path_, GetLastError());
  }
  return {};
}

Result<void> LockedFile::renameTo(const Folder& folder,
                                  const std::filesystem::path& name) {
  if (handle_ == kNoHandle) return fail("rename a closed file");
  const std::filesystem::path newPath = folder.path() / name;
  // By a handle of the file itself, whatever has the old name now. The
  // file is held without the right to rename it, which would keep out
  // every reader that does not share its deletion: a handle with that
  // right is opened for the moment.
  HANDLE reopened = ReOpenFile(reinterpret_cast<HANDLE>(handle_),
                               DELETE | SYNCHRONIZE, kShareAll, 0);
  if (reopened == INVALID_HANDLE_VALUE) {
    return renameFailure(path_, newPath, fileErrorText(GetLastError()));
  }
  const OwnedHandle renaming(reopened);
  const NTSTATUS status = renameByHandle(
      renaming.get(), reinterpret_cast<HANDLE>(folder.handle_), name.native());
  if (!NT_SUCCESS(status)) {
    return renameFailure(path_, newPath, statusText(status));
  }
  name_ = name;
  path_ = newPath;
  return {};
}

// No limit on the size of files ends a Windows program.
void ignoreFileSizeSignal() {}

// The folder goes by its own handle; Linux needs the parent it was reached
// from, Windows does not.
Result<void> removeTree([[maybe_unused]] const Folder& parent, Folder folder) {
  const std::filesystem::path path = folder.path();
  HANDLE handle = reinterpret_cast<HANDLE>(folder.handle_);
  RemovalFailures failures;
  removeContents(handle, path, failures);
  NTSTATUS status = 0;
  OwnedHandle deletable =
      openRelative(handle, {}, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                   FILE_DIRECTORY_FILE, status);
  // The walk's own handle must be gone before the folder can go.
  folder.release();
  if (!deletable) {
    failures.note("remove", path, RtlNtStatusToDosError(status));
  } else if (const DWORD error = deleteByHandle(
                 deletable.get(), entryOf(deletable.get()).value_or(Entry{}));
             error != ERROR_SUCCESS) {
    failures.note("remove", path, error);
  }
  if (failures.first) return *failures.first;
  return {};
}

}  // namespace jsonbatch::platform
