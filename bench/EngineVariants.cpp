// qba_bench_variants MODE ARCHIVE OUTPUT_FOLDER
// qba_bench_variants --modes
//
// Measures the extraction engine's two design choices on POSIX. "engine" runs the real
// Extractor; the other modes run a loop over the same reader, path rules and file system that
// differs from the engine in one choice only:
//   stream-loop          the engine's choices (the output tree's folder cache, one reused 1 MiB
//                        buffer): shows that the loop itself costs what the engine costs
//   every-entry-folders  every folder along the path opened again for every entry (a fresh
//                        output tree per entry)
//   whole-entry-buffer   each entry read into a buffer of its full size, written in one call
//   raw-pread-write      the output file opened with a bare open() (no device check, no flag
//                        changes), data through the buffer: the baseline for the next mode
//   copy-file-range      as raw-pread-write, but the data copied by the kernel
//                        (copy_file_range), falling back to the buffer when the call refuses
//                        (another file system, old kernel)
//   minimal              the floor for one thread: no name checks, no file system layer; each
//                        new folder made once with mkdir, then open, pread, write and close per
//                        entry. `qba extract -j 1` is measured against it.
//   threads:N            the floor for N threads: every folder made and opened first, then the
//                        entries in batches of 256 dealt round-robin to N plain threads, each
//                        doing openat (relative to the folder's descriptor), pread, write and
//                        close per entry.
//   uring:N              the same with N threads that each own an io_uring (built only with
//                        liburing): a batch (at most 256 entries and kRingBuffer bytes) read
//                        with one pread, then one submission of a linked openat, write and
//                        close per entry (direct descriptors). An entry larger than the buffer
//                        goes through plain calls, piece by piece.
// The parallel bound of the benchmark is the best of the threads and uring rows.
// Not part of the product: the bench builds it against the core's libraries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifdef QBA_BENCH_URING
#include <liburing.h>
#endif

#include "archive/ArchiveReader.h"
#include "extract/Extractor.h"
#include "paths/OutputPaths.h"
#include "interfaces/FileSystem.h"

