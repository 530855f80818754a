#include "cli/PlanFindings.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/ArchiveTarget.h"
#include "cli/Commands.h"
#include "cli/Output.h"
#include "names/NameRules.h"

namespace qba::cli {

namespace {

// The key of a name below its output folder, where a leading separator names nothing more.
std::string KeyBelowFolder(std::string_view name, const NameLimits& limits)
{
    while (!name.empty() && IsSeparator(name.front()))
        name.remove_prefix(1);
    return SameFileKey(name, limits);
}

// Why Windows cannot write a component under its own name, or nothing.
std::optional<std::string> WindowsRefuses(std::string_view part)
{
    for (const char c : part) {
        if (static_cast<unsigned char>(c) < 0x20)
            return std::string("its name holds a control character");
        if (IsForbiddenOnWindows(c))
            return "its name holds '" + std::string(1, c) + "', which Windows does not allow";
    }
    if (!part.empty() && part != "." && part != ".." &&
        WithoutTrailingDotsAndSpaces(std::string(part)) != part)
        return std::string("its name has a component that ends in a dot or a space, which Windows drops");
    if (IsReservedDeviceName(part))
        return "its name has the component '" + std::string(part) + "', a device on Windows";
    return std::nullopt;
}

std::optional<std::string> WindowsRefusesName(std::string_view name)
{
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !IsSeparator(name[i]))
            continue;
        if (auto refused = WindowsRefuses(name.substr(begin, i - begin)))
            return refused;
        begin = i + 1;
    }
    return std::nullopt;
}

} // namespace

void ReportPlan(const ArchivePlan& plan, const ArchiveReader& reader, const NameLimits& limits,
                NameFindings& findings)
{
    NameLimits windows;
    windows.windowsNames = true;
    std::unordered_map<std::string, std::size_t> folded; // Windows' key -> first entry written there
    const auto& records = reader.Records();
    // The first entry written at each entry's file, for those that replace an earlier one.
    std::unordered_map<std::uint32_t, std::uint32_t> firstOf;
    std::string storage;
    for (std::uint32_t j = 0; j < plan.entries.size(); ++j) {
        const PlannedEntry& entry = plan.entries[j];
        if (!entry.selected)
            continue;
        const std::string* name = PlannedName(plan, reader, j, storage);
        if (entry.hasRefusal) {
            std::string text;
            std::size_t other = NameFindings::kNone;
            ResultCode code = CodeOf(entry.refusal);
            switch (entry.conflict) {
            case PlanConflict::None:
                if (entry.refusal == FailureReason::NoName)
                    text = "its name index " + std::to_string(records[j].nameIndex) + " is out of range (" +
                           std::to_string(records.size()) + " names)";
                else if (entry.refusal == FailureReason::NameNotConvertible)
                    text = "its name has no form in this system's encoding";
                else if (entry.refusal == FailureReason::LeavesFolder)
                    text = "its name would leave the output folder";
                else
                    text = FailureText(entry.refusal);
                break;
            case PlanConflict::NamesAFolder:
                text = name->empty() ? "its name is empty" : "its name ends with a separator: it names a folder";
                code = name->empty() ? ResultCode::NameEmpty : ResultCode::NamesFolder;
                break;
            case PlanConflict::EndsInDot:
                text = "its name ends in \".\": it names a folder, not a file";
                code = ResultCode::NamesFolder;
                break;
            case PlanConflict::ForbiddenCharacter:
                text = WindowsRefusesName(*name).value_or(ConflictText(entry.conflict));
                code = ResultCode::WindowsName;
                break;
            case PlanConflict::ComponentTooLong: {
                code = ResultCode::ComponentTooLong;
                const std::string key = KeyBelowFolder(*name, limits);
                std::vector<std::string_view> parts;
                KeyComponents(key, parts);
                const std::size_t length =
                    entry.conflictDepth < parts.size() ? NameLength(parts[entry.conflictDepth], limits) : 0;
                text = "its name has a component of " + std::to_string(length) +
                       (limits.utf16Units ? " UTF-16 units" : " bytes") + ", more than the " +
                       std::to_string(limits.longestComponent) + " that file systems take";
                break;
            }
            case PlanConflict::FileOnTheWay: {
                const std::string key = KeyBelowFolder(*name, limits);
                std::vector<std::string_view> parts;
                KeyComponents(key, parts);
                std::string folder;
                for (std::size_t d = 0; d <= entry.conflictDepth && d < parts.size(); ++d)
                    folder.append(d == 0 ? "" : "/").append(parts[d]);
                text = "its folder \"" + Printable(folder) + "\" is the file of ";
                other = entry.other;
                code = ResultCode::FolderIsFile;
                break;
            }
            case PlanConflict::FolderHere:
                text = "its name is a folder of ";
                other = entry.other;
                code = ResultCode::NameIsFolder;
                break;
            }
            findings.Entry(j, code, text, other);
            continue;
        }
        if (entry.replaces != PlannedEntry::kNone) {
            const auto earlier = firstOf.find(entry.replaces);
            const std::uint32_t first = earlier == firstOf.end() ? entry.replaces : earlier->second;
            if (earlier != firstOf.end())
                firstOf.erase(earlier);
            firstOf.emplace(j, first);
            findings.Replaces(j, entry.replaces, first);
            continue;
        }
        if (limits.windowsNames)
            continue;
        // Extraction writes these here; Windows would refuse them, or write one file for two.
        if (const auto refused = WindowsRefusesName(*name)) {
            findings.Warning(j, ResultCode::WindowsName, *refused + " (it cannot be extracted there)");
            continue;
        }
        const auto [earlier, fresh] = folded.emplace(KeyBelowFolder(*name, windows), j);
        if (!fresh)
            findings.Warning(j, ResultCode::CaseOnly, "its name differs only in case from " + findings.Label(earlier->second) +
                                    " (one file on Windows)");
    }
}

