// qba_bench_variants MODE ARCHIVE OUTPUT_FOLDER
//
// Measures the extraction engine's two design choices on POSIX. "engine" runs the real
// Extractor; the other modes run a loop over the same reader, path rules and file system that
// differs from the engine in one choice only:
//   stream-loop          the engine's choices (folder cache, one reused 1 MiB buffer): shows
//                        that the loop itself costs what the engine costs
//   every-entry-folders  every folder along the path asked for again for every entry
//   whole-entry-buffer   each entry read into a buffer of its full size, written in one call
//   raw-pread-write      the output file opened with a bare open() (no device check, no flag
//                        changes), data through the buffer: the baseline for the next mode
//   copy-file-range      as raw-pread-write, but the data copied by the kernel
//                        (copy_file_range), falling back to the buffer when the call refuses
//                        (another file system, old kernel)
//   minimal              the floor for one thread: no name checks, no file system layer; each
//                        new folder made once with mkdir, then open, pread, write and close per
//                        entry. `qba extract -j 1` is measured against it.
// Not part of the product: the bench builds it against the core's libraries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/ArchiveReader.h"
#include "extract/Extractor.h"
#include "extract/OutputPaths.h"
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
    if (!reader.Open(archive) || !reader.ReadHeader() || !reader.ReadNames() || !reader.ReadEntryTable()) {
        std::fprintf(stderr, "cannot read %s\n", archive.c_str());
        return 1;
    }
    const int in = open(archive.c_str(), O_RDONLY);
    std::vector<unsigned char> buffer(kBufferSize);
    std::unordered_set<std::string> made;
    int failures = 0;
    for (const auto& record : reader.Records()) {
        const std::string* name = reader.NameOf(record);
        if (!name || LeavesOutputFolder(outputFolder, *name, fileSystem)) {
            ++failures;
            continue;
        }
        const std::string path = EntryOutputPath(outputFolder, *name);
        if (mode == Mode::EveryEntryFolders)
            CreatePathFolders(path, fileSystem);
        else
            CreatePathFoldersOnce(path, fileSystem, made);

        if (mode == Mode::CopyFileRange || mode == Mode::RawPreadWrite) {
            const int out = open(PosixPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (out < 0 || !CopyWithKernel(mode == Mode::CopyFileRange, in, record, out, reader, buffer))
                ++failures;
            if (out >= 0)
                close(out);
            continue;
        }
        std::unique_ptr<WritableFile> file;
        if (fileSystem.CreateOutputFile(path, file) != CreateOutcome::Created) {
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
    if (!reader.Open(archive) || !reader.ReadHeader() || !reader.ReadNames() || !reader.ReadEntryTable()) {
        std::fprintf(stderr, "cannot read %s\n", archive.c_str());
        return 1;
    }
    const int in = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<unsigned char> buffer(kBufferSize);
    std::unordered_set<std::string> made;
    std::string path;
    int failures = 0;
    for (const auto& record : reader.Records()) {
        const std::string* name = reader.NameOf(record);
        if (!name) {
            ++failures;
            continue;
        }
        path.assign(outputFolder).append(*name);
        for (char& c : path)
            if (c == '\\')
                c = '/';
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

} // namespace

int main(int argc, char** argv)
{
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
    for (const auto& m : modes)
        if (mode == m.name)
            return RunLoop(m.mode, argv[2], argv[3], *fileSystem);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
