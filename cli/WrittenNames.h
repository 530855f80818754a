// Which entry was last written under each same-file key of one archive, for the warning that a
// later entry replaces an earlier one. The keys' texts lie one after the other in blocks of
// 64 KiB, found through a table of their hashes, so that an entry costs no allocation of its
// own and nothing is copied as the archive's names add up: 40 to 56 bytes per name besides the
// key's own bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qba::cli {

class WrittenNames {
public:
    // The entry last written under `key` before `index`, if any; from now on `index` is.
    std::optional<std::uint32_t> Replace(std::string_view key, std::uint32_t index);
    void Clear();

    // The text the next key is built in, to be handed to Replace (which keeps it or drops it).
    std::string& Scratch() { return scratch_; }

private:
    struct Name {
        std::uint64_t hash = 0;
        const char* text = nullptr; // in one of blocks_
        std::uint32_t length = 0;
        std::uint32_t entry = 0; // the last entry written under it
    };
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    static constexpr std::size_t kBlock = 64 * 1024;

    void Grow();
    // Room for `size` bytes of text that stay where they are.
    char* Room(std::size_t size);

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;      // the first free byte of the last block
    std::size_t blockLeft_ = 0; // bytes free from there on
    std::deque<Name> names_;
    // A cell of the table: the name's index in names_ (kEmpty: none) and the high half of its
    // hash, so that a probe past other names need not look at them.
    struct Cell {
        std::uint32_t name = kEmpty;
        std::uint32_t hash = 0;
    };
    std::vector<Cell> table_; // a power of two in size
    std::string scratch_;
};

} // namespace qba::cli
