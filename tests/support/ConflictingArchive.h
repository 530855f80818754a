// Random archives whose entries collide, for the tests of parallel writers: the same names,
// names that differ in case, files that are folders of other entries and the reverse, names that
// leave the folder, records without a name and data past the end. Large entries come before
// small ones of the same name, so that writing them out of order shows in the result.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

#include "tests/support/ArchiveBuilder.h"

namespace qba::test {

inline std::string ConflictingArchive(std::mt19937& random)
{
    static const char* const kParts[] = {"a",     "A",  "b", "B",       "c",  "x.txt",
                                         "X.TXT", "..", ".", "caf\xE9", "d~1"};
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    ArchiveBuilder builder;
    const std::size_t entries = 12 + pick(40);
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t kind = pick(20);
        if (kind == 0) {
            builder.Raw({0, 0, 5, 8, 0xFFFF}); // no such name
            continue;
        }
        std::string name;
        for (std::size_t depth = 1 + pick(3); depth > 0; --depth) {
            name += kParts[pick(std::size(kParts))];
            if (depth > 1)
                name += pick(2) ? "/" : "\\";
        }
        if (kind == 1) {
            builder.Raw({0, 0, 4096, 0xFFFFF000u, builder.Name(name)}); // past the end
            continue;
        }
        const std::size_t size = pick(4) == 0 ? 64 * 1024 + pick(256 * 1024) : pick(200);
        builder.File(name, PatternBytes(size, static_cast<std::uint32_t>(random())));
    }
    return builder.Bytes();
}

// A long archive in which entries meet now and then, far apart as often as near: the same name
// again, a name in other case, a file where later entries need a folder and the reverse, among
// many that meet nothing; so that the writers' batches and the ring of entries in flight wrap
// around many times with entries that must wait for others.
inline std::string SparselyConflictingArchive(std::mt19937& random, std::size_t entries)
{
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    ArchiveBuilder builder;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t folder = pick(40);
        std::string name = (pick(30) == 0 ? "D" : "d") + std::to_string(folder);
        if (pick(200) != 0) // else the folder's name as a file
            name += (pick(2) ? "/f" : "\\f") + std::to_string(pick(e / 4 + 10));
        const std::size_t size = pick(50) == 0 ? 64 * 1024 + pick(128 * 1024) : pick(300);
        builder.File(name, PatternBytes(size, static_cast<std::uint32_t>(random())));
    }
    return builder.Bytes();
}

} // namespace qba::test
