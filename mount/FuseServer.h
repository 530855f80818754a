// The FUSE server of a mounted archive, on libfuse 3's low-level interface (Linux): the tree is
// served as it was planned, every read is a read of the archive at the entry's offset, handed to
// the kernel by splice where it can, and the page cache is kept between opens. It says nothing
// itself: the command that starts it reports what its outcome means.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "mount/MountTree.h"

namespace qba {

// What is served: the tree, the archive's descriptor and the attributes that every node shares.
struct ServedArchive {
    const MountTree* tree = nullptr;
    int fd = -1;
    std::uint64_t sizeAtMount = 0; // data past it reads as zeros, as extraction writes it
    struct timespec time {};
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t fileMode = 0644; // the permissions shown (-o umask=, fmask=, dmask=)
    mode_t folderMode = 0755;
};

struct ServeSettings {
    std::string mountPoint; // absolute: the server still finds it once it has left the start folder
    bool foreground = false;
    std::vector<std::string> options; // -o: FUSE's mount options, each a comma-separated list
    // Called in the serving process once it is in the background (or, with `foreground`, once
    // mounted), before the first request after the kernel's INIT.
    std::function<void()> started;
};

enum class ServeOutcome {
    Unmounted,      // served until unmounted
    OptionsRefused, // libfuse has said which option it does not take
    NotMounted,     // FUSE could not mount it (libfuse has said why)
    NotStarted,     // the kernel's first request failed (libfuse has said why)
    Failed,         // the server could not go on
};

// Mounts the archive read-only and serves it until it is unmounted. `mounted` is called once the
// kernel's first request has been answered, before the server leaves for the background (unless
// `foreground`): the caller returns from there in the process that started it.
ServeOutcome ServeArchive(const ServedArchive& archive, const ServeSettings& settings,
                          const std::function<void()>& mounted);

} // namespace qba
