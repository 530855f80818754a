// qba mount in a build without libfuse 3: the commands are there and say why they cannot mount.
#include "cli/Commands.h"
#include "cli/MountCommand.h"
#include "cli/Output.h"

namespace qba::cli {

namespace {

int NoFuse()
{
    WriteErr("qba: mount: this build of qba has no FUSE support (it was built without libfuse 3; Debian: "
             "install libfuse3-dev and build again)\n");
    return kExitFailed;
}

} // namespace

int RunMount(MountRequest&, NameCodec&, FileSystem&)
{
    return NoFuse();
}

int RunUnmount(const std::string&)
{
    return NoFuse();
}

int RunOverlayDiff(const std::string&, const std::string&, NameCodec&, FileSystem&)
{
    NoFuse();
    return 2;
}

} // namespace qba::cli
