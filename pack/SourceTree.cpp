#include "pack/SourceTree.h"

#include "archive/ArchiveWriter.h"

namespace qba {

namespace {

const char* const kChanged = "changed while packing: ";
constexpr std::size_t kHeldLevels = 64;

std::string WithReason(const std::string& what, const std::string& why)
{
    return why.empty() ? what : what + ": " + why;
}

} // namespace

SourceTree::SourceTree(FileSystem& fileSystem, std::string root)
    : fileSystem_(fileSystem), root_(std::move(root)), byFolder_(fileSystem.OpensSourceFolders())
{
    if (!root_.empty() && !IsSeparator(root_.back()))
        root_ += '/';
}

std::unique_ptr<SourceTree> SourceTree::Another()
{
    if (!byFolder_)
        return nullptr;
    // The top is opened by its path, which may name another folder by now: the other tree is
    // only had where it is this tree's top.
    std::string why;
    if (!MoveTo("", why))
        return nullptr;
    auto top = fileSystem_.OpenSourceFolder(root_);
    if (!top)
        return nullptr;
    const auto mine = open_.front().second->Identity();
    const auto theirs = top->Identity();
    if (mine.has_value() != theirs.has_value() || (mine && !(*mine == *theirs)))
        return nullptr;
    auto another = std::make_unique<SourceTree>(fileSystem_, root_);
    another->open_.emplace_back(std::string(), std::move(top));
    return another;
}

bool SourceTree::MoveTo(const std::string& folder, std::string& why)
{
    if (open_.empty()) {
        auto top = fileSystem_.OpenSourceFolder(root_);
        if (!top) {
            why = WithReason("cannot list the folder", fileSystem_.LastErrorText());
            return false;
        }
        open_.emplace_back(std::string(), std::move(top));
    }
    std::vector<std::string> names;
    for (std::size_t begin = 0, end; (end = folder.find('/', begin)) != std::string::npos; begin = end + 1)
        names.push_back(folder.substr(begin, end - begin));
    std::size_t common = 0;
    while (common < names.size() && common + 1 < open_.size() && open_[common + 1].first == names[common])
        ++common;
    // From the deepest folder in common that is still held.
    while (!open_[common].second)
        --common;
    open_.resize(common + 1);
    for (std::size_t i = common; i < names.size(); ++i) {
        auto next = open_.back().second->OpenFolder(names[i]);
        if (!next) {
            why = kChanged +
                  WithReason("a folder on the way is not a folder now", open_.back().second->LastErrorText());
            return false;
        }
        open_.emplace_back(names[i], std::move(next));
        // A deep tree must not use up the process's descriptors: below the first levels only the
        // folder reached is held, and the ones between are opened again by name when needed.
        if (open_.size() - 2 >= kHeldLevels)
            open_[open_.size() - 2].second.reset();
    }
    return true;
}

std::optional<std::vector<SourceEntry>>
SourceTree::List(const std::string& relative, const std::optional<FileIdentity>& expected, std::string& why)
{
    if (!byFolder_) {
        auto entries = fileSystem_.ListFolder(root_ + relative);
        if (!entries) {
            why = WithReason("cannot list the folder", fileSystem_.LastErrorText());
            return std::nullopt;
        }
        std::vector<SourceEntry> listed;
        listed.reserve(entries->size());
        for (auto& entry : *entries)
            listed.push_back({std::move(entry), std::nullopt});
        return listed;
    }
    if (!MoveTo(relative, why))
        return std::nullopt;
    SourceFolder& folder = *open_.back().second;
    const auto identity = folder.Identity();
    if (expected && identity && !(*expected == *identity)) {
        why = std::string(kChanged) + "it is not the folder that was listed";
        return std::nullopt;
    }
    auto entries = folder.List();
    if (!entries)
        why = WithReason("cannot list the folder", folder.LastErrorText());
    return entries;
}

std::unique_ptr<ReadableFile> SourceTree::OpenFile(const std::string& relative,
                                                   const std::optional<FileIdentity>& expected,
                                                   std::string& why)
{
    std::unique_ptr<ReadableFile> file;
    if (!byFolder_) {
        file = fileSystem_.OpenForReading(root_ + relative);
        if (!file)
            why = WithReason(kCannotRead, fileSystem_.LastErrorText());
    } else {
        const std::size_t slash = relative.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
        if (!MoveTo(folder, why))
            return nullptr;
        SourceFolder& in = *open_.back().second;
        file = in.OpenFile(relative.substr(folder.size()));
        if (!file)
            why = in.LastFoundOther() ? kChanged + WithReason("it is not a regular file now", in.LastErrorText())
                                      : WithReason(kCannotRead, in.LastErrorText());
    }
    if (!file)
        return nullptr;
    const auto identity = file->Identity();
    if (expected && identity && !(*expected == *identity)) {
        why = std::string(kChanged) + "it is not the file that was scanned";
        return nullptr;
    }
    return file;
}

} // namespace qba
