// Where an extracted entry goes. Every archive gets a folder of its own under the destination,
// "__" + the archive's file name + "/", and every entry is written under it at its stored
// relative path. Paths are built by plain concatenation of 8-bit texts; "\" and "/" both
// separate folders. Every scan walks the text by character with the file system's lead-byte
// test: in a double-byte code page the second byte of a character may be 0x5C, the code of "\",
// and it is never taken for a separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "interfaces/FileSystem.h"

namespace qba {

// Calls visit(i, c) for every position i of `text` that starts a character, walked from the
// start: in a double-byte code page (932, 936, 949, 950) the byte after a lead byte is the second
// half of the same character and may be 0x5C, the code of "\\"; it is never visited. A lead byte
// at the very end stands alone. A byte below 0x80 is ASCII in every code page, never a lead byte,
// so the file system is only asked about the others.
template <typename Visit>
void ForEachCharacter(std::string_view text, const FileSystem& fileSystem, Visit visit)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        visit(i, text[i]);
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80 && fileSystem.IsLeadByte(byte) && i + 1 < text.size())
            ++i;
    }
}

// The position of the text's last separator character, or npos.
std::size_t LastSeparator(std::string_view text, const FileSystem& fileSystem);

// The text with "\" appended unless its last character is "\" (a trailing "/" does not count).
// Applied to the Path and the Save-to texts.
std::string WithTrailingBackslash(const std::string& text, const FileSystem& fileSystem);

// The smallest 1-based position at or after `start` whose character is "/" or "\", or -1 when
// there is none.
int NextSeparator(const std::string& text, int start, const FileSystem& fileSystem);

// The part of an archive path after its last "\" or ":" (all of it when it has neither).
std::string ArchiveFileName(const std::string& archivePath, const FileSystem& fileSystem);

// D + "__" + F + "/": the per-archive output folder.
std::string ArchiveOutputFolder(const std::string& destination, const std::string& archiveFileName);

// O + the stored name, its bytes unchanged.
// It is built in `path`, whose storage a caller that asks again and again hands back.
std::string EntryOutputPath(const std::string& outputFolder, const std::string& storedName, std::string path = {});

// True when the entry's output path leaves its output folder: a component of the stored name is
// "..", or any other text of dots and spaces only but "." ("...", ".. ", ". ": Windows may read
// them as ".." or "."), or the path as the platform resolves it does not lie inside the resolved
// folder (or cannot be resolved). Such an entry is not written and nothing is created for it.
bool LeavesOutputFolder(const std::string& outputFolder, const std::string& storedName,
                        FileSystem& fileSystem);

// LeavesOutputFolder for the many entries of one output folder: the folder is resolved once,
// and each entry's path is resolved as the resolved folder followed by the stored name. Both
// platforms resolve lexically, component after component, so this is the same resolution; it
// only spares a look-up of the working folder per entry where the output folder is relative.
// `resolved`, when given, receives the entry's path as resolved for the test (nothing when the
// name was refused before any resolution), so that the caller need not resolve it again.
class OutputFolderCheck {
public:
    OutputFolderCheck(const std::string& outputFolder, FileSystem& fileSystem);
    bool Leaves(const std::string& storedName, std::optional<std::string>* resolved = nullptr);

private:
    FileSystem& fileSystem_;
    std::string outputFolder_;
    std::optional<std::string> folder_; // resolved
    // Whether an entry's path may be resolved as the resolved folder + the stored name: the
    // resolved folder ends in a separator and holds no component of dots.
    bool fromResolvedFolder_ = false;
};

// How the window's failure summary names a failed entry: by its path inside the destination
// ("__game.qba\sound\x.wav"), with "\" throughout, and cut in the middle with "..." when it has
// more than `longest` characters, so that each line of the box stays one line. A text that does
// not start with the destination is only cut.
std::string SummaryPath(const std::string& where, const std::string& destination, std::size_t longest,
                        const FileSystem& fileSystem);

} // namespace qba