namespace {

// The first reason each entry gets no file, and the warnings of those that do.
class Places : public NameFindings {
public:
    Places(const ArchiveReader& reader, NameCodec& codec)
        : reader_(reader), codec_(codec), places_(reader.Records().size())
    {}

    void Entry(std::size_t index, ResultCode code, const std::string& text, std::size_t other,
               const std::string& after) override
    {
        places_[index] = {std::nullopt, code, text + (other == kNone ? std::string() : Label(other)) + after, false};
    }
    // The later entry is written; the earlier one's file is the same file, written over.
    void Replaces(std::size_t, std::size_t, std::size_t) override {}
    void Warning(std::size_t index, ResultCode code, const std::string& text) override
    {
        places_[index] = {std::nullopt, code, text, true};
    }
    std::string Label(std::size_t index) const override
    {
        const std::string* name = reader_.NameOf(reader_.Records()[index]);
        return "entry " + std::to_string(index + 1) + (name ? " \"" + ShownName(*name, codec_) + "\"" : "");
    }
    std::vector<EntryPlace>& Result() { return places_; }

private:
    const ArchiveReader& reader_;
    NameCodec& codec_;
    std::vector<EntryPlace> places_;
};

// A name's path below its output folder as the output tree splits it, "/" between folders.
std::optional<std::string> PathBelowFolder(const std::string& utf8)
{
    std::string path;
    std::string part;
    const auto flush = [&] {
        if (!part.empty() && part != ".")
            path += (path.empty() ? "" : "/") + part;
        part.clear();
    };
    for (char c : utf8) {
        if (IsSeparator(c))
            flush();
        else
            part.push_back(c);
    }
    flush();
    if (path.empty())
        return std::nullopt;
    return path;
}

} // namespace

ArchivePlan PlanAt(const ArchiveReader& reader, const std::string& archive,
                   const std::optional<std::string>& outputDir, NameCodec& codec, NameFilter* filter,
                   FileSystem& fileSystem)
{
    PlanRules rules;
    rules.outputFolder = TargetFor(archive, outputDir, fileSystem).outputFolder;
    if (codec.Converts())
        rules.convertName = [&codec](const std::string& stored) { return codec.ToOutput(stored); };
    if (filter && !filter->Empty())
        rules.select = [filter](const std::string& name) { return filter->Select(name); };
    return PlanArchive(reader, rules, fileSystem);
}

std::vector<EntryPlace> PlaceEntries(const ArchivePlan& plan, const ArchiveReader& reader,
                                     const NameLimits& limits, NameCodec& codec)
{
    Places places(reader, codec);
    ReportPlan(plan, reader, limits, places);
    std::vector<EntryPlace>& result = places.Result();
    const auto& records = reader.Records();
    for (std::size_t j = 0; j < records.size() && j < plan.entries.size(); ++j) {
        EntryPlace& place = result[j];
        const std::string* stored = reader.NameOf(records[j]);
        if (stored && plan.entries[j].write)
            if (const auto utf8 = ValidUtf8(codec.ToUtf8(*stored)))
                place.path = PathBelowFolder(*utf8);
        if (!place.text.empty())
            place.text = ValidUtf8(codec.LocalToUtf8(place.text)).value_or(Printable(place.text));
    }
    return result;
}

} // namespace qba::cli
