// qba list: one line per entry in table order, "size offset name", or the same as JSON.
#include <cinttypes>
#include <cstdio>

#include "cli/Commands.h"

namespace qba::cli {

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A name that cannot be given as UTF-8 is null, with its bytes in hex beside it, so a script
// still has every name exactly.
void PrintJsonEntry(std::size_t index, const EntryRecord& record, const std::string* name, NameCodec& codec) {
    std::printf("{\"index\": %zu, \"size\": %" PRIu32 ", \"offset\": %" PRIu32 ", \"nameIndex\": %" PRIu32 ", ",
                index, record.size, record.offset, record.nameIndex);
    std::optional<std::string> utf8 = name ? codec.ToUtf8(*name) : std::nullopt;
    if (utf8 && !IsValidUtf8(*utf8)) utf8.reset();
    if (utf8) std::printf("\"name\": %s}", JsonString(*utf8).c_str());
    else if (name) std::printf("\"name\": null, \"nameHex\": \"%s\"}", Hex(*name).c_str());
    else std::printf("\"name\": null}");
}

} // namespace

int RunList(const std::vector<std::string>& archives, bool json, NameCodec& codec, FileSystem& fileSystem) {
    int status = kExitOk;
    if (json) std::printf("[");
    for (std::size_t a = 0; a < archives.size(); ++a) {
        const std::string& path = archives[a];
        ArchiveReader reader(fileSystem);
        const auto problem = ReadArchiveTables(reader, path);
        if (problem) {
            ReportError(path, *problem);
            status = kExitFailed;
        }
        if (json) {
            // The archive's path comes from the command line; one that is no UTF-8 is given in hex,
            // as names are, so that the output stays valid JSON.
            if (IsValidUtf8(path)) std::printf("%s\n{\"archive\": %s, ", a == 0 ? "" : ",", JsonString(path).c_str());
            else std::printf("%s\n{\"archive\": null, \"archiveHex\": \"%s\", ", a == 0 ? "" : ",", Hex(path).c_str());
            if (problem) {
                std::printf("\"error\": %s}", JsonString(*problem).c_str());
                continue;
            }
            std::printf("\"entries\": [");
            const auto& records = reader.Records();
            for (std::size_t j = 0; j < records.size(); ++j) {
                std::printf("%s\n  ", j == 0 ? "" : ",");
                PrintJsonEntry(j, records[j], reader.NameOf(records[j]), codec);
            }
            std::printf("%s]}", records.empty() ? "" : "\n");
            continue;
        }
        if (problem) continue;
        if (archives.size() > 1) std::printf("%s%s:\n", a == 0 ? "" : "\n", Printable(path).c_str());
        for (const auto& record : reader.Records()) {
            const std::string* name = reader.NameOf(record);
            const std::string shown =
                name ? ShownName(*name, codec) : "<no name: index " + std::to_string(record.nameIndex) + ">";
            std::printf("%10" PRIu32 " %10" PRIu32 " %s\n", record.size, record.offset, shown.c_str());
        }
    }
    if (json) std::printf("\n]\n");
    std::fflush(stdout);
    return status;
}

} // namespace qba::cli