namespace {

using namespace qba;

constexpr std::size_t kBufferSize = 1 << 20;

class Quiet : public ExtractProgress {
public:
    bool KeepGoing() override { return true; }
    void EntryDone(std::uint32_t, std::uint32_t, std::uint32_t) override {}
};

enum class Mode { StreamLoop, EveryEntryFolders, WholeEntryBuffer, RawPreadWrite, CopyFileRange };

// The POSIX path of an output path: the platform file system turns "\" into "/" the same way.
std::string PosixPath(std::string path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// The POSIX output path of a record, written into `path` (reused: the bounds allocate nothing
// per entry for it); false for a record without a name.
bool EntryPosixPath(const ArchiveReader& reader, const EntryRecord& record, const std::string& outputFolder,
                    std::string& path)
{
    const std::string* name = reader.NameOf(record);
    if (!name)
        return false;
    path.assign(outputFolder).append(*name);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return true;
}

bool ReadTable(ArchiveReader& reader, const std::string& archive)
{
    if (reader.Open(archive) && reader.ReadHeader() && reader.ReadNames() && reader.ReadEntryTable())
        return true;
    std::fprintf(stderr, "cannot read %s\n", archive.c_str());
    return false;
}

bool CopyWithKernel(bool kernel, int in, const EntryRecord& record, int out, ArchiveReader& reader,
                    std::vector<unsigned char>& buffer)
{
    loff_t from = record.offset;
    std::uint64_t left = kernel ? reader.BytesInFile(record) : 0;
    while (left > 0) {
        const ssize_t copied = copy_file_range(in, &from, out, nullptr, left, 0);
        if (copied <= 0)
            break;
        left -= static_cast<std::uint64_t>(copied);
    }
    // What the kernel did not copy (it refused, or the entry runs past the end) goes through the
    // buffer, zero-filled like the engine's.
    std::uint32_t done = static_cast<std::uint32_t>(from - record.offset);
    while (done < record.size) {
        const auto piece =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(record.size - done, buffer.size()));
        reader.ReadEntryPiece(record, done, buffer.data(), piece);
        if (write(out, buffer.data(), piece) != static_cast<ssize_t>(piece))
            return false;
        done += piece;
    }
    return true;
}

int RunLoop(Mode mode, const std::string& archive, const std::string& outputFolder, FileSystem& fileSystem)
{
    ArchiveReader reader(fileSystem);
    if (!ReadTable(reader, archive))
        return 1;
    const int in = open(archive.c_str(), O_RDONLY);
    std::vector<unsigned char> buffer(kBufferSize);
    std::unique_ptr<OutputTree> tree = fileSystem.OpenOutputTree(outputFolder, {});
    int failures = 0;
    for (const auto& record : reader.Records()) {
        const std::string* name = reader.NameOf(record);
        if (!name || LeavesOutputFolder(outputFolder, *name, fileSystem)) {
            ++failures;
            continue;
        }
        const std::string path = EntryOutputPath(outputFolder, *name);
        // A fresh tree has no folder open: every folder along the path is opened again.
        if (mode == Mode::EveryEntryFolders)
            tree = fileSystem.OpenOutputTree(outputFolder, {});
        tree->MakeFolders(*name);

        if (mode == Mode::CopyFileRange || mode == Mode::RawPreadWrite) {
            const int out = open(PosixPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (out < 0 || !CopyWithKernel(mode == Mode::CopyFileRange, in, record, out, reader, buffer))
                ++failures;
            if (out >= 0)
                close(out);
            continue;
        }
        std::unique_ptr<WritableFile> file;
        if (tree->Create(*name, file) != CreateOutcome::Created) {
            ++failures;
            continue;
        }
        if (mode == Mode::WholeEntryBuffer) {
            std::uint32_t delivered = 0;
            const auto data = reader.ReadEntryData(record, delivered);
            if (file->Write(data.data(), data.size()) != data.size())
                ++failures;
            continue;
        }
        for (std::uint32_t from = 0; from < record.size;) {
            const auto piece =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(record.size - from, buffer.size()));
            reader.ReadEntryPiece(record, from, buffer.data(), piece);
            if (file->Write(buffer.data(), piece) != piece) {
                ++failures;
                break;
            }
            from += piece;
        }
    }
    if (in >= 0)
        close(in);
    return failures == 0 ? 0 : 1;
}

int RunMinimal(const std::string& archive, const std::string& outputFolder, FileSystem& fileSystem)
{
    ArchiveReader reader(fileSystem);
    if (!ReadTable(reader, archive))
        return 1;
    const int in = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<unsigned char> buffer(kBufferSize);
    std::unordered_set<std::string> made;
    std::string path;
    int failures = 0;
    for (const auto& record : reader.Records()) {
        if (!EntryPosixPath(reader, record, outputFolder, path)) {
            ++failures;
            continue;
        }
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            path[slash] = '\0';
            if (made.emplace(path.c_str()).second)
                mkdir(path.c_str(), 0777);
            path[slash] = '/';
        }
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0) {
            ++failures;
            continue;
        }
        for (std::uint32_t from = 0; from < record.size;) {
            const auto piece =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(record.size - from, buffer.size()));
            if (pread(in, buffer.data(), piece, static_cast<off_t>(record.offset) + from) !=
                    static_cast<ssize_t>(piece) ||
                write(out, buffer.data(), piece) != static_cast<ssize_t>(piece)) {
                ++failures;
                break;
            }
            from += piece;
        }
        close(out);
    }
    if (in >= 0)
        close(in);
    return failures == 0 ? 0 : 1;
}

// --- the parallel bounds ------------------------------------------------------------------

