// qba list: one line per entry in table order, "size offset name"; with --long a header, sizes
// in human units and a totals line; or the same as JSON (its shape: docs/json.md).
#include <cinttypes>
#include <cstdio>

#include "archive/EntryDigests.h"
#include "cli/Commands.h"
#include "cli/PlanFindings.h"
#include "cli/Output.h"
#include "interfaces/Threads.h"
#include "platform/Sha256Digest.h"

namespace qba::cli {

namespace {

// The version of the JSON shape; raised whenever a field changes meaning or goes.
constexpr int kJsonVersion = 1;

// Entries are numbered from 1 in table order, in JSON as in every message.
std::string JsonEntry(std::size_t index, const EntryRecord& record, const std::string* name, NameCodec& codec,
                      const std::string& digest, const EntryPlace& place)
{
    char head[256];
    std::snprintf(head, sizeof head,
                  "{\"entry\": %zu, \"size\": %" PRIu32 ", \"offset\": %" PRIu32 ", \"nameIndex\": %" PRIu32
                  ", \"firstWord\": %" PRIu32 ", \"secondWord\": %" PRIu32 ", ",
                  index + 1, record.size, record.offset, record.nameIndex, record.firstWord,
                  record.secondWord);
    std::string start = head;
    if (!digest.empty())
        start += "\"sha256\": \"" + digest + "\", ";
    // Where extraction writes it below the archive's folder, or null and why not.
    start += "\"path\": " + (place.path ? JsonString(*place.path) : std::string("null")) + ", ";
    if (!place.path && !place.warning && place.refusal != ResultCode::Ok)
        start += std::string("\"refusal\": \"") + CodeName(place.refusal) + "\", ";
    if (!name)
        return start + "\"nameStatus\": \"missing\", \"name\": null}";
    const std::optional<std::string> utf8 = ValidUtf8(codec.ToUtf8(*name));
    return start + "\"nameStatus\": \"" + (utf8 ? "ok" : "unconvertible") + "\", " +
           JsonText("name", *name, utf8) + "}";
}

std::string HumanSize(std::uint64_t bytes, bool exact)
{
    if (exact || bytes < 1024)
        return std::to_string(bytes) + (exact ? "" : " B");
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string Column(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The two words of a record whose meaning is unknown, in hex as stored.
std::string Words(const EntryRecord& record)
{
    char text[24];
    std::snprintf(text, sizeof text, "%08" PRIx32 " %08" PRIx32, record.firstWord, record.secondWord);
    return text;
}

// A digest in hex followed by `after`; nothing without one.
std::string DigestText(const Sha256Value* digest, const char* after)
{
    if (!digest)
        return {};
    static const char digits[] = "0123456789abcdef";
    char text[2 * sizeof(Sha256Value) + 2];
    std::size_t at = 0;
    for (unsigned char byte : *digest) {
        text[at++] = digits[byte >> 4];
        text[at++] = digits[byte & 15];
    }
    return std::string(text, at) + after;
}

std::string ShownEntryName(const EntryRecord& record, const std::string* name, NameCodec& codec)
{
    return name ? ShownName(*name, codec) : "<no name: index " + std::to_string(record.nameIndex) + ">";
}

} // namespace

int RunList(ListRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    if (ReportEntriesNamedAsArchives(request.archives, "list", codec, fileSystem))
        return kExitFailed;
    int status = kExitOk;
    const auto& archives = request.archives;
    if (request.json)
        WriteOutUtf8("{\"format\": {\"type\": \"qba-list\", \"version\": " + std::to_string(kJsonVersion) +
                     "},\n \"archives\": [");
    for (std::size_t a = 0; a < archives.size(); ++a) {
        const std::string& path = archives[a];
        ArchiveReader reader(fileSystem);
        const auto problem = ReadArchiveTables(reader, path, fileSystem);
        if (problem) {
            ReportError(path, *problem);
            status = kExitFailed;
        }
        // Entries without a name are always listed, as extract always reports them.
        std::vector<std::size_t> shown;
        const auto& records = reader.Records();
        for (std::size_t j = 0; j < records.size(); ++j) {
            const std::string* name = reader.NameOf(records[j]);
            if (!name || request.filter.Select(SelectionName(*name, codec)))
                shown.push_back(j);
        }
        // The entries' digests, as their bytes extract (past the archive's end: zeros), each
        // range of data hashed once whatever number of entries share it.
        std::vector<Sha256Value> values;
        std::vector<const Sha256Value*> digestOf(records.size(), nullptr);
        if (request.sha256 && !problem) {
            const DistinctRanges distinct = RangesOf(records, shown);
            ReportAmplification(path, distinct.bytes, reader.FileSize(), "hash");
            auto hashed = HashRanges(reader, distinct, MakeSha256, &PlatformThreads());
            if (!hashed) {
                ReportError(path, "cannot compute SHA-256: the system's crypto library gives none");
                return kExitFailed;
            }
            values = std::move(*hashed);
            for (std::size_t k = 0; k < shown.size(); ++k)
                digestOf[shown[k]] = &values[distinct.rangeOf[k]];
        }
        if (request.json) {
            WriteOutUtf8(std::string(a == 0 ? "" : ",") + "\n {" +
                         JsonText("archive", path, ValidUtf8(codec.LocalToUtf8(path))) + ", ");
            if (problem) {
                std::string refusal;
                if (reader.Refusal())
                    refusal = ", \"refusal\": {\"reason\": \"" +
                              std::string(RefusalCode(reader.Refusal()->reason)) +
                              "\", \"offset\": " + std::to_string(reader.Refusal()->offset) + "}";
                WriteOutUtf8("\"error\": " +
                             JsonString(ValidUtf8(codec.LocalToUtf8(*problem)).value_or(Hex(*problem))) +
                             ", \"code\": \"" + CodeName(reader.Refusal() ? ResultCode::NotSupported : ResultCode::CannotOpen) +
                             "\"" + refusal + "}");
                continue;
            }
            WriteOutUtf8("\"size\": " + std::to_string(reader.FileSize()) + ", \"entries\": [");
            const auto places = PlaceEntries(PlanAt(reader, path, std::nullopt, codec, nullptr, fileSystem), reader,
                                             fileSystem.Limits(), codec);
            for (std::size_t k = 0; k < shown.size(); ++k) {
                const std::size_t j = shown[k];
                WriteOutUtf8(std::string(k == 0 ? "" : ",") + "\n  " +
                             JsonEntry(j, records[j], reader.NameOf(records[j]), codec, DigestText(digestOf[j], ""),
                                       places[j]));
            }
            WriteOutUtf8(std::string(shown.empty() ? "" : "\n ") + "]}");
            continue;
        }
        if (problem)
            continue;
        if (archives.size() > 1)
            WriteOut(std::string(a == 0 ? "" : "\n") + Printable(path) + ":\n");
        if (!request.longForm) {
            for (std::size_t j : shown) {
                char line[32];
                std::snprintf(line, sizeof line, "%10" PRIu32 " %10" PRIu32 " ", records[j].size,
                              records[j].offset);
                WriteOut(line + DigestText(digestOf[j], " ") +
                         ShownEntryName(records[j], reader.NameOf(records[j]), codec) + "\n");
            }
            continue;
        }
        WriteOut(std::string(" Entry        Size      Offset  Words              ") +
                 (request.sha256 ? std::string("SHA-256") + std::string(58, ' ') : "") + "Name\n");
        std::uint64_t total = 0;
        for (std::size_t j : shown) {
            total += records[j].size;
            WriteOut(Column(std::to_string(j + 1), 6) + " " +
                     Column(HumanSize(records[j].size, request.bytes), 11) + " " +
                     Column(std::to_string(records[j].offset), 11) + "  " + Words(records[j]) + "  " +
                     DigestText(digestOf[j], " ") + ShownEntryName(records[j], reader.NameOf(records[j]), codec) +
                     "\n");
        }
        WriteOut(std::to_string(shown.size()) + (shown.size() == 1 ? " entry, " : " entries, ") +
                 HumanSize(total, request.bytes) + (request.bytes ? " bytes" : "") + " of data, archive " +
                 HumanSize(reader.FileSize(), request.bytes) + (request.bytes ? " bytes" : "") + "\n");
    }
    if (request.json)
        WriteOutUtf8("\n ]}\n");
    if (ReportUnmatched(request.filter))
        status = kExitFailed;
    return status;
}

} // namespace qba::cli
