// An in-memory FileSystem for tests: files and folders in maps, with the failures a real disk
// can produce on demand (read-only files, device names, a disk that fills up, reads that fail).
// Header-only; no platform header.
//
// Paths are taken as texts with "\" and "/" alike: "C:\Out\a" and "C:/Out/a" name the same
// file. Files are created only through its output tree, which keeps the rules of the platforms'
// trees: the folders up to the output folder's parent are made as needed (a link among them is
// followed, as the user named it); below, a link on the way is LinkInTheWay, a name with ".." is
// refused, a device name is NotDiskFile, the archive being read is never written over, a link
// at the name is removed rather than written through, and OnExisting is decided on what is found.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/FileSystem.h"

namespace qba::test {

// A readable view of bytes. Shares them, so an archive of many megabytes is not copied per open.
class MemoryReadableFile : public ReadableFile {
public:
    explicit MemoryReadableFile(std::shared_ptr<const std::string> bytes, std::int64_t modified = 0)
        : bytes_(std::move(bytes)), size_(bytes_->size()), modified_(modified)
    {}

    std::uint64_t Size() const override { return size_; }
    // The file is its bytes: the same bytes, the same file.
    std::optional<FileIdentity> Identity() const override { return IdentityOf(bytes_.get()); }
    std::optional<std::int64_t> ModifiedTime() const override { return modified_; }

    static FileIdentity IdentityOf(const void* bytes)
    {
        return {1, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(bytes))};
    }

    // Reads asked of the system, and the bytes they delivered (atomic: threads may share a file).
    std::atomic<std::size_t> calls{0};
    std::atomic<std::uint64_t> bytesRead{0};

private:
    std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        ++calls;
        if (offset >= size_)
            return 0;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
        std::memcpy(buffer, bytes_->data() + offset, count);
        bytesRead += count;
        return count;
    }

    std::shared_ptr<const std::string> bytes_;
    std::uint64_t size_;
    std::int64_t modified_;
};

class MemoryWritableFile : public WritableFile {
public:
    MemoryWritableFile(std::shared_ptr<std::string> bytes, std::uint64_t* room)
        : bytes_(std::move(bytes)), room_(room)
    {}

    std::size_t Write(const void* data, std::size_t size) override
    {
        std::size_t count = size;
        if (room_) {
            count = static_cast<std::size_t>(std::min<std::uint64_t>(size, *room_));
            *room_ -= count;
        }
        bytes_->append(static_cast<const char*>(data), count);
        noRoom_ = count < size;
        return count;
    }

    bool NoRoom() const override { return noRoom_; }

    bool Flush() override { return !failFlush_ || !*failFlush_; }

    // Deletes the file while its name still holds these bytes.
    bool Discard() override
    {
        if (!discard_)
            return false;
        auto discard = std::move(discard_);
        return discard(bytes_);
    }

    const bool* failFlush_ = nullptr;
    std::function<bool(const std::shared_ptr<std::string>&)> discard_;

private:
    bool noRoom_ = false;
    std::shared_ptr<std::string> bytes_;
    std::uint64_t* room_;
};

class MemoryFileSystem : public FileSystem {
public:
    // --- Setting up ---
    void AddFile(const std::string& path, std::string bytes)
    {
        files_[Key(path)] = std::make_shared<std::string>(std::move(bytes));
    }
    void AddFolder(const std::string& path) { folders_.insert(Key(path)); }
    // The file can be read but not replaced.
    void MakeReadOnly(const std::string& path) { readOnly_.insert(Key(path)); }
    // Opening this name opens a device, not a file (compared without its folder, case-blind).
    void AddDeviceName(const std::string& name) { devices_.insert(Folded(name)); }
    // At most this many bytes more can be written, over all files; unset: no limit.
    void LimitRoom(std::optional<std::uint64_t> bytes) { room_ = bytes; }
    void SetFreeSpace(std::optional<FreeSpace> space) { freeSpace_ = space; }
    void SetLeadBytes(std::set<unsigned char> bytes) { leadBytes_ = std::move(bytes); }
    // Opening an archive for reading fails for this path.
    void FailOpen(const std::string& path) { failOpen_.insert(Key(path)); }
    // A symbolic link: listed as one, never followed.
    void AddLink(const std::string& path) { links_.insert(Key(path)); }
    // Listing this folder fails.
    void FailList(const std::string& path) { failList_.insert(Key(path)); }
    // Flush fails on every file written from now on.
    void FailFlush(bool fail) { failFlush_ = fail; }
    // The time of a file's or a link's last change; files made from now on get `now`.
    void SetModifiedTime(const std::string& path, std::int64_t time) { times_[Key(path)] = time; }
    void SetNow(std::int64_t now) { now_ = now; }