struct BoundEntry {
    int folder = -1; // descriptor of the folder that holds the file
    std::string leaf;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

constexpr std::size_t kBatch = 256;

// Every folder made and opened once, in table order, on this thread; the entries with their
// folder's descriptor. False when the archive cannot be read.
bool PlanAll(const std::string& archive, const std::string& outputFolder, FileSystem& fileSystem,
             std::vector<BoundEntry>& plan, std::vector<int>& folders, int& failures)
{
    ArchiveReader reader(fileSystem);
    if (!ReadTable(reader, archive))
        return false;
    std::unordered_map<std::string, int> opened;
    std::string path;
    plan.reserve(reader.Records().size());
    for (const auto& record : reader.Records()) {
        if (!EntryPosixPath(reader, record, outputFolder, path)) {
            ++failures;
            continue;
        }
        const std::size_t last = path.rfind('/');
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos && slash <= last;
             slash = path.find('/', slash + 1)) {
            path[slash] = '\0';
            if (!opened.count(path.c_str())) {
                mkdir(path.c_str(), 0777);
                const int fd = slash == last ? open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
                opened.emplace(path.c_str(), fd);
                if (fd >= 0)
                    folders.push_back(fd);
            } else if (slash == last && opened[path.c_str()] < 0) {
                const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                opened[path.c_str()] = fd;
                if (fd >= 0)
                    folders.push_back(fd);
            }
            path[slash] = '/';
        }
        path[last] = '\0';
        plan.push_back(BoundEntry{opened[path.c_str()], path.substr(last + 1), record.offset, record.size});
    }
    return true;
}

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// One entry with plain calls, through `buffer`.
bool WritePlain(const BoundEntry& entry, int in, std::vector<unsigned char>& buffer)
{
    const int out = openat(entry.folder, entry.leaf.c_str(), kCreateFlags, 0666);
    if (out < 0)
        return false;
    bool ok = true;
    for (std::uint32_t from = 0; ok && from < entry.size;) {
        const auto piece =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(entry.size - from, buffer.size()));
        ok = pread(in, buffer.data(), piece, static_cast<off_t>(entry.offset + from)) ==
                 static_cast<ssize_t>(piece) &&
             write(out, buffer.data(), piece) == static_cast<ssize_t>(piece);
        from += piece;
    }
    close(out);
    return ok;
}

// The plan made, then N threads; thread t takes the batches t, t + N, t + 2N and so on, through
// work(t, batches, plan, archive descriptor), which gives its failures.
template <typename Work>
int RunDealt(unsigned threads, const std::string& archive, const std::string& outputFolder,
             FileSystem& fileSystem, Work work)
{
    std::vector<BoundEntry> plan;
    std::vector<int> folders;
    int failures = 0;
    if (!PlanAll(archive, outputFolder, fileSystem, plan, folders, failures))
        return 1;
    const int in = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    const std::size_t batches = (plan.size() + kBatch - 1) / kBatch;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { failed += work(t, batches, plan, in); });
    for (auto& thread : pool)
        thread.join();
    close(in);
    return failures == 0 && failed == 0 ? 0 : 1;
}

int ThreadWork(unsigned t, unsigned threads, std::size_t batches, const std::vector<BoundEntry>& plan,
               int in)
{
    std::vector<unsigned char> buffer(kBufferSize);
    int failed = 0;
    for (std::size_t b = t; b < batches; b += threads)
        for (std::size_t e = b * kBatch; e < std::min(plan.size(), (b + 1) * kBatch); ++e)
            failed += WritePlain(plan[e], in, buffer) ? 0 : 1;
    return failed;
}

#ifdef QBA_BENCH_URING
constexpr std::size_t kRingBuffer = 2u << 20;

