// qba test: checks archives without writing anything and prints one line per finding: whatever
// extract would refuse or fail on is found here first.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "cli/ArchiveTarget.h"
#include "cli/Commands.h"
#include "cli/FileInfo.h"
#include "cli/Output.h"
#include "extract/NameRefusal.h"
#include "names/NameRules.h"

namespace qba::cli {

namespace {

// The longest name of one folder or file that the usual file systems take, in bytes.
constexpr std::size_t kMaxComponentBytes = 255;

std::vector<std::string> Components(const std::string& name)
{
    std::vector<std::string> parts(1);
    for (char c : name) {
        if (IsSeparator(c))
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    return parts;
}

// Why Windows cannot write a component under its own name, or nothing.
std::optional<std::string> WindowsRefuses(const std::string& part)
{
    for (unsigned char c : part) {
        if (c < 0x20)
            return std::string("its name holds a control character");
        if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return "its name holds '" + std::string(1, static_cast<char>(c)) +
                   "', which Windows does not allow";
    }
    if (!part.empty() && part != "." && part != ".." && (part.back() == '.' || part.back() == ' '))
        return std::string("its name has a component that ends in a dot or a space, which Windows drops");
    if (IsReservedDeviceName(part))
        return "its name has the component '" + part + "', a device on Windows";
    return std::nullopt;
}

// Collects the findings and prints them in table order, those about the whole archive first.
// A finding is kept as a few numbers and a short text; the entries' names are looked up only
// when it is printed, so that many findings about long names cost little. A run of entries in a
// row with the same finding about the same name is printed as one line.
class Findings {
public:
    Findings(const std::string& archive, NameCodec& codec, const ArchiveReader& reader)
        : archive_(archive), codec_(codec), reader_(reader)
    {}

    void Archive(const std::string& text) { findings_.push_back({0, text, kNone, {}, false}); }

    // Entries are numbered from 1 in table order, as every message numbers them. With `other`,
    // the text goes on with that entry's label, then `after`.
    void Entry(std::size_t index, std::string text, std::size_t other = kNone, std::string after = {})
    {
        findings_.push_back({index + 1, std::move(text), other, std::move(after), false});
    }
    // A warning: a finding only when the check is strict.
    void Warning(std::size_t index, std::string text)
    {
        findings_.push_back({index + 1, "warning: " + std::move(text), kNone, {}, true});
    }

    std::string Label(std::size_t index) const { return "entry " + std::to_string(index + 1) + Named(index); }

    // Prints the findings of the entries wanted, then a closing line; the number of findings
    // (warnings count as findings only when `strict`).
    std::size_t Print(const std::vector<bool>& wanted, std::size_t entries, bool strict, bool quiet)
    {
        std::vector<Finding> shown;
        for (auto& finding : findings_)
            if (finding.key == 0 || wanted[finding.key - 1])
                shown.push_back(std::move(finding));
        std::stable_sort(shown.begin(), shown.end(),
                         [](const Finding& a, const Finding& b) { return a.key < b.key; });
        const std::string archive = Printable(archive_);
        std::size_t problems = 0;
        std::size_t warnings = 0;
        for (const auto& finding : shown)
            (finding.warning && !strict ? warnings : problems) += 1;
        for (std::size_t k = 0; k < shown.size();) {
            const Finding& first = shown[k];
            std::size_t last = k;
            while (first.key != 0 && last + 1 < shown.size() && Folds(shown[last], shown[last + 1]))
                ++last;
            const bool single = last == k;
            k = last + 1;
            if (quiet && first.warning && !strict)
                continue;
            std::string line;
            if (first.key == 0)
                line = first.text;
            else if (single)
                line = Label(first.key - 1) + ": " + Text(first);
            else
                line = "entries " + std::to_string(first.key) + " to " + std::to_string(shown[last].key) +
                       Named(first.key - 1) + ": " + Text(first);
            WriteOut(archive + ": " + line + "\n");
        }
        if (problems > 0) {
            WriteOut(archive + ": " + std::to_string(problems) +
                     (problems == 1 ? " problem\n" : " problems\n"));
        } else if (!quiet) {
            WriteOut(archive + ": OK, " + std::to_string(entries) + " entries" +
                     (warnings > 0
                          ? ", " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings")
                          : "") +
                     "\n");
        }
        return problems;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    struct Finding {
        std::size_t key; // 0 for the archive, else the entry's number
        std::string text;
        std::size_t other;
        std::string after;
        bool warning;
    };

    // " \"NAME\"" for an entry with a name.
    std::string Named(std::size_t index) const
    {
        const std::string* name = reader_.NameOf(reader_.Records()[index]);
        return name ? " \"" + ShownName(*name, codec_) + "\"" : std::string();
    }

    std::string Text(const Finding& finding) const
    {
        return finding.other == kNone ? finding.text : finding.text + Label(finding.other) + finding.after;
    }

    // The next entry in the table, the same finding, the same name.
    bool Folds(const Finding& a, const Finding& b) const
    {
        if (b.key != a.key + 1 || b.text != a.text || b.other != a.other || b.after != a.after ||
            b.warning != a.warning)
            return false;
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

void CheckData(const ArchiveReader& reader, Findings& findings)
{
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
            findings.Entry(j, "its data runs past the end of the file (" +
                                  std::to_string(record.size - inFile) + " of " +
                                  std::to_string(record.size) + " bytes missing)");
        if (record.size == 0)
            continue;
        const std::uint64_t begin = record.offset;
        const std::uint64_t end = begin + record.size;
        if (begin < tablesEnd)
            findings.Entry(j, "its data overlaps the archive's header or tables");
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
            overlaps.emplace_back(std::max(region.index, furthest->index),
                                  std::min(region.index, furthest->index));
        if (!furthest || region.end > furthest->end)
            furthest = &region;
    }
    std::sort(overlaps.begin(), overlaps.end());
    for (const auto& [later, earlier] : overlaps)
        findings.Entry(later, "its data overlaps that of ", earlier);
}

struct NameCheck {
    const std::string& outputFolder;
    std::uint64_t folderLength; // of the output folder as the system resolves it
    NameCodec& codec;
    FileSystem& fileSystem;
    bool windows;  // names are checked as Windows writes them: findings, not warnings
    bool foldCase; // the file system takes names that differ in case for one
};

void CheckNames(const ArchiveReader& reader, const NameCheck& check, Findings& findings)
{
    std::unordered_map<std::string, std::size_t> files;   // same-file key -> first entry written there
    std::unordered_map<std::string, std::size_t> folders; // same-file key of a folder -> first entry under it
    std::unordered_map<std::string, std::size_t> folded;  // case-folded key -> first entry, where case counts
    const auto& records = reader.Records();
    for (std::size_t j = 0; j < records.size(); ++j) {
        const std::string* stored = reader.NameOf(records[j]);
        if (!stored) {
            findings.Entry(j, "its name index " + std::to_string(records[j].nameIndex) +
                                  " is out of range (" + std::to_string(records.size()) + " names)");
            continue;
        }
        const auto converted = check.codec.ToOutput(*stored);
        if (!converted) {
            findings.Entry(j, "its name has no form in this system's encoding");
            continue;
        }
        const std::string& name = *converted;
        if (name.empty()) {
            findings.Entry(j, "its name is empty");
            continue;
        }
        if (IsSeparator(name.back())) {
            findings.Entry(j, "its name ends with a separator: it names a folder");
            continue;
        }
        // What extract refuses before it creates anything, in its own words.
        if (const auto refused = NameRefusal(check.outputFolder, name, check.fileSystem)) {
            findings.Entry(j, *refused == FailureReason::LeavesFolder
                                  ? "its name would leave the output folder"
                                  : FailureText(*refused));
            continue;
        }
        const auto parts = Components(name);
        if (parts.back() == ".") {
            findings.Entry(j, "its name ends in \".\": it names a folder, not a file");
            continue;
        }
        bool writable = true;
        for (const auto& part : parts) {
            if (part.size() > kMaxComponentBytes) {
                findings.Entry(j, "its name has a component of " + std::to_string(part.size()) +
                                      " bytes, more than the " + std::to_string(kMaxComponentBytes) +
                                      " that file systems take");
                writable = false;
                break;
            }
        }
        if (writable && check.folderLength + name.size() > MaxPathLength()) {
            findings.Entry(j, "its path would be " + std::to_string(check.folderLength + name.size()) +
                                  " bytes long, more than the " + std::to_string(MaxPathLength()) +
                                  " this system takes");
            writable = false;
        }
        for (const auto& part : parts) {
            const auto refused = WindowsRefuses(part);
            if (!refused)
                continue;
            if (check.windows) {
                findings.Entry(j, *refused);
                writable = false;
            } else {
                findings.Warning(j, *refused + " (it cannot be extracted there)");
            }
            break;
        }
        if (!writable)
            continue;

        // A file where a later entry needs a folder, or a folder where a later entry needs a file.
        const std::string key = SameFileKey(name, check.foldCase);
        bool blocked = false;
        for (std::size_t at = key.find('/'); at != std::string::npos && !blocked;
             at = key.find('/', at + 1)) {
            const auto file = files.find(key.substr(0, at));
            if (file == files.end())
                continue;
            findings.Entry(j, "its folder \"" + Printable(name.substr(0, at)) + "\" is the file of ",
                           file->second);
            blocked = true;
        }
        if (blocked)
            continue;
        if (const auto folder = folders.find(key); folder != folders.end()) {
            findings.Entry(j, "its name is a folder of ", folder->second);
            continue;
        }
        const auto [same, fresh] = files.emplace(key, j);
        if (!fresh) {
            findings.Entry(j, "duplicate name: replaces ", same->second);
            continue;
        }
        for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
            folders.emplace(key.substr(0, at), j);
        if (!check.foldCase) {
            const auto [earlier, freshFolded] = folded.emplace(SameFileKey(name, true), j);
            if (!freshFolded)
                findings.Entry(j, "its name differs only in case from ", earlier->second,
                               " (one file on Windows)");
        }
    }
}

} // namespace

int RunTest(TestRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    int status = kExitOk;
    for (const auto& archive : request.archives) {
        ArchiveReader reader(fileSystem);
        Findings findings(archive, codec, reader);
        std::vector<bool> wanted;
        if (const auto problem = ReadArchiveTables(reader, archive, fileSystem)) {
            findings.Archive(*problem);
        } else {
            std::size_t selected = 0;
            for (const auto& record : reader.Records()) {
                const std::string* name = reader.NameOf(record);
                wanted.push_back(!name || request.filter.Select(SelectionName(*name, codec)));
                selected += wanted.back() ? 1 : 0;
            }
            CheckData(reader, findings);
            const std::string outputFolder = TargetFor(archive, request.outputDir, fileSystem).outputFolder;
            const auto resolved = fileSystem.ResolvePath(outputFolder);
            const NameCheck check{outputFolder,
                                  resolved ? resolved->size() : outputFolder.size(),
                                  codec,
                                  fileSystem,
                                  NamesFollowWindowsRules(),
                                  FileSystemFoldsCase()};
            CheckNames(reader, check, findings);
            if (findings.Print(wanted, selected, request.strict, request.quiet) > 0)
                status = kExitFailed;
            continue;
        }
        if (findings.Print(wanted, 0, request.strict, request.quiet) > 0)
            status = kExitFailed;
    }
    if (ReportUnmatched(request.filter))
        status = kExitFailed;
    return status;
}

} // namespace qba::cli