    // --- Looking at the outcome ---
    bool HasFile(const std::string& path) const { return files_.count(Key(path)) != 0; }
    bool HasFolder(const std::string& path) const { return folders_.count(Key(path)) != 0; }
    bool HasLink(const std::string& path) const { return links_.count(Key(path)) != 0; }
    std::optional<std::string> Contents(const std::string& path) const
    {
        auto found = files_.find(Key(path));
        if (found == files_.end())
            return std::nullopt;
        return *found->second;
    }
    // Every file and folder, by normalised path ("/" separators, no trailing "/").
    const std::map<std::string, std::shared_ptr<std::string>>& Files() const { return files_; }
    const std::set<std::string>& Folders() const { return folders_; }
    // Every folder that an output tree made, in order (by normalised path).
    const std::vector<std::string>& FolderRequests() const { return folderRequests_; }
    std::size_t OpenCount() const { return opens_; }

    // --- FileSystem ---
    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override
    {
        ++opens_;
        const auto key = Key(path);
        auto found = files_.find(key);
        if (found == files_.end() || failOpen_.count(key))
            return nullptr;
        return std::make_unique<MemoryReadableFile>(found->second, TimeOf(key));
    }

    std::optional<std::uint64_t> LookUpFileSize(const std::string& path) override
    {
        auto found = files_.find(Key(path));
        if (found == files_.end())
            return std::nullopt;
        return found->second->size();
    }

    // Windows paths: the drive root.
    std::string FreeSpaceRoot(const std::string& destination) override { return destination.substr(0, 3); }
    std::optional<FreeSpace> QueryFreeSpace(const std::string&) override { return freeSpace_; }

    std::unique_ptr<OutputTree> OpenOutputTree(const std::string& outputFolder,
                                               const OutputTreeRules& rules) override
    {
        return std::make_unique<Tree>(*this, Key(outputFolder), rules);
    }

    std::optional<std::string> ResolvePath(const std::string& path) override { return path; }

    bool IsLeadByte(unsigned char byte) const override { return leadBytes_.count(byte) != 0; }

    std::optional<std::vector<FolderEntry>> ListFolder(const std::string& path) override
    {
        const auto key = Key(path);
        if (failList_.count(key) || !(key.empty() || IsDrive(key) || folders_.count(key)))
            return std::nullopt;
        std::vector<FolderEntry> entries;
        const auto childName = [&](const std::string& child) -> std::optional<std::string> {
            const std::string prefix = key.empty() ? "" : key + "/";
            if (child.size() <= prefix.size() || child.compare(0, prefix.size(), prefix) != 0)
                return std::nullopt;
            const std::string rest = child.substr(prefix.size());
            if (rest.find('/') != std::string::npos)
                return std::nullopt;
            return rest;
        };
        for (const auto& [file, bytes] : files_)
            if (auto name = childName(file))
                entries.push_back({*name, EntryKind::File, bytes->size()});
        for (const auto& folder : folders_)
            if (auto name = childName(folder))
                entries.push_back({*name, EntryKind::Folder, 0});
        for (const auto& link : links_)
            if (auto name = childName(link))
                entries.push_back({*name, EntryKind::Link, 0});
        return entries;
    }

