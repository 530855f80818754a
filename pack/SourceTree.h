// The tree below a folder as pack reads it. Folders are reached from the top one name at a time
// through the file system's SourceFolder, never by a path again and never through a link, and
// each file is opened in its folder and checked to be the very file that the scan saw: a tree
// changed under our hands (a folder or file swapped for a link to elsewhere) yields nothing from
// outside it. A file system that reads by path only is read by path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/FileSystem.h"

namespace qba {

class SourceTree {
public:
    // `root`: the folder's path, as the file system takes it.
    SourceTree(FileSystem& fileSystem, std::string root);

    // The entries of the folder `relative` below the top ("" for the top itself, else its names
    // joined and ended with "/"). `expected`: the folder's identity as its parent listed it. Nothing,
    // with `why` set, when it cannot be listed or is not that folder now.
    std::optional<std::vector<SourceEntry>>
    List(const std::string& relative, const std::optional<FileIdentity>& expected, std::string& why);

    // The regular file `relative` below the top ("a/b/name"), checked to be `expected` when both
    // it and the system know the identity; null with `why` set otherwise.
    std::unique_ptr<ReadableFile> OpenFile(const std::string& relative,
                                           const std::optional<FileIdentity>& expected, std::string& why);

    // Another tree of the same folder for another thread to open files through at the same time,
    // its top already open (so that it asks nothing more of the file system itself); null where
    // files are opened by path (the file system's own state would be shared), or the top cannot
    // be opened or is not this tree's top.
    std::unique_ptr<SourceTree> Another();

private:
    // Opens the folders on the way to `folder` ("a/b/"), keeping those in common with the
    // folder reached before; false with `why` set when one is not a folder now.
    bool MoveTo(const std::string& folder, std::string& why);

    FileSystem& fileSystem_;
    std::string root_;
    bool byFolder_;
    // The folders on the way from the top down: each one's name and the folder itself, which
    // deep below the top is held only for the last.
    std::vector<std::pair<std::string, std::unique_ptr<SourceFolder>>> open_;
};

} // namespace qba
