// The FUSE server of an archive mounted writable (Linux): unchanged files are read from the
// archive as the read-only server reads them, and every change goes to the overlay folder
// (pack/MountOverlay.h) before the call that made it returns: a file written or made is a whole
// file in tree/ (a file of the archive copied there on its first write, through tmp/ and a
// rename), a file or folder of the archive removed or renamed is a record in the journal. The
// archive itself is never written: the commit, after the unmount, is the caller's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "archive/ArchiveReader.h"
#include "mount/FuseServer.h"
#include "mount/MountTree.h"
#include "pack/MountOverlay.h"

namespace qba {

struct WritableArchive {
    int fd = -1;
    std::uint64_t sizeAtMount = 0;
    struct timespec time {};
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t fileMode = 0644;
    mode_t folderMode = 0755;
    const std::vector<EntryRecord>* records = nullptr; // each entry's data
    OverlayNodes lower;  // the archive's tree as the journal leaves it
    std::string overlay; // the overlay folder, absolute; its tree/, tmp/ and journal exist
    // The errno for a name made in the mount (its path below the root) that the archive cannot
    // store, or 0: a name is refused when it is made, not at the commit.
    std::function<int(const std::string& path)> nameError;
    // The archive holds names that would be one file on Windows side by side: such pairs are not
    // refused then.
    bool windowsPairs = false;
};

// The files of a planned tree, each with its path below the root and its entry.
std::vector<OverlayFile> MountedFiles(const MountTree& tree);

// Mounts the archive writable and serves it until it is unmounted (as ServeArchive does).
ServeOutcome ServeWritable(const WritableArchive& archive, const ServeSettings& settings,
                           const std::function<void()>& mounted);

} // namespace qba
