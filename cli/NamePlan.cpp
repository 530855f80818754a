#include "cli/NamePlan.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/Commands.h"
#include "cli/Output.h"
#include "extract/NameRefusal.h"
#include "names/NameRules.h"

namespace qba::cli {

namespace {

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
    if (!part.empty() && part != "." && part != ".." && WithoutTrailingDotsAndSpaces(part) != part)
        return std::string("its name has a component that ends in a dot or a space, which Windows drops");
    if (IsReservedDeviceName(part))
        return "its name has the component '" + part + "', a device on Windows";
    return std::nullopt;
}

// The same-file key of an entry's name below its output folder, where a leading separator
// names nothing more than the folder itself.
std::string KeyBelowFolder(const std::string& name, const NameLimits& limits)
{
    std::size_t start = 0;
    while (start < name.size() && IsSeparator(name[start]))
        ++start;
    return SameFileKey(name.substr(start), limits);
}

using EntryOfKey = std::unordered_map<std::string, std::size_t>;

// Records that entry `j` makes the folder `key` and every folder on its way, unless an earlier
// entry made them, up to the first that an earlier entry's file stands in the way of.
void AddFolders(const std::string& key, std::size_t j, const EntryOfKey& files, EntryOfKey& folders)
{
    for (std::size_t at = key.find('/');; at = key.find('/', at + 1)) {
        const std::string folder = key.substr(0, at);
        if (folder.empty() || files.count(folder) != 0)
            return;
        folders.emplace(folder, j);
        if (at == std::string::npos)
            return;
    }
}

} // namespace

void CheckNames(const ArchiveReader& reader, const NameCheck& check, NameFindings& findings)
{
    std::unordered_map<std::string, std::size_t> files;   // same-file key -> first entry written there
    std::unordered_map<std::string, std::size_t> folders; // same-file key of a folder -> first entry under it
    std::unordered_map<std::string, std::size_t> folded;  // case-folded key -> first entry, where case counts
    // The destination's name rules, the same that extract's NameRefusal and its tree apply.
    const NameLimits limits = check.fileSystem.Limits();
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
            // Extraction still makes the folders it names, in the way of a later file there.
            if (!NameRefusal(check.outputFolder, name, check.fileSystem))
                AddFolders(KeyBelowFolder(name, limits), j, files, folders);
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
            AddFolders(KeyBelowFolder(name, limits), j, files, folders);
            continue;
        }
        // The length of the path is NameRefusal's, above; a component's is counted here in the
        // same units (bytes, or UTF-16 units where the system's calls count those).
        bool writable = true;
        for (const auto& part : parts) {
            const std::size_t length = NameLength(part, limits);
            if (limits.longestComponent != 0 && length > limits.longestComponent) {
                findings.Entry(j, "its name has a component of " + std::to_string(length) +
                                      (limits.utf16Units ? " UTF-16 units" : " bytes") + ", more than the " +
                                      std::to_string(limits.longestComponent) + " that file systems take");
                writable = false;
                break;
            }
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
        const std::string key = KeyBelowFolder(name, limits);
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
            findings.Replaces(j, same->second);
            continue;
        }
        for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
            folders.emplace(key.substr(0, at), j);
        // Extract writes both here; Windows would write one file.
        if (!limits.windowsNames) {
            NameLimits windows;
            windows.windowsNames = true;
            const auto [earlier, freshFolded] = folded.emplace(KeyBelowFolder(name, windows), j);
            if (!freshFolded)
                findings.Warning(j, "its name differs only in case from " + findings.Label(earlier->second) +
                                        " (one file on Windows)");
        }
    }
}

} // namespace qba::cli