// One thread's batches through its own ring.
int RingWork(unsigned t, unsigned threads, std::size_t batches, const std::vector<BoundEntry>& plan, int in)
{
    io_uring ring;
    if (io_uring_queue_init(4 * kBatch, &ring, 0) != 0 ||
        io_uring_register_files_sparse(&ring, kBatch) != 0) {
        std::fprintf(stderr, "io_uring refused\n");
        return 1;
    }
    std::vector<unsigned char> buffer(kRingBuffer);
    int failed = 0;
    std::size_t inFlight = 0;
    const auto submit = [&] {
        if (inFlight == 0)
            return;
        io_uring_submit_and_wait(&ring, static_cast<unsigned>(inFlight));
        std::size_t seen = 0;
        while (seen < inFlight) {
            io_uring_cqe* cqe = nullptr;
            if (io_uring_wait_cqe(&ring, &cqe) != 0)
                break;
            if (cqe->res < 0 && failed++ == 0)
                std::fprintf(stderr, "io_uring: %s\n", std::strerror(-cqe->res));
            io_uring_cqe_seen(&ring, cqe);
            ++seen;
        }
        inFlight = 0;
    };
    for (std::size_t b = t; b < batches; b += threads) {
        const std::size_t end = std::min(plan.size(), (b + 1) * kBatch);
        for (std::size_t e = b * kBatch; e < end;) {
            if (plan[e].size > kRingBuffer) {
                failed += WritePlain(plan[e++], in, buffer) ? 0 : 1;
                continue;
            }
            // As many consecutive entries as the buffer holds, read with one call when their
            // data lie back to back (they do in these workloads), else one by one.
            std::size_t last = e;
            std::size_t bytes = 0;
            bool contiguous = true;
            while (last < end && plan[last].size <= kRingBuffer - bytes) {
                contiguous = contiguous &&
                             (last == e || plan[last].offset == plan[last - 1].offset + plan[last - 1].size);
                bytes += plan[last++].size;
            }
            if (contiguous) {
                if (pread(in, buffer.data(), bytes, static_cast<off_t>(plan[e].offset)) !=
                    static_cast<ssize_t>(bytes))
                    ++failed;
            } else {
                for (std::size_t k = e, at = 0; k < last; at += plan[k++].size)
                    if (pread(in, buffer.data() + at, plan[k].size, static_cast<off_t>(plan[k].offset)) !=
                        static_cast<ssize_t>(plan[k].size))
                        ++failed;
            }
            std::size_t at = 0;
            for (std::size_t k = e; k < last; ++k) {
                const unsigned slot = static_cast<unsigned>(k - e);
                io_uring_sqe* sqe = io_uring_get_sqe(&ring);
                // A direct descriptor is never inherited: O_CLOEXEC is refused with it.
                io_uring_prep_openat_direct(sqe, plan[k].folder, plan[k].leaf.c_str(),
                                            kCreateFlags & ~O_CLOEXEC, 0666, slot);
                sqe->flags |= IOSQE_IO_LINK;
                sqe = io_uring_get_sqe(&ring);
                io_uring_prep_write(sqe, static_cast<int>(slot), buffer.data() + at, plan[k].size, 0);
                sqe->flags |= IOSQE_IO_LINK | IOSQE_FIXED_FILE;
                sqe = io_uring_get_sqe(&ring);
                io_uring_prep_close_direct(sqe, slot);
                inFlight += 3;
                at += plan[k].size;
            }
            submit();
            e = last;
        }
    }
    io_uring_queue_exit(&ring);
    return failed;
}

#endif

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--modes") == 0) {
        // What this build can run, for the benchmark's table.
        std::puts("engine stream-loop every-entry-folders whole-entry-buffer raw-pread-write copy-file-range "
                  "minimal threads:N"
#ifdef QBA_BENCH_URING
                  " uring:N"
#endif
        );
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: qba_bench_variants MODE ARCHIVE OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string mode = argv[1];
    auto fileSystem = MakePlatformFileSystem();
    if (mode == "engine") {
        Extractor extractor(*fileSystem, kBufferSize);
        Quiet quiet;
        const ArchiveResult result = extractor.ExtractArchive(argv[2], argv[3], quiet);
        return result.status == ArchiveStatus::Extracted && result.failures.empty() ? 0 : 1;
    }
    const struct {
        const char* name;
        Mode mode;
    } modes[] = {{"stream-loop", Mode::StreamLoop},
                 {"every-entry-folders", Mode::EveryEntryFolders},
                 {"whole-entry-buffer", Mode::WholeEntryBuffer},
                 {"raw-pread-write", Mode::RawPreadWrite},
                 {"copy-file-range", Mode::CopyFileRange}};
    if (mode == "minimal")
        return RunMinimal(argv[2], argv[3], *fileSystem);
    const auto dealt = [&](std::size_t prefix, auto work) {
        const auto threads = static_cast<unsigned>(std::stoul(mode.substr(prefix)));
        return RunDealt(threads, argv[2], argv[3], *fileSystem,
                        [&](unsigned t, std::size_t batches, const std::vector<BoundEntry>& plan, int in) {
                            return work(t, threads, batches, plan, in);
                        });
    };
    if (mode.rfind("threads:", 0) == 0)
        return dealt(8, ThreadWork);
#ifdef QBA_BENCH_URING
    if (mode.rfind("uring:", 0) == 0)
        return dealt(6, RingWork);
#endif
    for (const auto& m : modes)
        if (mode == m.name)
            return RunLoop(m.mode, argv[2], argv[3], *fileSystem);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