    std::optional<FolderEntry> LookUpEntry(const std::string& path) override
    {
        const auto key = Key(path);
        if (auto found = files_.find(key); found != files_.end())
            return FolderEntry{LastPart(key), EntryKind::File, found->second->size()};
        if (folders_.count(key))
            return FolderEntry{LastPart(key), EntryKind::Folder, 0};
        if (links_.count(key))
            return FolderEntry{LastPart(key), EntryKind::Link, 0};
        return std::nullopt;
    }

    std::unique_ptr<WritableFile> CreateNewFile(const std::string& path) override
    {
        const auto key = Key(path);
        if (files_.count(key) || folders_.count(key) || links_.count(key) || !ParentExists(key))
            return nullptr;
        auto bytes = std::make_shared<std::string>();
        files_[key] = bytes;
        auto file = std::make_unique<MemoryWritableFile>(bytes, room_ ? &*room_ : nullptr);
        file->failFlush_ = &failFlush_;
        return file;
    }

    bool RenameOver(const std::string& from, const std::string& to) override
    {
        const auto source = files_.find(Key(from));
        const auto target = Key(to);
        if (source == files_.end() || folders_.count(target) || readOnly_.count(target))
            return false;
        auto bytes = source->second;
        files_.erase(source);
        files_[target] = std::move(bytes);
        return true;
    }

    bool RemoveFile(const std::string& path) override
    {
        const auto key = Key(path);
        return files_.erase(key) + links_.erase(key) != 0;
    }

    // "\" becomes "/", runs of separators stay as they are, a trailing separator goes.
    static std::string Key(std::string path)
    {
        std::replace(path.begin(), path.end(), '\\', '/');
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    }

private:
    // The output tree below one folder. One lock for the whole file system: writers of several
    // threads may create files at once.
    class Tree : public OutputTree {
    public:
        Tree(MemoryFileSystem& files, std::string folder, const OutputTreeRules& rules)
            : files_(files), folder_(std::move(folder)), rules_(rules)
        {}

        CreateOutcome Create(const std::string& name, std::unique_ptr<WritableFile>& file) override
        {
            std::lock_guard<std::mutex> lock(*files_.mutex_);
            file.reset();
            std::string leaf;
            std::string at;
            const CreateOutcome folders = Folders(name, at, leaf);
            if (folders != CreateOutcome::Created)
                return folders;
            if (leaf.empty())
                return Fail("no file name");
            const std::string key = at + "/" + leaf;
            if (files_.folders_.count(key))
                return Fail("Is a directory");
            const bool link = files_.links_.count(key) != 0;
            const auto existing = files_.files_.find(key);
            const bool there = link || existing != files_.files_.end();
            if (there && rules_.existing == OnExisting::KeepOld)
                return CreateOutcome::Kept;
            if (there && rules_.existing == OnExisting::KeepNewer && rules_.archiveTime &&
                files_.TimeOf(key) > *rules_.archiveTime)
                return CreateOutcome::Kept;
            if (files_.devices_.count(Folded(leaf)))
                return CreateOutcome::NotDiskFile;
            if (link) {
                files_.links_.erase(key); // never written through; a new file takes the name
                files_.times_.erase(key);
            }
            std::shared_ptr<std::string> bytes;
            if (existing != files_.files_.end()) {
                if (rules_.archive &&
                    MemoryReadableFile::IdentityOf(existing->second.get()) == *rules_.archive)
                    return CreateOutcome::IsTheArchive;
                if (files_.readOnly_.count(key))
                    return Fail("Permission denied");
                bytes = existing->second;
                bytes->clear();
            } else {
                bytes = std::make_shared<std::string>();
                files_.files_[key] = bytes;
            }
            files_.times_[key] = files_.now_;
            auto made = std::make_unique<MemoryWritableFile>(bytes, files_.room_ ? &*files_.room_ : nullptr);
            made->discard_ = [&files = files_, key](const std::shared_ptr<std::string>& mine) {
                std::lock_guard<std::mutex> again(*files.mutex_);
                auto found = files.files_.find(key);
                if (found == files.files_.end() || found->second != mine)
                    return false;
                files.files_.erase(found);
                return true;
            };
            file = std::move(made);
            return CreateOutcome::Created;
        }

