// What each fixture archive should extract to, as written by qba_make_fixtures next to the
// archives (manifest.txt), and a comparison of an extracted tree with it. Header-only; uses
// only the standard library, so native, Windows and end-to-end tests can all read it.
//
// The manifest is line-oriented text, one block per archive; a path is always the rest of its
// line and uses "/" between folders, relative to the archive's output folder "__<archive>/":
//
//   archive multi.qba
//   outcome extracted | not-supported
//   entries 5                            the archive's N (0 when not supported)
//   file 1234 89abcdef data/maps/a.map    size, CRC-32 in hex, path
//   folder data/maps                      a folder that must exist
//   failure DataPastEnd data/b.bin        an entry the run reports: reason, stored name, or
//                                         #index (0-based record index) for a record without a name
//   end
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace qba::test {

inline std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc = 0)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

inline std::uint32_t Crc32(const std::string& bytes)
{
    return Crc32(bytes.data(), bytes.size());
}

struct ExpectedFile {
    std::string path; // "/" separators, relative to the archive's output folder
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

struct ExpectedFailure {
    std::string reason; // the FailureReason's name, such as "DataPastEnd"
    std::string where;  // the stored name, or "#<0-based record index>" for a record without a name
};

struct ArchiveExpectation {
    std::string archive; // file name in the fixture folder
    bool supported = true;
    std::uint32_t entries = 0;
    std::vector<ExpectedFile> files;
    std::vector<std::string> folders;
    std::vector<ExpectedFailure> failures;

    // The name of the archive's output folder under a destination.
    std::string OutputFolderName() const { return "__" + archive; }
};

inline void WriteManifest(std::ostream& out, const std::vector<ArchiveExpectation>& archives)
{
    out << "# Expected results of extracting the fixture archives in this folder.\n";
    for (const auto& a : archives) {
        out << "archive " << a.archive << "\n";
        out << "outcome " << (a.supported ? "extracted" : "not-supported") << "\n";
        out << "entries " << a.entries << "\n";
        for (const auto& f : a.files) {
            char crc[9];
            std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(f.crc));
            out << "file " << f.size << " " << crc << " " << f.path << "\n";
        }
        for (const auto& folder : a.folders)
            out << "folder " << folder << "\n";
        for (const auto& failure : a.failures)
            out << "failure " << failure.reason << " " << failure.where << "\n";
        out << "end\n";
    }
}

// Reads a manifest; throws std::runtime_error on a line it does not understand.
inline std::vector<ArchiveExpectation> ReadManifest(std::istream& in)
{
    std::vector<ArchiveExpectation> archives;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "archive") {
            archives.push_back({});
            archives.back().archive = rest;
            continue;
        }
        if (key == "end")
            continue;
        if (archives.empty())
            throw std::runtime_error("manifest: line before the first archive: " + line);
        auto& a = archives.back();
        std::istringstream fields(rest);
        if (key == "outcome") {
            a.supported = rest == "extracted";
        } else if (key == "entries") {
            fields >> a.entries;
        } else if (key == "file") {
            ExpectedFile f;
            std::string crc;
            fields >> f.size >> crc;
            f.crc = static_cast<std::uint32_t>(std::stoul(crc, nullptr, 16));
            fields.get();
            std::getline(fields, f.path);
            a.files.push_back(f);
        } else if (key == "folder") {
            a.folders.push_back(rest);
        } else if (key == "failure") {
            ExpectedFailure failure;
            fields >> failure.reason;
            fields.get();
            std::getline(fields, failure.where);
            a.failures.push_back(failure);
        } else {
            throw std::runtime_error("manifest: unknown line: " + line);
        }
    }
    return archives;
}

inline std::vector<ArchiveExpectation> ReadManifestFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return ReadManifest(in);
}

// Differences between an archive's output folder on disk and what it should hold: missing,
// unexpected or different files, missing or unexpected folders. Empty when they agree. A
// not-supported archive, or one without files and folders, should leave no output folder.
inline std::vector<std::string> CompareTree(const std::filesystem::path& outputFolder,
                                            const ArchiveExpectation& expected)
{
    namespace fs = std::filesystem;
    std::vector<std::string> differences;
    std::error_code error;
    const bool nothingExpected = expected.files.empty() && expected.folders.empty();
    if (!fs::exists(outputFolder, error)) {
        if (!nothingExpected)
            differences.push_back("missing output folder " + outputFolder.string());
        return differences;
    }
    std::map<std::string, const ExpectedFile*> files;
    for (const auto& f : expected.files)
        files[f.path] = &f;
    std::set<std::string> folders(expected.folders.begin(), expected.folders.end());
    std::set<std::string> seen;
    for (auto it = fs::recursive_directory_iterator(outputFolder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string relative = fs::relative(it->path(), outputFolder).generic_string();
        if (it->is_directory()) {
            if (!folders.count(relative))
                differences.push_back("unexpected folder " + relative);
            seen.insert(relative);
            continue;
        }
        auto found = files.find(relative);
        if (found == files.end()) {
            differences.push_back("unexpected file " + relative);
            continue;
        }
        seen.insert(relative);
        std::ifstream in(it->path(), std::ios::binary);
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        std::vector<char> buffer(1 << 16);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            const auto got = static_cast<std::size_t>(in.gcount());
            crc = Crc32(buffer.data(), got, crc);
            size += got;
        }
        if (size != found->second->size || crc != found->second->crc) {
            differences.push_back("different file " + relative + " (size " + std::to_string(size) +
                                  ", expected " + std::to_string(found->second->size) + ")");
        }
    }
    if (error)
        differences.push_back("cannot list " + outputFolder.string() + ": " + error.message());
    for (const auto& f : expected.files) {
        if (!seen.count(f.path))
            differences.push_back("missing file " + f.path);
    }
    for (const auto& folder : expected.folders) {
        if (!seen.count(folder))
            differences.push_back("missing folder " + folder);
    }
    return differences;
}

} // namespace qba::test
