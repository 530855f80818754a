// qba diff: an archive against a folder laid out as extraction lays it out, or two archives by
// stored name. One line per difference (M changed, A only in the second, D only in the archive,
// W same bytes with other unknown words), exit status as diff(1): 0 equal, 1 different, 2 trouble.
#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "cli/Commands.h"
#include "cli/PlanFindings.h"
#include "cli/Output.h"
#include "cli/PathDisplay.h"
#include "names/NameRules.h"
#include "pack/PackPlan.h"
#include "pack/SourceTree.h"

namespace qba::cli {

namespace {

constexpr int kExitDifferent = 1;
constexpr int kExitTrouble = 2;
constexpr int kJsonVersion = 1;
constexpr std::size_t kPiece = 1 << 16;

struct Difference {
    char kind;              // 'M', 'A', 'D' or 'W'
    std::string name;       // a stored name, or a path below the folder ("/" between names)
    std::size_t entry = 0;  // its entry's number (from 1) in the archive, 0 for none
    std::size_t entryB = 0; // between two archives: its number in the second
    std::string reason = {}; // for '?': why extraction would not give this path of the folder
};

// Whether an entry holds the bytes that `read` gives, piece by piece.
template <class Read>
bool SameAs(ArchiveReader& reader, const EntryRecord& record, std::uint64_t otherSize, Read read,
            bool& failed)
{
    if (record.size != otherSize)
        return false;
    std::vector<unsigned char> mine(kPiece), theirs(kPiece);
    for (std::uint32_t from = 0; from < record.size;) {
        const auto size = std::min<std::uint32_t>(record.size - from, kPiece);
        reader.ReadEntryPiece(record, from, mine.data(), size);
        if (!read(from, theirs.data(), size)) {
            failed = true;
            return false;
        }
        if (std::memcmp(mine.data(), theirs.data(), size) != 0)
            return false;
        from += size;
    }
    return true;
}

std::string ShownDifference(const Difference& difference, NameCodec& codec, bool stored)
{
    return std::string(1, difference.kind) + " " +
           (stored ? ShownName(difference.name, codec) : Printable(difference.name)) +
           (difference.reason.empty() ? "" : " (" + difference.reason + ")") + "\n";
}

void Print(const std::vector<Difference>& differences, const DiffRequest& request, NameCodec& codec,
           const std::vector<bool>& stored)
{
    if (!request.json) {
        for (std::size_t i = 0; i < differences.size(); ++i)
            WriteOut(ShownDifference(differences[i], codec, stored[i]));
        return;
    }
    WriteOutUtf8("{\"format\": {\"type\": \"qba-diff\", \"version\": " + std::to_string(kJsonVersion) +
                 "},\n \"differences\": [");
    for (std::size_t i = 0; i < differences.size(); ++i) {
        const Difference& d = differences[i];
        std::string line = std::string(i == 0 ? "" : ",") + "\n  {\"status\": \"" + d.kind + "\", ";
        if (d.entry)
            line += "\"entry\": " + std::to_string(d.entry) + ", ";
        if (d.entryB)
            line += "\"entryB\": " + std::to_string(d.entryB) + ", ";
        const auto utf8 = ValidUtf8(stored[i] ? codec.ToUtf8(d.name) : codec.LocalToUtf8(d.name));
        line += JsonText("name", d.name, utf8);
        if (!d.reason.empty())
            line += ", \"reason\": " + JsonString(d.reason);
        line += "}";
        WriteOutUtf8(line);
    }
    WriteOutUtf8(std::string(differences.empty() ? "" : "\n ") + "]}\n");
}

// What extraction leaves of each entry, as `test` finds it: the entries it writes no file for
// and those whose file a later entry replaces are said on standard error and not compared.
class EntriesLeft : public NameFindings {
public:
    EntriesLeft(const std::string& archive, const ArchiveReader& reader, NameCodec& codec)
        : archive_(archive), reader_(reader), codec_(codec), left_(reader.Records().size(), true)
    {}

    void Entry(std::size_t index, ResultCode, const std::string& text, std::size_t other,
               const std::string& after) override
    {
        left_[index] = false;
        ReportError(archive_, Label(index) + ": not compared: " + text + (other == kNone ? "" : Label(other)) +
                                  after + " (extraction writes no file for it)");
    }
    void Replaces(std::size_t index, std::size_t replaced, std::size_t) override
    {
        left_[replaced] = false;
        ReportError(archive_, Label(replaced) + ": not compared: entry " + std::to_string(index + 1) +
                                  " replaces it when extracted");
    }
    void Warning(std::size_t, ResultCode, const std::string&) override {}
    std::string Label(std::size_t index) const override
    {
        const std::string* name = reader_.NameOf(reader_.Records()[index]);
        return "entry " + std::to_string(index + 1) + (name ? " (" + ShownName(*name, codec_) + ")" : "");
    }

