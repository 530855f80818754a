// qba test: checks archives without writing anything and prints one line per finding: whatever
// extract would refuse or fail on is found here first.
#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "cli/ArchiveTarget.h"
#include "cli/Commands.h"
#include "cli/PlanFindings.h"
#include "cli/Output.h"

namespace qba::cli {

namespace {

// Collects the findings and prints them in table order, those about the whole archive first.
// Findings are kept compact: each distinct text once, and a finding that the entry before had
// too (the same text about the same other entry) widens that one's run, so that an archive of
// millions of entries with the same fault costs a few bytes rather than a string each. The
// entries' names are looked up only when a line is printed. A run of entries in a row with the
// same finding about the same name is printed as one line.
class Findings : public NameFindings {
public:
    Findings(const std::string& archive, NameCodec& codec, const ArchiveReader& reader)
        : archive_(archive), codec_(codec), reader_(reader)
    {}

    void Archive(ResultCode code, const std::string& text) { Add(0, code, text, kNone, {}, false); }

    // Entries are numbered from 1 in table order, as every message numbers them. With `other`,
    // the text goes on with that entry's label, then `after`.
    void Entry(std::size_t index, ResultCode code, const std::string& text, std::size_t other = kNone,
               const std::string& after = {}) override
    {
        Add(index + 1, code, text, other, after, false);
    }
    // Named by the first entry of the file, so that a run of copies is one finding.
    void Replaces(std::size_t index, std::size_t, std::size_t first) override
    {
        Entry(index, ResultCode::Duplicate, "duplicate name: replaces ", first);
    }
    // A warning: a finding only when the check is strict.
    void Warning(std::size_t index, ResultCode code, const std::string& text) override
    {
        Add(index + 1, code, "warning: " + text, kNone, {}, true);
    }

    std::string Label(std::size_t index) const override { return "entry " + std::to_string(index + 1) + Named(index); }

