#include <cstdio>

#include "cli/Commands.h"

namespace qba::cli {

void ReportError(const std::string& what, const std::string& reason) {
    std::fprintf(stderr, "qba: %s: %s\n", what.c_str(), reason.c_str());
}

std::string ShownName(const std::string& stored, NameCodec& codec) {
    if (auto converted = codec.ToOutput(stored)) return *converted;
    std::string out;
    for (unsigned char c : stored) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::optional<std::string> ReadArchiveTables(ArchiveReader& reader, const std::string& path) {
    if (!reader.Open(path)) return "cannot open the file";
    if (!reader.ReadHeader()) {
        const auto& header = reader.Header();
        if (reader.FileSize() < kHeaderSize) return "not a QBA archive: shorter than its header";
        if (header.firstCount != header.secondCount)
            return "not a supported QBA archive: its counts differ (" + std::to_string(header.firstCount) +
                   " and " + std::to_string(header.secondCount) + ")";
        return "not a supported QBA archive: " + std::to_string(header.firstCount) +
               " entries do not fit in its " + std::to_string(reader.FileSize()) + " bytes";
    }
    if (!reader.ReadNames()) return "not a supported QBA archive: its name table runs past the end of the file";
    if (!reader.ReadEntryTable())
        return "not a supported QBA archive: its entry table runs past the end of the file";
    return std::nullopt;
}

} // namespace qba::cli