        void MakeFolders(const std::string& name) override
        {
            std::lock_guard<std::mutex> lock(*files_.mutex_);
            std::string at;
            std::string leaf;
            (void)Folders(name, at, leaf);
        }

        std::string LastErrorText() const override { return error_; }

    private:
        CreateOutcome Fail(std::string why)
        {
            error_ = std::move(why);
            return CreateOutcome::Failed;
        }

        // Makes the folders on the way to `name`; `at` receives the key of the one that holds
        // the file and `leaf` the file's own name. Under the lock.
        CreateOutcome Folders(const std::string& name, std::string& at, std::string& leaf)
        {
            std::vector<std::string> parts;
            std::string part;
            for (std::size_t i = 0; i <= name.size(); ++i) {
                if (i < name.size() && !IsSeparator(name[i])) {
                    part += name[i];
                    // The second byte of a double-byte character is never a separator.
                    if (files_.IsLeadByte(static_cast<unsigned char>(name[i])) && i + 1 < name.size())
                        part += name[++i];
                    continue;
                }
                if (part == "..")
                    return Fail("the name walks up out of its folder");
                if (!part.empty() && part != ".")
                    parts.push_back(part);
                else if (i == name.size())
                    parts.emplace_back(); // a name that ends in a separator: no file name
                part.clear();
            }
            leaf = parts.empty() ? std::string() : parts.back();
            if (!parts.empty())
                parts.pop_back();
            // The user's folders, up to the output folder's parent: made, links followed.
            const auto slash = folder_.find_last_of('/');
            std::string key;
            for (std::size_t i = 0; slash != std::string::npos && i <= slash; ++i) {
                if (i < slash && folder_[i] != '/')
                    continue;
                key = folder_.substr(0, i);
                if (key.empty() || IsDrive(key) || files_.links_.count(key) || files_.folders_.count(key))
                    continue;
                if (files_.files_.count(key))
                    return Fail("Not a directory");
                Make(key);
            }
            key = folder_;
            for (std::size_t k = 0; k <= parts.size(); ++k) {
                if (k > 0)
                    key += "/" + parts[k - 1];
                if (files_.links_.count(key))
                    return CreateOutcome::LinkInTheWay;
                if (files_.files_.count(key))
                    return Fail("Not a directory");
                if (!files_.folders_.count(key))
                    Make(key);
            }
            at = key;
            return CreateOutcome::Created;
        }

        void Make(const std::string& key)
        {
            files_.folders_.insert(key);
            files_.folderRequests_.push_back(key);
        }

        MemoryFileSystem& files_;
        const std::string folder_;
        const OutputTreeRules rules_;
        std::string error_;
    };

    std::int64_t TimeOf(const std::string& key) const
    {
        const auto found = times_.find(key);
        return found == times_.end() ? 0 : found->second;
    }

    static bool IsDrive(const std::string& key) { return key.size() == 2 && key[1] == ':'; }
    static std::string LastPart(const std::string& key)
    {
        const auto slash = key.find_last_of('/');
        return slash == std::string::npos ? key : key.substr(slash + 1);
    }
    static std::string Folded(std::string text)
    {
        for (auto& c : text)
            c = FoldCase(c);
        return text;
    }
    bool ParentExists(const std::string& key) const
    {
        const auto slash = key.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return true;
        const auto parent = key.substr(0, slash);
        return IsDrive(parent) || folders_.count(parent) != 0;
    }

    std::map<std::string, std::shared_ptr<std::string>> files_;
    std::set<std::string> folders_;
    std::set<std::string> readOnly_;
    std::set<std::string> devices_;
    std::set<std::string> failOpen_;
    std::set<std::string> links_;
    std::set<std::string> failList_;
    bool failFlush_ = false;
    std::set<unsigned char> leadBytes_;
    std::vector<std::string> folderRequests_;
    std::map<std::string, std::int64_t> times_;
    std::int64_t now_ = 0;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::optional<std::uint64_t> room_;
    std::optional<FreeSpace> freeSpace_;
    std::size_t opens_ = 0;
};

} // namespace qba::test
