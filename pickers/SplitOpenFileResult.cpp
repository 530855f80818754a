#include "pickers/SplitOpenFileResult.h"

#include <algorithm>

namespace qba {

namespace {

constexpr char kMark = 0x01;

// The buffer seen as if it went on with zero bytes forever: reads past its end give 0 and
// writes there are dropped. A buffer that lacks the final double NUL then ends there cleanly.
class Bytes {
public:
    Bytes(char* data, std::size_t size) : data_(data), size_(size) {}
    char At(std::size_t i) const { return i < size_ ? data_[i] : 0; }
    void Set(std::size_t i, char c)
    {
        if (i < size_)
            data_[i] = c;
    }
    std::size_t Size() const { return size_; }
    std::string Text(std::size_t from, std::size_t to) const { return std::string(data_ + from, data_ + to); }

private:
    char* data_;
    std::size_t size_;
};

// Marks every NUL that separates two texts with kMark; returns E, the NUL that ends the result
// (the first of two NULs, at position 1 or later).
std::size_t MarkSeparators(Bytes& b)
{
    for (std::size_t i = 0;; ++i) {
        if (b.At(i) == 0 && b.At(i + 1) != 0)
            b.Set(i, kMark);
        if (i >= 1 && b.At(i) == 0 && b.At(i + 1) == 0)
            return i;
    }
}

} // namespace

OpenFileSelection SplitOpenFileResult(char* buffer, std::size_t size, LeadByteTest isLeadByte)
{
    Bytes b(buffer, size);
    OpenFileSelection result;

    const std::size_t end = MarkSeparators(b);

    // A multiple selection: the first mark separates the folder from the first name.
    for (std::size_t i = 0; i < end; ++i) {
        if (b.At(i) == kMark) {
            b.Set(i, '\\');
            break;
        }
    }
    b.Set(end, kMark);

    // The last "\" of the result (position 0 never counts), walked by character: in a double-byte
    // code page the second byte of a character may be 0x5C and is no backslash. Only the result
    // itself, up to E, is walked: bytes after it are not the dialog's.
    std::size_t lastBackslash = 0;
    bool doubled = false; // the character before the last "\" is a "\" too
    bool previousIsBackslash = false;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = b.At(i);
        const bool backslash = c == '\\';
        if (backslash && i >= 1) {
            lastBackslash = i;
            doubled = previousIsBackslash;
        }
        previousIsBackslash = backslash;
        if (isLeadByte && isLeadByte(static_cast<unsigned char>(c)) && i + 1 < end)
            ++i;
    }

    std::size_t textEnd = 0;
    while (textEnd < size && b.At(textEnd) != 0)
        ++textEnd;
    result.folder = b.Text(0, std::min(textEnd, lastBackslash + 1));
    // A drive root comes back from the dialog as "C:\", to which the join added a second "\";
    // the leading double backslash of a network path is never the last one.
    if (doubled && result.folder.size() == lastBackslash + 1)
        result.folder.pop_back();

    std::size_t start = lastBackslash + 1;
    for (std::size_t p = start + 1;;) {
        if (b.At(p) == kMark) {
            result.names.push_back(b.Text(start, p));
            start = p + 1;
        }
        ++p;
        if (p >= size)
            break;
        if (b.At(start + 1) == 0 && b.At(start + 2) == 0)
            break;
    }
    return result;
}

} // namespace qba