    // Prints the findings of the entries wanted, then a closing line; the number of findings
    // (warnings count as findings only when `strict`).
    std::size_t Print(const std::vector<bool>& wanted, std::size_t entries, bool strict, bool quiet)
    {
        const auto isWanted = [&](std::size_t key) { return key == 0 || wanted[key - 1]; };
        std::size_t problems = 0;
        std::size_t warnings = 0;
        for (const Run& run : runs_)
            for (std::size_t key = run.first; key <= run.last; ++key)
                if (isWanted(key))
                    (run.warning && !strict ? warnings : problems) += 1;
        printer_ = {Printable(archive_), quiet && !strict};
        Sweep(wanted, [&](std::size_t key, const Run& run) { Show(key, run); });
        EndLine();
        const std::string& archive = printer_.archive;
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

    // The findings of the entries wanted, one by one in the order printed, for the library and
    // --json: what Print says, uncompressed.
    std::vector<TestFinding> Each(const std::vector<bool>& wanted, bool strict)
    {
        std::vector<TestFinding> each;
        Sweep(wanted, [&](std::size_t key, const Run& run) {
            each.push_back({key, run.code, Text(run), run.other, run.warning && !strict});
        });
        return each;
    }

private:
    // Calls visit(key, run) for every finding of the entries wanted in the order of its entry,
    // and for one entry in the order found: a sweep over the runs in the order they begin,
    // holding those that cover the entry at hand.
    template <typename Visit>
    void Sweep(const std::vector<bool>& wanted, Visit visit) const
    {
        const auto isWanted = [&](std::size_t key) { return key == 0 || wanted[key - 1]; };
        std::vector<std::size_t> byFirst(runs_.size());
        for (std::size_t i = 0; i < runs_.size(); ++i)
            byFirst[i] = i;
        std::stable_sort(byFirst.begin(), byFirst.end(),
                         [&](std::size_t a, std::size_t b) { return runs_[a].first < runs_[b].first; });
        std::set<std::size_t> active;
        std::size_t next = 0;
        for (std::size_t key = 0; next < byFirst.size() || !active.empty(); ++key) {
            if (active.empty())
                key = runs_[byFirst[next]].first;
            for (; next < byFirst.size() && runs_[byFirst[next]].first == key; ++next)
                active.insert(byFirst[next]);
            for (auto it = active.begin(); it != active.end();) {
                if (isWanted(key))
                    visit(key, runs_[*it]);
                it = runs_[*it].last == key ? active.erase(it) : std::next(it);
            }
        }
    }

    // The same finding for the entries first to last (keys: 0 for the archive, else the
    // entry's number); texts by their index in texts_.
    struct Run {
        std::size_t first, last;
        std::uint32_t text;
        std::uint32_t after;
        std::size_t other;
        bool warning;
        ResultCode code;
    };

    // The line being printed: its first finding and the last entry it covers.
    struct Printer {
        std::string archive;
        bool hideWarnings = false;
        const Run* run = nullptr;
        std::size_t firstKey = 0;
        std::size_t lastKey = 0;
    };

    std::uint32_t Intern(const std::string& text)
    {
        const auto [at, fresh] = textIndex_.emplace(text, static_cast<std::uint32_t>(texts_.size()));
        if (fresh)
            texts_.push_back(&at->first);
        return at->second;
    }

    void Add(std::size_t key, ResultCode code, const std::string& text, std::size_t other,
             const std::string& after, bool warning)
    {
        const std::uint32_t textId = Intern(text);
        const std::uint32_t afterId = Intern(after);
        if (key != 0 && !runs_.empty()) {
            Run& last = runs_.back();
            if (last.first != 0 && last.last + 1 == key && last.text == textId && last.after == afterId &&
                last.other == other && last.warning == warning && last.code == code) {
                last.last = key;
                return;
            }
        }
        runs_.push_back({key, key, textId, afterId, other, warning, code});
    }

    // The finding of `run` about entry `key`: it widens the line being printed when it is the
    // same finding about the next entry of the same name, else that line ends and this one begins.
    void Show(std::size_t key, const Run& run)
    {
        Printer& p = printer_;
        if (p.run && key != 0 && p.lastKey != 0 && key == p.lastKey + 1 && SameFinding(*p.run, run) &&
            SameName(p.lastKey, key)) {
            p.lastKey = key;
            return;
        }
        EndLine();
        p.run = &run;
        p.firstKey = p.lastKey = key;
    }

    void EndLine()
    {
        Printer& p = printer_;
        if (!p.run)
            return;
        const Run& run = *p.run;
        p.run = nullptr;
        if (p.hideWarnings && run.warning)
            return;
        std::string line;
        if (p.firstKey == 0)
            line = *texts_[run.text];
        else if (p.firstKey == p.lastKey)
            line = Label(p.firstKey - 1) + ": " + Text(run);
        else
            line = "entries " + std::to_string(p.firstKey) + " to " + std::to_string(p.lastKey) +
                   Named(p.firstKey - 1) + ": " + Text(run);
        WriteOut(p.archive + ": " + line + "\n");
    }

    // " \"NAME\"" for an entry with a name.
    std::string Named(std::size_t index) const
    {
        const std::string* name = reader_.NameOf(reader_.Records()[index]);
        return name ? " \"" + ShownName(*name, codec_) + "\"" : std::string();
    }

    std::string Text(const Run& run) const
    {
        return run.other == kNone ? *texts_[run.text]
                                  : *texts_[run.text] + Label(run.other) + *texts_[run.after];
    }

    static bool SameFinding(const Run& a, const Run& b)
    {
        return a.text == b.text && a.after == b.after && a.other == b.other && a.warning == b.warning &&
               a.code == b.code;
    }

    bool SameName(std::size_t aKey, std::size_t bKey) const
    {
        const auto& records = reader_.Records();
        const std::string* first = reader_.NameOf(records[aKey - 1]);
        const std::string* second = reader_.NameOf(records[bKey - 1]);
        return first == second || (first && second && *first == *second);
    }

    const std::string& archive_;
    NameCodec& codec_;
    const ArchiveReader& reader_;
    std::vector<Run> runs_;
    std::unordered_map<std::string, std::uint32_t> textIndex_;
    std::vector<const std::string*> texts_;
    Printer printer_;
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
            findings.Entry(j, ResultCode::DataPastEnd, "its data runs past the end of the file (" +
                                  std::to_string(record.size - inFile) + " of " +
                                  std::to_string(record.size) + " bytes missing)");
        if (record.size == 0)
            continue;
        const std::uint64_t begin = record.offset;
        const std::uint64_t end = begin + record.size;
        if (begin < tablesEnd)
            findings.Entry(j, ResultCode::DataOverlapsTables, "its data overlaps the archive's header or tables");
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
        findings.Entry(later, ResultCode::DataOverlaps, "its data overlaps that of ", earlier);
}

// Reads the archive and collects its findings; `wanted` receives which entries the filter
// selects and `selected` how many. False when the archive could not be read (its finding is
// collected).
bool CheckArchive(const std::string& archive, const std::optional<std::string>& outputDir, NameFilter& filter,
                  NameCodec& codec, FileSystem& fileSystem, ArchiveReader& reader, Findings& findings,
                  std::vector<bool>& wanted, std::size_t& selected)
{
    selected = 0;
    if (const auto problem = ReadArchiveTables(reader, archive, fileSystem)) {
        findings.Archive(reader.Refusal() ? ResultCode::NotSupported : ResultCode::CannotOpen, *problem);
        return false;
    }
    // What extraction would do, decided as extraction decides it.
    const ArchivePlan plan = PlanAt(reader, archive, outputDir, codec, &filter, fileSystem);
    wanted.reserve(plan.entries.size());
    for (const PlannedEntry& entry : plan.entries)
        wanted.push_back(entry.selected);
    selected = plan.selected;
    CheckData(reader, findings);
    ReportPlan(plan, reader, fileSystem.Limits(), findings);
    return true;
}

TestOutcome Outcome(Findings& findings, const std::vector<bool>& wanted, std::size_t selected, bool strict,
                    bool readable)
{
    TestOutcome outcome;
    outcome.readable = readable;
    outcome.entries = selected;
    outcome.findings = findings.Each(wanted, strict);
    for (const auto& finding : outcome.findings)
        (finding.warning ? outcome.warnings : outcome.problems) += 1;
    return outcome;
}

// A text of this system's for JSON: UTF-8 where it converts, else its bytes made printable.
std::string JsonLocal(const std::string& text, NameCodec& codec)
{
    return JsonString(ValidUtf8(codec.LocalToUtf8(text)).value_or(Printable(text)));
}

std::string TestJson(const std::string& archive, const TestOutcome& outcome, NameCodec& codec)
{
    std::string json = "{\"archive\": " + JsonLocal(archive, codec);
    if (!outcome.readable && !outcome.findings.empty()) {
        const TestFinding& failure = outcome.findings.front();
        json += ", \"error\": " + JsonLocal(failure.text, codec) + ", \"code\": \"" + CodeName(failure.code) +
                "\"}";
        return json;
    }
    json += ", \"entries\": " + std::to_string(outcome.entries) + ", \"problems\": " +
            std::to_string(outcome.problems) + ", \"warnings\": " + std::to_string(outcome.warnings) +
            ", \"findings\": [";
    const char* separator = "";
    for (const auto& finding : outcome.findings) {
        json += separator;
        separator = ",";
        json += "\n  {\"entry\": " + std::to_string(finding.key) + ", \"code\": \"" + CodeName(finding.code) +
                "\", \"text\": " + JsonLocal(finding.text, codec);
        if (finding.other != NameFindings::kNone)
            json += ", \"other\": " + std::to_string(finding.other + 1);
        json += std::string(", \"warning\": ") + (finding.warning ? "true" : "false") + "}";
    }
    return json + "]}";
}

} // namespace

TestOutcome TestArchive(const std::string& archive, const std::optional<std::string>& outputDir,
                        NameFilter& filter, bool strict, NameCodec& codec, FileSystem& fileSystem)
{
    ArchiveReader reader(fileSystem);
    Findings findings(archive, codec, reader);
    std::vector<bool> wanted;
    std::size_t selected = 0;
    const bool readable = CheckArchive(archive, outputDir, filter, codec, fileSystem, reader, findings, wanted, selected);
    return Outcome(findings, wanted, selected, strict, readable);
}

int RunTest(TestRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    if (ReportEntriesNamedAsArchives(request.archives, "test", codec, fileSystem))
        return kExitFailed;
    int status = kExitOk;
    std::string json;
    std::size_t problems = 0;
    for (const auto& archive : request.archives) {
        ArchiveReader reader(fileSystem);
        Findings findings(archive, codec, reader);
        std::vector<bool> wanted;
        std::size_t selected = 0;
        const bool readable =
            CheckArchive(archive, request.outputDir, request.filter, codec, fileSystem, reader, findings, wanted, selected);
        if (request.json) {
            const TestOutcome outcome = Outcome(findings, wanted, selected, request.strict, readable);
            json += (json.empty() ? "\n " : ",\n ") + TestJson(archive, outcome, codec);
            problems += outcome.problems;
            if (outcome.problems > 0)
                status = kExitFailed;
            continue;
        }
        if (findings.Print(wanted, selected, request.strict, request.quiet) > 0)
            status = kExitFailed;
    }
    if (request.json) {
        const std::vector<std::string> unmatched = request.filter.Unmatched();
        std::string missing;
        for (const auto& pattern : unmatched)
            missing += (missing.empty() ? "" : ", ") + JsonLocal(pattern, codec);
        WriteOutUtf8("{\"format\": {\"type\": \"qba-test\", \"version\": 1},\n \"archives\": [" + json +
                     "],\n \"unmatched\": [" + missing + "],\n \"summary\": {\"archives\": " +
                     std::to_string(request.archives.size()) + ", \"problems\": " + std::to_string(problems) +
                     ", \"status\": \"" + (status == kExitOk && unmatched.empty() ? "ok" : "problems") + "\"}}\n");
    }
    if (ReportUnmatched(request.filter))
        status = kExitFailed;
    return status;
}

} // namespace qba::cli
