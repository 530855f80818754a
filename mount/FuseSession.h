// What the read-only and the writable server share: a FUSE session's arguments and its life,
// from the mount to the unmount.
#pragma once

#include <fuse_lowlevel.h>

#include <functional>
#include <string>
#include <vector>

#include "mount/FuseServer.h"

namespace qba {

// The session's arguments: the mount's own options, then the user's; for a read-only mount "ro"
// once more, so that no option given makes it writable.
std::vector<std::string> SessionArguments(const std::vector<std::string>& options, bool writable);

// Mounts, answers the kernel's first request, calls `mounted`, leaves for the background unless
// `settings.foreground`, and serves until unmounted or stopped by a signal.
ServeOutcome RunFuseSession(const fuse_lowlevel_ops& ops, void* userdata, const std::vector<std::string>& arguments,
                            const ServeSettings& settings, const std::function<void()>& mounted);

} // namespace qba
