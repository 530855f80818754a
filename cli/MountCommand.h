// qba mount: an archive shown read-only as a folder through FUSE (Linux, libfuse 3), holding
// what qba extract would write. Built without libfuse, the command says so.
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
};

// Returns once the archive is mounted (the server goes on in the background), or with -f once
// it has been unmounted.
int RunMount(MountRequest& request, NameCodec& codec, FileSystem& fileSystem);

} // namespace qba::cli
