#include "platform/linux/UringBatch.h"

#ifdef QBA_HAVE_LIBURING

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace qba::uring {

namespace {

// Files per submission: a batch of the writer pool fits in one.
constexpr unsigned kRingFiles = 256;

bool Probe()
{
    io_uring ring;
    if (io_uring_queue_init(4, &ring, 0) != 0)
        return false;
    bool supported = false;
    if (io_uring_probe* probe = io_uring_get_probe_ring(&ring)) {
        supported = io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                    io_uring_opcode_supported(probe, IORING_OP_WRITE) &&
                    io_uring_opcode_supported(probe, IORING_OP_CLOSE);
        io_uring_free_probe(probe);
    }
    io_uring_queue_exit(&ring);
    return supported;
}

// The calling thread's ring, set up on first use and closed when the thread ends.
struct ThreadRing {
    io_uring ring{};
    bool ready = false;
    bool tried = false;

    ~ThreadRing()
    {
        if (ready)
            io_uring_queue_exit(&ring);
    }
    io_uring* Get()
    {
        if (!tried) {
            tried = true;
            ready = io_uring_queue_init(2 * kRingFiles, &ring, 0) == 0;
        }
        return ready ? &ring : nullptr;
    }
};

// Submits what is queued and hands each of `expected` completions to `seen` with its user data.
template <typename Seen>
void Complete(io_uring* ring, unsigned expected, Seen seen)
{
    if (expected == 0)
        return;
    io_uring_submit_and_wait(ring, expected);
    for (unsigned done = 0; done < expected; ++done) {
        io_uring_cqe* cqe = nullptr;
        int waited = io_uring_wait_cqe(ring, &cqe);
        while (waited == -EINTR)
            waited = io_uring_wait_cqe(ring, &cqe);
        if (waited != 0)
            return;
        seen(io_uring_cqe_get_data64(cqe), cqe->res);
        io_uring_cqe_seen(ring, cqe);
    }
}

constexpr std::uint64_t kCloseTag = std::uint64_t{1} << 63;

// Files open at once in one ring: at most a sixteenth of the descriptors this process may hold,
// so that eight writers' rings leave half of them to the rest of the run (under `ulimit -n 64`
// the rings took every descriptor and the files left to the threads failed EMFILE).
std::size_t RingFiles()
{
    static const std::size_t most = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return std::size_t{kRingFiles};
        return std::max<std::size_t>(1, std::min<std::size_t>(kRingFiles, limit.rlim_cur / 16));
    }();
    return most;
}

void CreateSome(io_uring* ring, NewFile* files, std::size_t count)
{
    unsigned queued = 0;
    for (std::size_t i = 0; i < count; ++i) {
        NewFile& file = files[i];
        file.error = ECANCELED; // until its completion says otherwise
        file.fd = -1;
        file.written = 0;
        io_uring_sqe* sqe = io_uring_get_sqe(ring);
        io_uring_prep_openat(sqe, file.folder, file.leaf,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        io_uring_sqe_set_data64(sqe, i);
        ++queued;
    }
    Complete(ring, queued, [&](std::uint64_t i, int res) {
        files[i].error = res < 0 ? -res : 0;
        files[i].fd = res < 0 ? -1 : res;
    });

    // The writes, then the closes of the files written whole only: a file whose write failed or
    // fell short keeps its descriptor for the caller, which writes the rest or removes it (a
    // close linked to its write would run after a short write, and leave a short file behind).
    queued = 0;
    for (std::size_t i = 0; i < count; ++i) {
        NewFile& file = files[i];
        if (file.error != 0 || file.size == 0)
            continue;
        io_uring_sqe* sqe = io_uring_get_sqe(ring);
        io_uring_prep_write(sqe, file.fd, file.data, static_cast<unsigned>(file.size), 0);
        io_uring_sqe_set_data64(sqe, i);
        ++queued;
    }
    Complete(ring, queued, [&](std::uint64_t i, int res) {
        files[i].written = res > 0 ? static_cast<std::size_t>(res) : 0;
    });
    queued = 0;
    for (std::size_t i = 0; i < count; ++i) {
        NewFile& file = files[i];
        if (file.error != 0 || file.written != file.size)
            continue;
        io_uring_sqe* sqe = io_uring_get_sqe(ring);
        io_uring_prep_close(sqe, file.fd);
        io_uring_sqe_set_data64(sqe, i | kCloseTag);
        ++queued;
    }
    Complete(ring, queued, [&](std::uint64_t tag, int) {
        files[tag & ~kCloseTag].fd = -1; // closed (a close that reports an error still lets it go)
    });
}

} // namespace

bool Available()
{
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] { available = Probe(); });
    return available;
}

bool CreateAll(NewFile* files, std::size_t count)
{
    thread_local ThreadRing ring;
    io_uring* const own = Available() ? ring.Get() : nullptr;
    if (!own)
        return false;
    const std::size_t most = RingFiles();
    for (std::size_t from = 0; from < count; from += most)
        CreateSome(own, files + from, count - from < most ? count - from : most);
    return true;
}

} // namespace qba::uring

#else

namespace qba::uring {

bool Available()
{
    return false;
}

bool CreateAll(NewFile*, std::size_t)
{
    return false;
}

} // namespace qba::uring

#endif
