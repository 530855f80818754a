// Builds the bytes of QBA archives for tests: the common case ("these files with this content")
// in one call, and odd archives field by field: counts that differ from the tables, records whose
// size and offset point anywhere, names whose length claims more than they hold, data in any
// order, and cuts at any length. Header-only and free of platform headers, so that the native
// tests, the Windows tests and the fixture program all use the same code.
//
// Layout written (little-endian): u32 first count, u32 second count, the names (u16 length, then
// the bytes), the 20-byte records, then the data regions of the records whose data the builder
// places, back to back in placement order, then any bytes placed at fixed offsets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveReader.h"

namespace qba::test {

inline void PutU16(std::string& out, std::uint16_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

inline void PutU32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Overwrites four bytes at `at` (which must lie inside `bytes`).
inline void PokeU32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    std::string word;
    PutU32(word, value);
    bytes.replace(at, 4, word);
}

// The five words of one record as they are written: the reader's own record.
using RawRecord = EntryRecord;

// One stored file for the common case.
struct StoredFile {
    std::string name;
    std::string data;
};

class ArchiveBuilder {
public:
    // Adds a name; returns its index. Its length field is its real length unless `claimedLength`
    // says otherwise (a name that claims more bytes than follow it).
    std::uint32_t Name(std::string text, std::optional<std::uint16_t> claimedLength = {})
    {
        if (!claimedLength && text.size() > 0xFFFF)
            throw std::length_error("name longer than 65535 bytes");
        names_.push_back({std::move(text), claimedLength});
        return static_cast<std::uint32_t>(names_.size() - 1);
    }

    // Adds a record whose data the builder places after the tables; its size and offset are
    // filled in when the bytes are built. Returns the record's index.
    std::size_t Record(std::uint32_t nameIndex, std::string data, std::uint32_t firstWord = 0,
                       std::uint32_t secondWord = 0)
    {
        records_.push_back({{firstWord, secondWord, 0, 0, nameIndex}, std::move(data), true});
        placement_.push_back(records_.size() - 1);
        return records_.size() - 1;
    }

    // Adds a record exactly as given: its size and offset may point anywhere.
    std::size_t Raw(RawRecord record)
    {
        records_.push_back({record, {}, false});
        return records_.size() - 1;
    }

    // The fields of a record added earlier, to change them once other offsets are known (the
    // size and offset of a placed record are overwritten when the bytes are built).
    RawRecord& Fields(std::size_t record) { return records_.at(record).fields; }

    // A name and a placed record for it, the common case.
    std::size_t File(std::string name, std::string data)
    {
        return Record(Name(std::move(name)), std::move(data));
    }

    // Writes these counts in the header instead of the numbers of names and records.
    ArchiveBuilder& Counts(std::uint32_t first, std::uint32_t second)
    {
        counts_ = {first, second};
        return *this;
    }

    // The order in which the placed records' data follow one another (record indexes); by
    // default the order in which they were added.
    ArchiveBuilder& PlacementOrder(std::vector<std::size_t> order)
    {
        placement_ = std::move(order);
        return *this;
    }

    // Zero bytes between placed data regions (and before the first), to make regions that are
    // not contiguous.
    ArchiveBuilder& GapBetweenData(std::size_t gap)
    {
        gap_ = gap;
        return *this;
    }

    // Bytes at a fixed offset of the file; anything between the end of the rest and them is zero.
    ArchiveBuilder& Place(std::size_t offset, std::string bytes)
    {
        fixed_.push_back({offset, std::move(bytes)});
        return *this;
    }

    // Where the entry table ends: 8 bytes of header, the names, 20 bytes per record.
    std::size_t TablesEnd() const
    {
        std::size_t end = 8 + 20 * records_.size();
        for (const auto& name : names_)
            end += 2 + name.text.size();
        return end;
    }

    // Offset of the first byte of the entry table.
    std::size_t TableStart() const { return TablesEnd() - 20 * records_.size(); }

    // The records as they are written, with the placed ones' sizes and offsets filled in.
    std::vector<RawRecord> Records() const
    {
        std::vector<RawRecord> out;
        for (const auto& record : records_)
            out.push_back(record.fields);
        std::size_t at = TablesEnd();
        for (std::size_t index : placement_) {
            auto& record = records_.at(index);
            if (!record.placed)
                continue;
            at += gap_;
            out[index].size = static_cast<std::uint32_t>(record.data.size());
            out[index].offset = static_cast<std::uint32_t>(at);
            at += record.data.size();
        }
        return out;
    }

    // The names as the reader should return them (their real bytes).
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        for (const auto& name : names_)
            out.push_back(name.text);
        return out;
    }

    std::string Bytes() const
    {
        std::string out;
        PutU32(out, counts_ ? counts_->first : static_cast<std::uint32_t>(names_.size()));
        PutU32(out, counts_ ? counts_->second : static_cast<std::uint32_t>(records_.size()));
        for (const auto& name : names_) {
            PutU16(out,
                   name.claimedLength ? *name.claimedLength : static_cast<std::uint16_t>(name.text.size()));
            out += name.text;
        }
        const auto records = Records();
        for (const auto& record : records) {
            PutU32(out, record.firstWord);
            PutU32(out, record.secondWord);
            PutU32(out, record.size);
            PutU32(out, record.offset);
            PutU32(out, record.nameIndex);
        }
        for (std::size_t index : placement_) {
            if (!records_.at(index).placed)
                continue;
            out.append(gap_, '\0');
            out += records_[index].data;
        }
        for (const auto& [offset, bytes] : fixed_) {
            if (out.size() < offset + bytes.size())
                out.resize(offset + bytes.size(), '\0');
            out.replace(offset, bytes.size(), bytes);
        }
        return out;
    }

private:
    struct NameSpec {
        std::string text;
        std::optional<std::uint16_t> claimedLength;
    };
    struct RecordSpec {
        RawRecord fields;
        std::string data;
        bool placed = false;
    };
    struct FixedBytes {
        std::size_t offset;
        std::string bytes;
    };
    std::vector<NameSpec> names_;
    std::vector<RecordSpec> records_;
    std::vector<std::size_t> placement_;
    std::vector<FixedBytes> fixed_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> counts_;
    std::size_t gap_ = 0;
};

// An archive holding these files, one name and one record each, data after the tables in order.
inline std::string BuildArchive(const std::vector<StoredFile>& files)
{
    ArchiveBuilder builder;
    for (const auto& file : files)
        builder.File(file.name, file.data);
    return builder.Bytes();
}

// The first `length` bytes (all of them when the archive is shorter).
inline std::string Truncate(const std::string& bytes, std::size_t length)
{
    return bytes.substr(0, std::min(length, bytes.size()));
}

// Deterministic bytes that do not compress, for data regions.
inline std::string PatternBytes(std::size_t size, std::uint32_t seed)
{
    std::string out(size, '\0');
    std::uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    for (auto& byte : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return out;
}

// Writes bytes to a file on disk; throws when it cannot.
inline void WriteBytesToFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

} // namespace qba::test
