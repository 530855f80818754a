#include "paths/OutputPaths.h"

#include <vector>

namespace qba {

namespace {

// The position of the text's last character, or npos for an empty text.
std::size_t LastCharacter(std::string_view text, const FileSystem& fileSystem)
{
    std::size_t last = std::string::npos;
    ForEachCharacter(text, fileSystem, [&](std::size_t i, char) { last = i; });
    return last;
}

bool EndsWithSeparator(std::string_view text, const FileSystem& fileSystem)
{
    const std::size_t last = LastCharacter(text, fileSystem);
    return last != std::string::npos && IsSeparator(text[last]);
}

// Whether `path` names `folder` itself or something below it. A plain prefix test is not enough:
// "X\\__a.qba2\\f" starts with "X\\__a.qba" but lies in a sibling, so the folder only counts when
// the path goes on with a separator right after it (or ends there).
bool LiesInside(std::string_view path, std::string_view folder, const FileSystem& fileSystem)
{
    while (folder.size() > 1 && EndsWithSeparator(folder, fileSystem))
        folder.remove_suffix(1);
    if (path.substr(0, folder.size()) != folder)
        return false;
    return path.size() == folder.size() || IsSeparator(path[folder.size()]) ||
           EndsWithSeparator(folder, fileSystem);
}

bool HasDotsOnlyComponent(std::string_view name, const FileSystem& fileSystem)
{
    bool found = false;
    std::size_t begin = 0;
    const auto endComponent = [&](std::size_t end) {
        found = found || IsDotsAndSpaces(name.substr(begin, end - begin));
        begin = end + 1;
    };
    ForEachCharacter(name, fileSystem, [&](std::size_t i, char c) {
        if (IsSeparator(c))
            endComponent(i);
    });
    endComponent(name.size());
    return found;
}

} // namespace

std::size_t LastSeparator(std::string_view text, const FileSystem& fileSystem)
{
    std::size_t last = std::string::npos;
    ForEachCharacter(text, fileSystem, [&](std::size_t i, char c) {
        if (IsSeparator(c))
            last = i;
    });
    return last;
}

std::string WithTrailingBackslash(const std::string& text, const FileSystem& fileSystem)
{
    // An empty text stays empty: a lone "\" would name the root of the current drive, a place
    // nobody chose.
    const std::size_t last = LastCharacter(text, fileSystem);
    if (last == std::string::npos || text[last] == '\\')
        return text;
    return text + '\\';
}

int NextSeparator(const std::string& text, int start, const FileSystem& fileSystem)
{
    const std::size_t from = start < 1 ? 0 : static_cast<std::size_t>(start) - 1;
    int found = -1;
    ForEachCharacter(text, fileSystem, [&](std::size_t i, char c) {
        if (found == -1 && i >= from && IsSeparator(c))
            found = static_cast<int>(i) + 1;
    });
    return found;
}

std::string ArchiveFileName(const std::string& archivePath, const FileSystem& fileSystem)
{
    std::size_t nameStart = 0;
    ForEachCharacter(archivePath, fileSystem, [&](std::size_t i, char c) {
        if (c == '\\' || c == ':')
            nameStart = i + 1;
    });
    return archivePath.substr(nameStart);
}

std::string ArchiveOutputFolder(const std::string& destination, const std::string& archiveFileName)
{
    return destination + "__" + archiveFileName + "/";
}

std::string EntryOutputPath(const std::string& outputFolder, const std::string& storedName, std::string path)
{
    path.assign(outputFolder).append(storedName);
    return path;
}

namespace {

// The test of LeavesOutputFolder on the resolved forms of the folder and of the entry's path.
bool LeavesResolved(const std::optional<std::string>& folder, const std::optional<std::string>& path,
                    const FileSystem& fileSystem)
{
    if (!folder || !path || folder->empty() || !LiesInside(*path, *folder, fileSystem))
        return true;
    // Only the part below the folder: the destination itself may be a folder named "...".
    return path->size() > folder->size() &&
           HasDotsOnlyComponent(std::string_view(*path).substr(folder->size()), fileSystem);
}

} // namespace

bool LeavesOutputFolder(const std::string& outputFolder, const std::string& storedName,
                        FileSystem& fileSystem)
{
    if (HasDotsOnlyComponent(storedName, fileSystem))
        return true;
    // The lexical test alone misses what the platform's own resolution does, chiefly device
    // names, which become device paths (\\.\NUL). Comparing the resolved forms catches that.
    // A ".." that is still in the resolved form (Wine turns "x/.../y" into "x\..\y" without
    // evaluating it) is refused too: the layer that opens the file may evaluate it after all.
    // The comparison is exact: both forms come from the same resolution of the same prefix, so
    // a case difference can only come from a name that walked out and back in, which is refused.
    return LeavesResolved(fileSystem.ResolvePath(outputFolder),
                          fileSystem.ResolvePath(EntryOutputPath(outputFolder, storedName)), fileSystem);
}

OutputFolderCheck::OutputFolderCheck(const std::string& outputFolder, FileSystem& fileSystem)
    : fileSystem_(fileSystem), outputFolder_(outputFolder), folder_(fileSystem.ResolvePath(outputFolder))
{
    // A resolved form that still holds a component of dots (Wine leaves "..." as "..") might
    // resolve differently a second time: then the whole path is resolved as it stands.
    fromResolvedFolder_ = folder_ && !folder_->empty() && EndsWithSeparator(*folder_, fileSystem_) &&
                          !HasDotsOnlyComponent(*folder_, fileSystem_);
}

bool OutputFolderCheck::Leaves(const std::string& storedName, std::optional<std::string>* resolved)
{
    if (HasDotsOnlyComponent(storedName, fileSystem_) || !folder_)
        return true;
    std::optional<std::string> path =
        fileSystem_.ResolvePath((fromResolvedFolder_ ? *folder_ : outputFolder_) + storedName);
    const bool leaves = LeavesResolved(folder_, path, fileSystem_);
    if (resolved)
        *resolved = std::move(path);
    return leaves;
}

std::string SummaryPath(const std::string& where, const std::string& destination, std::size_t longest,
                        const FileSystem& fileSystem)
{
    std::string path = where;
    if (!destination.empty() && where.size() > destination.size() &&
        where.compare(0, destination.size(), destination) == 0)
        path = where.substr(destination.size());
    // "/" is never the second byte of a double-byte character.
    for (char& c : path)
        if (c == '/')
            c = '\\';
    std::vector<std::size_t> starts;
    ForEachCharacter(path, fileSystem, [&](std::size_t i, char) { starts.push_back(i); });
    const std::string cut = "...";
    if (starts.size() <= longest || longest <= cut.size())
        return path;
    const std::size_t head = (longest - cut.size()) / 2;
    const std::size_t tail = longest - cut.size() - head;
    return path.substr(0, starts[head]) + cut + path.substr(starts[starts.size() - tail]);
}

} // namespace qba
