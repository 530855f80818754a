// Which entries of one archive may touch the same place on disk, so that parallel writers never
// write them at the same time. Two entries meet when their output paths are the same file, or
// when one path is a folder on the way to the other (a file "a" and an entry "a/b", in either
// order): then the later entry's outcome depends on the earlier one's, and it must run after it.
//
// The test errs on the side of meeting, since the file system may see two texts as one name:
// "\" and "/" both separate, empty and "." components do not count, ASCII letters match in any
// case, trailing dots and spaces do not count (Windows drops them), a component ends at ":"
// (a Windows stream belongs to its file). A component that holds a byte of 0x80 or more (its
// case and normal form are the file system's business) or a "~" (a Windows short name may stand
// for any long one) stands for everything below the folder that holds it, and so does a name
// deeper than kMaxDepth folders. Meeting too often only costs speed.
//
// A key is the hash of each of its leading folder paths, so two keys meet when they agree at the
// depth of the shorter, and an index of the keys being written answers "does any meet this one"
// with a few look-ups whatever their number. A hash collision can only make keys meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace qba {

class OutputKey {
public:
    static constexpr std::size_t kMaxDepth = 12;

    // The key of a stored name below the output folder.
    void Assign(std::string_view name);

    // Whether the two names may reach the same file, or one the folder of the other.
    bool Meets(const OutputKey& other) const
    {
        const std::size_t depth = depth_ < other.depth_ ? depth_ : other.depth_;
        return prefix_[depth] == other.prefix_[depth];
    }

private:
    friend class OutputKeyIndex;

    // prefix_[i]: the hash of the first i folded components; prefix_[depth_] is the whole key.
    std::uint64_t prefix_[kMaxDepth + 1] = {};
    std::size_t depth_ = 0;
    bool whole_ = true; // false: the key stands for everything below prefix_[depth_]
};

// The keys of the entries being written, counted, with room for `keys` of them.
class OutputKeyIndex {
public:
    explicit OutputKeyIndex(std::size_t keys);
    void Add(const OutputKey& key);
    void Remove(const OutputKey& key);
    // Whether a key in the index meets `key`.
    bool Meets(const OutputKey& key) const;

private:
    // A counted set of hashes: open addressing, linear probing, removal by shifting back; it
    // grows as it fills, so that at least half its cells stay free (`most`: the most it may hold).
    class Counts {
    public:
        explicit Counts(std::size_t most);
        void Add(std::uint64_t hash);
        void Remove(std::uint64_t hash);
        bool Has(std::uint64_t hash) const;

    private:
        struct Cell {
            std::uint64_t hash = 0;
            std::uint32_t count = 0; // 0: empty
        };
        static constexpr std::size_t kFirstSize = 1024;
        std::size_t Home(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & mask_; }
        void Grow();
        std::unique_ptr<Cell[]> cells_;
        std::size_t mask_ = 0;
        std::size_t used_ = 0; // cells with a count
    };

    Counts whole_;   // each key's own hash (prefix_[depth_])
    Counts leading_; // each key's shorter prefixes: the folders it lies below
};

} // namespace qba
