// Where the exes look for a DLL that is loaded by name at run time (the shell's and the dialogs'
// helpers, a codec, a hook): a portable exe run from a Downloads folder must not load a DLL that
// someone left beside it or in the current folder.
#pragma once

namespace qba::win32 {

// Called first thing at start-up. Where the system has SetDefaultDllDirectories (Windows 8 and
// later, and Vista and 7 with update KB2533623), only the system folder is searched. Elsewhere
// SetDllDirectoryW(L"") takes the current folder out of the search (XP SP1 and later); the exe's
// own folder stays in it there, as nothing can remove it. Both are looked up by name, so that the
// exe still loads where neither exists.
void RestrictDllSearch();

} // namespace qba::win32
