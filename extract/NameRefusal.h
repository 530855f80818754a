// Why an entry's name cannot be written, decided before anything is created for it: the name
// rules of the destination's file system, then the containment rule of the output paths.
#pragma once

#include <optional>
#include <string>

#include "extract/EntryFailure.h"
#include "interfaces/FileSystem.h"
#include "paths/OutputPaths.h"

namespace qba {

// Why an entry's name cannot be written, decided before anything is created for it; nothing when
// it may be tried. Where the file system has Windows' limits (FileSystem::Limits): a ":" anywhere
// (on NTFS "x:y" writes a hidden stream y of x; "C:x" is relative to a drive) and a reserved
// device name in any component, with or without an extension ("CON", "com1.txt", "Lpt9 .log",
// "CONOUT$"), so that every Windows version writes the same tree; any other character that
// Windows does not allow in a name (CannotCreateFile, as the system would refuse it); a path too
// long for the ANSI calls. Then the containment rule (LeavesOutputFolder).
// `check`, when given, is the containment rule for this output folder, resolved once.
std::optional<FailureReason> NameRefusal(const std::string& outputFolder, const std::string& storedName,
                                         FileSystem& fileSystem, OutputFolderCheck* check = nullptr);

} // namespace qba
