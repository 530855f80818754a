// qba test: checks archives without writing anything and prints one line per finding.
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "cli/ArchiveTarget.h"
#include "cli/Commands.h"
#include "extract/OutputPaths.h"

namespace qba::cli {

namespace {

// The key under which two names are the same file: both separators alike.
std::string SameFileKey(const std::string& name) { return WithForwardSlashes(name); }

// The key under which Windows takes two names for one file: ASCII case folded as well.
std::string SameFileIgnoringCaseKey(const std::string& name) {
    std::string key = SameFileKey(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// Collects the findings and prints them in table order, those about the whole archive first.
// A finding is kept as a few numbers and a short text; the entries' names are looked up only
// when it is printed, so that many findings about long names cost little. A run of entries in a
// row with the same finding about the same name is printed as one line.
class Findings {
public:
    Findings(const std::string& archive, NameCodec& codec, const ArchiveReader& reader)
        : archive_(archive), codec_(codec), reader_(reader) {}

    void Archive(const std::string& text) { findings_.push_back({0, text, kNone, {}}); }

    // Entries are numbered from 1 in table order, as the extraction's reports number them. With
    // `other`, the text goes on with that entry's label, then `after`.
    void Entry(std::size_t index, std::string text, std::size_t other = kNone, std::string after = {}) {
        findings_.push_back({index + 1, std::move(text), other, std::move(after)});
    }

    std::string Label(std::size_t index) const { return "entry " + std::to_string(index + 1) + Named(index); }

    // Prints every finding, then a closing line; the number of findings.
    std::size_t Print(std::size_t entries) {
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const Finding& a, const Finding& b) { return a.key < b.key; });
        const std::string archive = Printable(archive_);
        for (std::size_t k = 0; k < findings_.size();) {
            const Finding& first = findings_[k];
            std::size_t last = k;
            while (first.key != 0 && last + 1 < findings_.size() && Folds(findings_[last], findings_[last + 1])) ++last;
            std::string line;
            if (first.key == 0) line = first.text;
            else if (last == k) line = Label(first.key - 1) + ": " + Text(first);
            else
                line = "entries " + std::to_string(first.key) + " to " + std::to_string(findings_[last].key) +
                       Named(first.key - 1) + ": " + Text(first);
            std::printf("%s: %s\n", archive.c_str(), line.c_str());
            k = last + 1;
        }
        if (findings_.empty()) std::printf("%s: OK, %zu entries\n", archive.c_str(), entries);
        else std::printf("%s: %zu problem%s\n", archive.c_str(), findings_.size(), findings_.size() == 1 ? "" : "s");
        return findings_.size();
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    struct Finding {
        std::size_t key; // 0 for the archive, else the entry's number
        std::string text;
        std::size_t other;
        std::string after;
    };

    // " \"NAME\"" for an entry with a name.
    std::string Named(std::size_t index) const {
        const std::string* name = reader_.NameOf(reader_.Records()[index]);
        return name ? " \"" + ShownName(*name, codec_) + "\"" : std::string();
    }

    std::string Text(const Finding& finding) const {
        return finding.other == kNone ? finding.text : finding.text + Label(finding.other) + finding.after;
    }

    // The next entry in the table, the same finding, the same name.
    bool Folds(const Finding& a, const Finding& b) const {
        if (b.key != a.key + 1 || b.text != a.text || b.other != a.other || b.after != a.after) return false;
        const auto& records = reader_.Records();
        const std::string* first = reader_.NameOf(records[a.key - 1]);
        const std::string* second = reader_.NameOf(records[b.key - 1]);
        return first == second || (first && second && *first == *second);
    }

    const std::string& archive_;
    NameCodec& codec_;
    const ArchiveReader& reader_;
    std::vector<Finding> findings_;
};

void CheckData(const ArchiveReader& reader, Findings& findings) {
    const auto& records = reader.Records();
    const std::uint64_t tablesEnd = reader.TablesEnd();

    struct Region {
        std::uint64_t begin, end;
        std::size_t index;
    };
    std::vector<Region> regions;
    for (std::size_t j = 0; j < records.size(); ++j) {
        const auto& record = records[j];
        const std::uint32_t inFile = reader.BytesInFile(record);
        if (inFile < record.size)
            findings.Entry(j, "its data runs past the end of the file (" + std::to_string(record.size - inFile) +
                                  " of " + std::to_string(record.size) + " bytes missing)");
        if (record.size == 0) continue;
        const std::uint64_t begin = record.offset;
        const std::uint64_t end = begin + record.size;
        if (begin < tablesEnd) findings.Entry(j, "its data overlaps the archive's header or tables");
        regions.push_back({begin, end, j});
    }
    // One sweep in offset order: a region that starts before the furthest end seen so far
    // overlaps the region that reaches there. Entries whose data is the very same range share
    // it (a packer stores equal files once), which is no overlap.
    std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
    });
    const Region* furthest = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> overlaps;
    for (const auto& region : regions) {
        const bool shared = furthest && region.begin == furthest->begin && region.end == furthest->end;
        if (furthest && region.begin < furthest->end && !shared)
            overlaps.emplace_back(std::max(region.index, furthest->index), std::min(region.index, furthest->index));
        if (!furthest || region.end > furthest->end) furthest = &region;
    }
    std::sort(overlaps.begin(), overlaps.end());
    for (const auto& [later, earlier] : overlaps)
        findings.Entry(later, "its data overlaps that of ", earlier);
}

void CheckNames(const std::string& archive, const ArchiveReader& reader, NameCodec& codec, FileSystem& fileSystem,
                Findings& findings) {
    const std::string outputFolder = TargetFor(archive, std::nullopt, fileSystem).outputFolder;
    std::unordered_map<std::string, std::size_t> sameFile;
    std::unordered_map<std::string, std::size_t> sameIgnoringCase;
    const auto& records = reader.Records();
    for (std::size_t j = 0; j < records.size(); ++j) {
        const std::string* stored = reader.NameOf(records[j]);
        if (!stored) {
            findings.Entry(j, "its name index " + std::to_string(records[j].nameIndex) + " is out of range (" +
                                  std::to_string(records.size()) + " names)");
            continue;
        }
        const auto converted = codec.ToOutput(*stored);
        if (!converted) {
            findings.Entry(j, "its name has no form in this system's encoding");
            continue;
        }
        const std::string& name = *converted;
        if (name.empty()) {
            findings.Entry(j, "its name is empty");
            continue;
        }
        if (IsSeparator(name.back())) findings.Entry(j, "its name ends with a separator: it names a folder");
        if (const auto refused = NameRefusal(outputFolder, name, fileSystem)) {
            findings.Entry(j, *refused == FailureReason::LeavesFolder ? "its name would leave the output folder"
                                                                      : FailureText(*refused));
            continue;
        }
        const auto [same, fresh] = sameFile.emplace(SameFileKey(name), j);
        if (!fresh) {
            findings.Entry(j, "duplicate name: replaces ", same->second);
            continue;
        }
        const auto [folded, freshFolded] = sameIgnoringCase.emplace(SameFileIgnoringCaseKey(name), j);
        if (!freshFolded)
            findings.Entry(j, "its name differs only in case from ", folded->second, " (one file on Windows)");
    }
}

} // namespace

int RunTest(const std::vector<std::string>& archives, NameCodec& codec, FileSystem& fileSystem) {
    int status = kExitOk;
    for (const auto& archive : archives) {
        ArchiveReader reader(fileSystem);
        Findings findings(archive, codec, reader);
        if (const auto problem = ReadArchiveTables(reader, archive)) {
            findings.Archive(*problem);
        } else {
            CheckData(reader, findings);
            CheckNames(archive, reader, codec, fileSystem, findings);
        }
        if (findings.Print(reader.Records().size()) > 0) status = kExitFailed;
    }
    std::fflush(stdout);
    return status;
}

} // namespace qba::cli
