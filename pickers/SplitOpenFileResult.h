// The parse of the open-file dialog's result buffer (Explorer style, multiple selection): one full
// path, or a folder followed by file names, each ended by a NUL byte, then one more NUL byte.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qba {

constexpr std::size_t kOpenFileBufferSize = 65520;

struct OpenFileSelection {
    std::string folder;             // ends in "\" for every result of the dialog
    std::vector<std::string> names; // file names without folder, in the dialog's order
};

// Whether a byte is the first of a double-byte character in the ANSI code page (null: none is).
using LeadByteTest = bool (*)(unsigned char);

// Works on the buffer in place (it marks separators in it). `size` is the buffer's size; a
// position at or past it counts as holding 0, so nothing is read outside the buffer. The result
// is walked by character with `isLeadByte`, so that the second byte of a double-byte character
// (which may be 0x5C) is never taken for "\".
OpenFileSelection SplitOpenFileResult(char* buffer, std::size_t size = kOpenFileBufferSize,
                                      LeadByteTest isLeadByte = nullptr);

} // namespace qba
