#include "lib/SourceFiles.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>

#include "platform/win32/Win32FileSystem.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/PosixFileSystem.h"
#endif

namespace qba::lib {

namespace {

class Memory : public ReadableFile {
public:
    Memory(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    std::uint64_t Size() const override { return size_; }

private:
    std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        if (offset >= size_)
            return 0;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
        std::memcpy(buffer, data_ + offset, n);
        return n;
    }

    const unsigned char* data_;
    std::size_t size_;
};

// One opening of a shared file: what the engine closes is this view, never the file.
class View : public ReadableFile {
public:
    explicit View(SharedFile file) : file_(std::move(file)) {}
    std::uint64_t Size() const override { return file_->Size(); }
    std::optional<FileIdentity> Identity() const override { return file_->Identity(); }
    std::optional<std::int64_t> ModifiedTime() const override { return file_->ModifiedTime(); }

private:
    std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        return file_->ReadAt(offset, buffer, size);
    }

    SharedFile file_;
};

class Routing : public FileSystem {
public:
    Routing(std::unique_ptr<FileSystem> inner, std::string name, SharedFile file)
        : inner_(std::move(inner)), name_(std::move(name)), file_(std::move(file))
    {}

    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override
    {
        if (path == name_)
            return std::make_unique<View>(file_);
        return inner_->OpenForReading(path);
    }
    std::optional<std::uint64_t> LookUpFileSize(const std::string& path) override
    {
        if (path == name_)
            return file_->Size();
        return inner_->LookUpFileSize(path);
    }
    std::string FreeSpaceRoot(const std::string& destination) override { return inner_->FreeSpaceRoot(destination); }
    std::optional<FreeSpace> QueryFreeSpace(const std::string& root) override { return inner_->QueryFreeSpace(root); }
    std::unique_ptr<OutputTree> OpenOutputTree(const std::string& outputFolder, const OutputTreeRules& rules) override
    {
        return inner_->OpenOutputTree(outputFolder, rules);
    }
    std::optional<std::string> ResolvePath(const std::string& path) override { return inner_->ResolvePath(path); }
    bool IsLeadByte(unsigned char byte) const override { return inner_->IsLeadByte(byte); }
    NameLimits Limits() const override { return inner_->Limits(); }
    std::optional<std::vector<FolderEntry>> ListFolder(const std::string& path) override
    {
        return inner_->ListFolder(path);
    }
    bool OpensSourceFolders() const override { return inner_->OpensSourceFolders(); }
    std::unique_ptr<SourceFolder> OpenSourceFolder(const std::string& path) override
    {
        return inner_->OpenSourceFolder(path);
    }
    std::optional<FolderEntry> LookUpEntry(const std::string& path) override
    {
        if (path == name_)
            return FolderEntry{name_, EntryKind::File, file_->Size()};
        return inner_->LookUpEntry(path);
    }
    std::unique_ptr<WritableFile> CreateNewFile(const std::string& path) override { return inner_->CreateNewFile(path); }
    bool RenameOver(const std::string& from, const std::string& to) override { return inner_->RenameOver(from, to); }
    bool RemoveFile(const std::string& path) override { return inner_->RemoveFile(path); }
    std::string LastErrorText() const override { return inner_->LastErrorText(); }

private:
    std::unique_ptr<FileSystem> inner_;
    std::string name_;
    SharedFile file_;
};

} // namespace

SharedFile MemoryFile(const void* data, std::size_t size)
{
    return std::make_shared<Memory>(data, size);
}

SharedFile DescriptorFile(std::intptr_t descriptor, std::string& error)
{
#if defined(_WIN32)
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(descriptor), GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        error = "the handle cannot be duplicated (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    auto file = ReadableFileOfHandle(copy);
#else
    const int copy = fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        error = std::string("the descriptor cannot be duplicated: ") + std::strerror(errno);
        return nullptr;
    }
    auto file = ReadableFileOf(copy);
#endif
    if (!file) {
        error = "the file cannot be looked at";
        return nullptr;
    }
    return SharedFile(std::move(file));
}

std::unique_ptr<FileSystem> RoutingFileSystem(std::unique_ptr<FileSystem> inner, const std::string& name,
                                              SharedFile file)
{
    return std::make_unique<Routing>(std::move(inner), name, std::move(file));
}

} // namespace qba::lib
