// qba mount: an archive shown as a folder through FUSE (Linux, libfuse 3), holding what qba
// extract would write: read-only, or with --write over an overlay folder that the unmount
// applies as one update. Built without libfuse, the command says so.
#pragma once

#include <string>
#include <vector>

#include "cli/NameCodec.h"
#include "names/NamePattern.h"
#include "interfaces/FileSystem.h"

namespace qba::cli {

struct MountRequest {
    std::string archive;
    std::string mountPoint;
    NameFilter filter;
    bool foreground = false;
    bool nonempty = false;            // mount over a folder that holds files
    std::vector<std::string> options; // -o: FUSE's mount options, each a comma-separated list
    bool write = false;
    std::string overlay; // the overlay folder; empty: beside the archive (".NAME-overlay")
    bool force = false;  // the commit's, as update's --force
    bool keepLeftovers = false;
    bool commit = false;  // apply a left overlay (no mount)
    bool discard = false; // remove a left overlay after saying what it held (no mount)
};

// Returns once the archive is mounted (the server goes on in the background), or with -f once
// it has been unmounted.
int RunMount(MountRequest& request, NameCodec& codec, FileSystem& fileSystem);

// qba unmount: unmounts, waits for the server's commit and returns its status (0 committed).
int RunUnmount(const std::string& mountPoint);

// What an overlay holds against its archive, a line each (as diff's); 0 nothing, 1 changes, 2 trouble.
int RunOverlayDiff(const std::string& archive, const std::string& overlay, NameCodec& codec,
                   FileSystem& fileSystem);

} // namespace qba::cli