    // The entries left, in table order.
    std::vector<std::size_t> Left() const
    {
        std::vector<std::size_t> left;
        for (std::size_t j = 0; j < left_.size(); ++j)
            if (left_[j])
                left.push_back(j);
        return left;
    }

private:
    const std::string& archive_;
    const ArchiveReader& reader_;
    NameCodec& codec_;
    std::vector<bool> left_;
};

int DiffWithFolder(const DiffRequest& request, ArchiveReader& reader, NameCodec& codec,
                   FileSystem& fileSystem)
{
    const std::string folder = fileSystem.ResolvePath(request.second).value_or(request.second);
    const std::string root = folder + (IsSeparator(folder.back()) ? "" : "/");
    SourceTree tree(fileSystem, folder);
    const TreeScan scan = ScanTree(folder, tree, fileSystem);
    const NoticePaths paths(folder, request.second);
    bool trouble = false;
    for (const auto& notice : scan.unreadable) {
        ReportError(paths.Show(notice.path, false), notice.reason);
        trouble = true;
    }
    PackOptions options;
    if (codec.Converts())
        options.toLocal = [&codec](const std::string& stored) { return codec.ToOutput(stored); };
    EntriesLeft left(request.archive, reader, codec);
    PlanRules rules;
    rules.outputFolder = root;
    if (codec.Converts())
        rules.convertName = [&codec](const std::string& stored) { return codec.ToOutput(stored); };
    ReportPlan(PlanArchive(reader, rules, fileSystem), reader, fileSystem.Limits(), left);
    const auto survivors = left.Left();
    std::vector<bool> claimed;
    const auto fileOf = MatchEntriesToFiles(folder, scan, reader, options, fileSystem, claimed);

    std::vector<Difference> differences;
    std::vector<bool> stored;
    const auto& records = reader.Records();
    for (std::size_t j : survivors) {
        const std::string& name = *reader.NameOf(records[j]);
        if (!fileOf[j]) {
            differences.push_back({'D', name, j + 1, 0});
            stored.push_back(true);
            continue;
        }
        const TreeFile& file = scan.files[*fileOf[j]];
        std::string why;
        auto opened = tree.OpenFile(file.relative, file.identity, why);
        if (!opened) {
            ReportError(paths.Show(scan.PathOf(file), false), why);
            trouble = true;
            continue;
        }
        bool failed = false;
        const bool same = SameAs(
            reader, records[j], opened->Size(),
            [&](std::uint32_t from, unsigned char* into, std::size_t size) {
                return opened->ReadAt(from, into, size) == size;
            },
            failed);
        if (failed) {
            ReportError(paths.Show(scan.PathOf(file), false), "cannot read the file");
            trouble = true;
        } else if (!same) {
            differences.push_back({'M', name, j + 1, 0});
            stored.push_back(true);
        }
    }
    std::vector<std::string> added;
    for (std::size_t i = 0; i < scan.files.size(); ++i)
        if (!claimed[i])
            added.push_back(scan.files[i].relative);
    std::sort(added.begin(), added.end());
    for (const auto& path : added) {
        differences.push_back({'A', path, 0, 0});
        stored.push_back(false);
    }
    // What the folder holds that extraction would not give: links, devices, FIFOs and sockets,
    // and empty folders, each a difference of its own.
    std::vector<std::pair<std::string, std::string>> strange;
    const auto below = [&](const std::string& path) { return path.substr(std::min(path.size(), scan.root.size())); };
    for (const auto& notice : scan.skipped) {
        constexpr std::string_view kSkipped = "skipped: ";
        const bool prefixed = notice.reason.compare(0, kSkipped.size(), kSkipped) == 0;
        strange.emplace_back(below(notice.path), prefixed ? notice.reason.substr(kSkipped.size()) : notice.reason);
    }
    for (const auto& folder : scan.emptyFolders)
        strange.emplace_back(below(folder), "an empty folder, which extraction never makes");
    std::sort(strange.begin(), strange.end());
    for (auto& [path, reason] : strange) {
        differences.push_back({'?', std::move(path), 0, 0, std::move(reason)});
        stored.push_back(false);
    }
    if (trouble)
        return kExitTrouble;
    Print(differences, request, codec, stored);
    return differences.empty() ? kExitOk : kExitDifferent;
}

int DiffArchives(const DiffRequest& request, ArchiveReader& first, ArchiveReader& second, NameCodec& codec)
{
    // By stored name, the last entry of each name in each archive, as extraction leaves them.
    const auto lastByName = [&](ArchiveReader& reader, const std::string& archive) {
        std::map<std::string, std::size_t> last;
        const auto& records = reader.Records();
        for (std::size_t j = 0; j < records.size(); ++j) {
            const std::string* name = reader.NameOf(records[j]);
            if (!name) {
                ReportError(archive, "entry " + std::to_string(j + 1) + ": not compared: it has no name");
                continue;
            }
            if (const auto earlier = last.find(*name); earlier != last.end())
                ReportError(archive, "entry " + std::to_string(earlier->second + 1) + " (" +
                                         ShownName(*name, codec) + "): not compared: entry " +
                                         std::to_string(j + 1) + " of that name replaces it");
            last[*name] = j;
        }
        return last;
    };
    const auto inFirst = lastByName(first, request.archive);
    const auto inSecond = lastByName(second, request.second);
    std::vector<Difference> differences;
    const auto& a = first.Records();
    const auto& b = second.Records();
    std::vector<std::pair<std::size_t, std::string>> firstOrder;
    for (const auto& [name, j] : inFirst)
        firstOrder.emplace_back(j, name);
    std::sort(firstOrder.begin(), firstOrder.end());
    for (const auto& [j, name] : firstOrder) {
        const auto other = inSecond.find(name);
        if (other == inSecond.end()) {
            differences.push_back({'D', name, j + 1, 0});
            continue;
        }
        const EntryRecord& theirs = b[other->second];
        bool failed = false;
        const bool same = SameAs(
            first, a[j], theirs.size,
            [&](std::uint32_t from, unsigned char* into, std::size_t size) {
                second.ReadEntryPiece(theirs, from, into, static_cast<std::uint32_t>(size));
                return true;
            },
            failed);
        if (!same)
            differences.push_back({'M', name, j + 1, other->second + 1});
        else if (a[j].firstWord != theirs.firstWord || a[j].secondWord != theirs.secondWord)
            differences.push_back({'W', name, j + 1, other->second + 1});
    }
    std::vector<std::pair<std::size_t, std::string>> secondOnly;
    for (const auto& [name, k] : inSecond)
        if (!inFirst.count(name))
            secondOnly.emplace_back(k, name);
    std::sort(secondOnly.begin(), secondOnly.end());
    for (const auto& [k, name] : secondOnly)
        differences.push_back({'A', name, 0, k + 1});
    Print(differences, request, codec, std::vector<bool>(differences.size(), true));
    return differences.empty() ? kExitOk : kExitDifferent;
}

// An archive that could not be read, said on standard error and, with --json, as the document.
int Trouble(const DiffRequest& request, const std::string& path, const std::string& problem,
            const ArchiveReader& reader, NameCodec& codec)
{
    ReportError(path, problem);
    if (request.json)
        WriteOutUtf8("{\"format\": {\"type\": \"qba-diff\", \"version\": " + std::to_string(kJsonVersion) +
                     "},\n \"differences\": [],\n \"error\": {\"code\": \"" +
                     CodeName(reader.Refusal() ? ResultCode::NotSupported : ResultCode::CannotOpen) + "\", " +
                     JsonText("path", path, ValidUtf8(codec.LocalToUtf8(path))) + ", \"text\": " +
                     JsonString(ValidUtf8(codec.LocalToUtf8(problem)).value_or(Printable(problem))) + "}}\n");
    return kExitTrouble;
}

} // namespace

int RunDiff(const DiffRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    ArchiveReader first(fileSystem);
    if (const auto problem = ReadArchiveTables(first, request.archive, fileSystem))
        return Trouble(request, request.archive, *problem, first, codec);
    const auto entry = fileSystem.LookUpEntry(PathToOpen(request.second));
    if (request.second != "-" && entry && entry->kind == EntryKind::Folder)
        return DiffWithFolder(request, first, codec, fileSystem);
    ArchiveReader second(fileSystem);
    if (const auto problem = ReadArchiveTables(second, request.second, fileSystem))
        return Trouble(request, request.second, *problem, second, codec);
    return DiffArchives(request, first, second, codec);
}

} // namespace qba::cli
