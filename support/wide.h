// SPDX-License-Identifier: MIT
#pragma once
// UTF-8 and UTF-16 at the edges of a Windows host. Inside the programs and
// the libraries paths, arguments and environment entries are UTF-8 strings;
// the system's wide calls take and give UTF-16. Windows hosts only.
//
// Both conversions return new NUL-terminated storage from the checked
// allocators, which the caller releases with free(); running out of memory
// ends the process as every checked allocation does. Neither accepts what
// the other could not give back unchanged: malformed UTF-8 (overlong forms,
// encoded surrogates, stray bytes) and unpaired UTF-16 surrogates are
// refused rather than replaced, so a name is never silently changed into
// another one.

// `text` (UTF-8) as UTF-16. Null with errno EILSEQ when `text` is not valid
// UTF-8, or EOVERFLOW when it is 2^31 bytes long or longer.
[[nodiscard]] wchar_t *wide_from_utf8(const char *text);

// `text` (UTF-16) as UTF-8. Null with errno EILSEQ when `text` holds an
// unpaired surrogate, or EOVERFLOW when it is 2^31 units long or longer.
[[nodiscard]] char *utf8_from_wide(const wchar_t *text);

// The full path of `path` (UTF-8) as UTF-16, as the system itself makes it
// from a relative or unnormalised name (GetFullPathNameW): the working
// directory in front, "." and ".." steps taken, "/" made "\", trailing dots
// and spaces dropped; a "\\?\" path comes back as given. When the system
// cannot make one, `path` as given. With `verbatim_when_long`, a full path
// of MAX_PATH characters or more is given the "\\?\" form ("\\?\UNC\" for
// "\\server\share"), in which the system takes paths of any length. Null
// with errno set only when `path` is not UTF-8.
[[nodiscard]] wchar_t *wide_full_path(const char *path, bool verbatim_when_long);
