// An archive named "-" is read from standard input. The reader needs to read at any offset, so
// input that cannot be (a pipe) is first copied to a temporary file, which goes again when this
// object does; a copy that the temporary folder has no room for is an error, not a short archive.
#pragma once

#include <string>

#include "interfaces/FileSystem.h"

namespace qba::cli {

class StandardInputArchive {
public:
    StandardInputArchive() = default;
    ~StandardInputArchive();
    StandardInputArchive(const StandardInputArchive&) = delete;
    StandardInputArchive& operator=(const StandardInputArchive&) = delete;

    // Makes standard input readable at a path of `fileSystem`'s; the path, or false with `error`
    // set (also when Ctrl+C stopped the copy).
    bool Prepare(FileSystem& fileSystem, std::string& path, std::string& error);

    // Whether standard input is a regular file (a disk file), which has a time of its own; a
    // pipe's copy has none but the time it was made.
    static bool IsRegularFile();

private:
    int descriptor_ = -1;                   // POSIX: the open, already unlinked copy
    [[maybe_unused]] void* copy_ = nullptr; // Windows: the open copy, deleted when closed
};

} // namespace qba::cli
