// An archive named "-" is read from standard input. The reader needs to read at any offset, so
// input that cannot be (a pipe) is first copied to a temporary file, which goes again when this
// object does; a copy that the temporary folder has no room for is an error, not a short archive.
#pragma once

#include <string>

namespace qba::cli {

class StandardInputArchive {
public:
    StandardInputArchive() = default;
    ~StandardInputArchive();
    StandardInputArchive(const StandardInputArchive&) = delete;
    StandardInputArchive& operator=(const StandardInputArchive&) = delete;

    // Makes standard input readable at a path; the path, or false with `error` set (also when
    // Ctrl+C stopped the copy).
    bool Prepare(std::string& path, std::string& error);

private:
    int descriptor_ = -1;     // POSIX: the open, already unlinked copy
    std::string removeLater_; // Windows: the copy, deleted by the destructor
};

} // namespace qba::cli
