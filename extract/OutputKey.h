// Which entries of one archive may touch the same place on disk, so that parallel writers never
// write them at the same time. Two entries meet when their output paths are the same file, or
// when one path is a folder on the way to the other (a file "a" and an entry "a/b", in either
// order): then the later entry's outcome depends on the earlier one's, and it must run after it.
//
// The test errs on the side of meeting, since the file system may see two texts as one name:
// "\" and "/" both separate, empty and "." components do not count, ASCII letters match in any
// case, trailing dots and spaces do not count (Windows drops them), a component ends at ":"
// (a Windows stream belongs to its file), and a component that holds a byte of 0x80 or more (its
// case and normal form are the file system's business) or a "~" (a Windows short name may stand
// for any long one) meets every component in its place. Meeting too often only costs speed.
#pragma once

#include <string>
#include <string_view>

namespace qba {

class OutputKey {
public:
    // The key of a stored name below the output folder. Reuses the key's storage.
    void Assign(std::string_view name);

    // Whether the two names may reach the same file, or one the folder of the other.
    bool Meets(const OutputKey& other) const;

private:
    // The folded components, each followed by "/"; a component that meets any is the one byte
    // 0x80 (no other folded component holds such a byte).
    std::string folded_;
};

} // namespace qba
