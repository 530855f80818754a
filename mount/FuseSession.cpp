#define FUSE_USE_VERSION 35
#include "mount/FuseSession.h"

#include <fuse_opt.h>

#include <cerrno>
#include <cstdlib>

namespace qba {

namespace {

// Serves the first request, the kernel's INIT, here: false when the session ended on it (libfuse
// has said why), so that the command reports a mount only once it answers.
bool Initialise(fuse_session* session)
{
    fuse_buf buffer{};
    int received;
    do
        received = fuse_session_receive_buf(session, &buffer);
    while (received == -EINTR);
    if (received > 0)
        fuse_session_process_buf(session, &buffer);
    std::free(buffer.mem);
    return received > 0 && !fuse_session_exited(session);
}

} // namespace

std::vector<std::string> SessionArguments(const std::vector<std::string>& options, bool writable)
{
    std::vector<std::string> arguments{"qba", "-o",
                                       std::string(writable ? "rw" : "ro") +
                                           ",default_permissions,fsname=qba,subtype=qba"};
    for (const auto& option : options) {
        arguments.push_back("-o");
        arguments.push_back(option);
    }
    if (!writable) {
        arguments.push_back("-o");
        arguments.push_back("ro");
    }
    return arguments;
}

ServeOutcome RunFuseSession(const fuse_lowlevel_ops& ops, void* userdata, const std::vector<std::string>& given,
                            const ServeSettings& settings, const std::function<void()>& mounted)
{
    std::vector<std::string> arguments = given;
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
    // The session's option parse may copy the arguments into memory of libfuse's own.
    struct ArgsFreed {
        fuse_args& args;
        ~ArgsFreed() { fuse_opt_free_args(&args); }
    } argsFreed{args};
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, userdata);
    if (!session)
        return ServeOutcome::OptionsRefused;
    if (fuse_session_mount(session, settings.mountPoint.c_str()) != 0) {
        fuse_session_destroy(session);
        return ServeOutcome::NotMounted;
    }
    if (!Initialise(session)) {
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        return ServeOutcome::NotStarted;
    }
    mounted();
    // Mounted: in the background, the command returns now and the server goes on.
    if (fuse_daemonize(settings.foreground ? 1 : 0) != 0) {
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        return ServeOutcome::Failed;
    }
    if (settings.started)
        settings.started();
    ServeOutcome outcome = ServeOutcome::Unmounted;
    if (fuse_set_signal_handlers(session) != 0) {
        outcome = ServeOutcome::Failed;
    } else {
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = 16;
        if (fuse_session_loop_mt(session, &config) < 0)
            outcome = ServeOutcome::Failed;
        fuse_remove_signal_handlers(session);
    }
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return outcome;
}

} // namespace qba
