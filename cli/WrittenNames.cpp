#include "cli/WrittenNames.h"

namespace qba::cli {

namespace {

std::uint64_t HashOf(std::string_view text)
{
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const char c : text)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // FNV's low bits, which pick the cell, differ little between names that differ in their
    // last bytes: mixed down from the high ones (MurmurHash3's finalizer).
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    return hash ^ (hash >> 33);
}

} // namespace

std::optional<std::uint32_t> WrittenNames::Replace(std::string_view key, std::uint32_t index)
{
    if ((names_.size() + 1) * 2 > table_.size())
        Grow();
    const std::uint64_t hash = HashOf(key);
    const std::size_t mask = table_.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    for (; table_[at].name != kEmpty; at = (at + 1) & mask) {
        if (table_[at].hash != static_cast<std::uint32_t>(hash >> 32))
            continue;
        Name& name = names_[table_[at].name];
        if (name.hash == hash && std::string_view(name.text, name.length) == key) {
            const std::uint32_t earlier = name.entry;
            name.entry = index;
            return earlier;
        }
    }
    char* text = Room(key.size());
    key.copy(text, key.size());
    table_[at] = Cell{static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(hash >> 32)};
    names_.push_back(Name{hash, text, static_cast<std::uint32_t>(key.size()), index});
    return std::nullopt;
}

char* WrittenNames::Room(std::size_t size)
{
    if (size > blockLeft_) {
        // A key longer than a block has a block of its own.
        const std::size_t block = size > kBlock ? size : kBlock;
        blocks_.push_back(std::make_unique<char[]>(block));
        next_ = blocks_.back().get();
        blockLeft_ = block;
    }
    char* room = next_;
    next_ += size;
    blockLeft_ -= size;
    return room;
}

void WrittenNames::Grow()
{
    std::vector<Cell> table(table_.empty() ? 1024 : table_.size() * 2);
    const std::size_t mask = table.size() - 1;
    for (std::uint32_t n = 0; n < names_.size(); ++n) {
        std::size_t at = static_cast<std::size_t>(names_[n].hash) & mask;
        while (table[at].name != kEmpty)
            at = (at + 1) & mask;
        table[at] = Cell{n, static_cast<std::uint32_t>(names_[n].hash >> 32)};
    }
    table_.swap(table);
}

void WrittenNames::Clear()
{
    blocks_.clear();
    next_ = nullptr;
    blockLeft_ = 0;
    names_.clear();
    table_.clear();
}

} // namespace qba::cli
