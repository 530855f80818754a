#include "extract/OutputPaths.h"

namespace qba {

namespace {

// Whether `path` names `folder` itself or something below it. A plain prefix test is not enough:
// "X\__a.qba2\f" starts with "X\__a.qba" but lies in a sibling, so the folder only counts when
// the path goes on with a separator right after it (or ends there).
bool LiesInside(std::string path, std::string folder)
{
    while (folder.size() > 1 && IsSeparator(folder.back()))
        folder.pop_back();
    if (path.compare(0, folder.size(), folder) != 0)
        return false;
    return path.size() == folder.size() || IsSeparator(path[folder.size()]) ||
           IsSeparator(folder.back());
}

// "..", and every other component of dots and spaces only except "." itself: Windows drops
// trailing dots and spaces, so "...", ".. " or ". ." may act as "..", and ". " or " " as ".".
// Wine even treats such a name differently from one call to the next (a folder ". " is created
// as named but listed as "."), so a walk of the tree would circle. None of them is written, on
// any platform, so that an archive extracts alike everywhere.
bool IsDotsAndSpaces(const std::string& component)
{
    if (component.empty() || component == ".")
        return false;
    for (char c : component) {
        if (c != '.' && c != ' ')
            return false;
    }
    return true;
}

bool HasDotsOnlyComponent(const std::string& name)
{
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || IsSeparator(name[i])) {
            if (IsDotsAndSpaces(name.substr(begin, i - begin)))
                return true;
            begin = i + 1;
        }
    }
    return false;
}

// Calls `attempt` with every prefix of `path` that ends at a separator, shortest first.
template <typename Attempt>
void ForEachFolderPrefix(const std::string& path, Attempt attempt)
{
    for (int p = NextSeparator(path, 1); p != -1; p = NextSeparator(path, p + 1))
        attempt(path.substr(0, static_cast<std::size_t>(p)));
}

} // namespace

std::string WithTrailingBackslash(const std::string& text)
{
    // An empty text stays empty: a lone "\" would name the root of the current drive, a place
    // nobody chose.
    if (text.empty() || text.back() == '\\')
        return text;
    return text + '\\';
}

int NextSeparator(const std::string& text, int start)
{
    if (start < 1)
        start = 1;
    for (std::size_t i = static_cast<std::size_t>(start) - 1; i < text.size(); ++i) {
        if (IsSeparator(text[i]))
            return static_cast<int>(i) + 1;
    }
    return -1;
}

std::string ArchiveFileName(const std::string& archivePath, const FileSystem& fileSystem)
{
    // Walked from the start: only then is it known which bytes are second halves of a
    // double-byte character (a trail byte may well be 0x5C, the code of "\").
    std::size_t nameStart = 0;
    for (std::size_t i = 0; i < archivePath.size(); ++i) {
        const char c = archivePath[i];
        if (fileSystem.IsLeadByte(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '\\' || c == ':')
            nameStart = i + 1;
    }
    return archivePath.substr(nameStart);
}

std::string ArchiveOutputFolder(const std::string& destination, const std::string& archiveFileName)
{
    return destination + "__" + archiveFileName + "/";
}

std::string EntryOutputPath(const std::string& outputFolder, const std::string& storedName)
{
    return outputFolder + storedName;
}

bool LeavesOutputFolder(const std::string& outputFolder, const std::string& storedName,
                        FileSystem& fileSystem)
{
    if (HasDotsOnlyComponent(storedName))
        return true;
    // The lexical test alone misses what the platform's own resolution does, chiefly device
    // names, which become device paths (\\.\NUL). Comparing the resolved forms catches that.
    // A ".." that is still in the resolved form (Wine turns "x/.../y" into "x\..\y" without
    // evaluating it) is refused too: the layer that opens the file may evaluate it after all.
    // The comparison is exact: both forms come from the same resolution of the same prefix, so
    // a case difference can only come from a name that walked out and back in, which is refused.
    const auto folder = fileSystem.ResolvePath(outputFolder);
    const auto path = fileSystem.ResolvePath(EntryOutputPath(outputFolder, storedName));
    if (!folder || !path || folder->empty() || !LiesInside(*path, *folder))
        return true;
    // Only the part below the folder: the destination itself may be a folder named "...".
    return path->size() > folder->size() && HasDotsOnlyComponent(path->substr(folder->size()));
}

void CreatePathFolders(const std::string& path, FileSystem& fileSystem)
{
    ForEachFolderPrefix(path, [&](const std::string& folder) { fileSystem.CreateFolder(folder); });
}

void CreatePathFoldersOnce(const std::string& path, FileSystem& fileSystem,
                           std::unordered_set<std::string>& made)
{
    ForEachFolderPrefix(path, [&](const std::string& folder) {
        if (made.insert(folder).second)
            fileSystem.CreateFolder(folder);
    });
}

} // namespace qba
