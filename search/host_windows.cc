// SPDX-License-Identifier: MIT
// The Windows side of search/host_internal.h: "/" and the backslash both separate
// directories, ";" joins lists, a drive letter with its colon begins an
// absolute path, and the checks are a file's attributes and its final path,
// asked for through the wide calls.
//
// The system is handed each path made full (wide_full_path): a relocated
// directory's "../" steps can make a name longer than MAX_PATH whose file
// lies well within it, and a full path that is still that long is given in
// the "\\?\" form.
//
// The conversions to and from UTF-16 come from the checked allocators, so
// here, unlike on POSIX hosts, running out of memory in canonical_path ends
// the process instead of returning null.

#include "search/host_internal.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <io.h>

#include "search/relocate.h"
#include "support/alloc.h"
#include "support/wide.h"

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An existing file or directory opened for nothing but questions about it;
// FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too. A link is
// followed to what it leads to.
HANDLE open_for_questions(const wchar_t *path) {
  return CreateFileW(path, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

// The attributes of what `path` names, links followed as stat follows them;
// INVALID_FILE_ATTRIBUTES when there is nothing there or it cannot be asked.
// The attributes of the name itself suffice unless it is a link (a reparse
// point), which costs an open to follow.
DWORD attributes_followed(const char *path) {
  wchar_t *wide = wide_full_path(path, /*verbatim_when_long=*/true);
  if (wide == nullptr)
    return INVALID_FILE_ATTRIBUTES;
  DWORD attributes = GetFileAttributesW(wide);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    attributes = INVALID_FILE_ATTRIBUTES;
    HANDLE file = open_for_questions(wide);
    BY_HANDLE_FILE_INFORMATION info;
    if (file != INVALID_HANDLE_VALUE) {
      if (GetFileInformationByHandle(file, &info))
        attributes = info.dwFileAttributes;
      CloseHandle(file);
    }
  }
  std::free(wide);
  return attributes;
}

// The final path of an open file as UTF-8, in its usual spelling: the
// system gives "\\?\C:\dir\file" or "\\?\UNC\server\share\file", and the
// verbatim prefix goes ("\\server\share\file" for the second), since a
// verbatim path is taken literally and the "../" steps of a relocated
// directory would not be undone in it. Null when it cannot be had.
char *final_path(HANDLE file) {
  constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, flags);
  if (size == 0)
    return nullptr;
  auto *wide =
      static_cast<wchar_t *>(checked_alloc(static_cast<std::uint64_t>(size) * sizeof(wchar_t)));
  DWORD length = GetFinalPathNameByHandleW(file, wide, size, flags);
  char *result = nullptr;
  if (length != 0 && length < size) {
    wchar_t *start = wide;
    if (std::wcsncmp(wide, L"\\\\?\\UNC\\", 8) == 0) {
      // The last two of the eight characters become the "\\" in front.
      start = wide + 6;
      start[0] = L'\\';
    } else if (std::wcsncmp(wide, L"\\\\?\\", 4) == 0) {
      start = wide + 4;
    }
    result = utf8_from_wide(start);
  }
  std::free(wide);
  return result;
}

} // namespace

bool path_is_absolute(const char *path) {
  // A plain range test, as in path_base_name_dos: no locale.
  unsigned char first = static_cast<unsigned char>(path[0]);
  bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  return path_is_separator(path[0]) || (letter && path[1] == ':');
}

const char *path_host_base_name(const char *path) { return path_base_name_dos(path); }

path_kind path_kind_of(const char *path) {
  DWORD attributes = attributes_followed(path);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return path_kind::none;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? path_kind::directory : path_kind::regular;
}

bool path_access(const char *path, int mode) {
  DWORD attributes = attributes_followed(path);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return false;
  // A directory's read-only attribute does not keep anyone from writing in it.
  return (mode & W_OK) == 0 || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

char *canonical_path(const char *path) {
  char *resolved = nullptr;
  if (wchar_t *wide = wide_full_path(path, /*verbatim_when_long=*/true)) {
    HANDLE file = open_for_questions(wide);
    if (file != INVALID_HANDLE_VALUE) {
      resolved = final_path(file);
      CloseHandle(file);
    }
    std::free(wide);
  }
  if (resolved != nullptr)
    return resolved;
  std::size_t length = std::strlen(path);
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy != nullptr)
    std::memcpy(copy, path, length + 1);
  return copy;
}
