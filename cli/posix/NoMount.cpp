// qba mount in a build without libfuse 3: the command is there and says why it cannot mount.
#include "cli/Commands.h"
#include "cli/MountCommand.h"
#include "cli/Output.h"

namespace qba::cli {

int RunMount(MountRequest&, NameCodec&, FileSystem&)
{
    WriteErr("qba: mount: this build of qba has no FUSE support (it was built without libfuse 3; Debian: "
             "install libfuse3-dev and build again)\n");
    return kExitFailed;
}

} // namespace qba::cli
