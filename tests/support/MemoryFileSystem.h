// An in-memory FileSystem for tests: files and folders in maps, with the failures a real disk
// can produce on demand (read-only files, device names, a disk that fills up, reads that fail).
// Header-only; no platform header.
//
// Paths are taken as texts with "\" and "/" alike: "C:\Out\a" and "C:/Out/a" name the same
// file. A folder can be created only inside an existing folder (a drive such as "C:" and the
// empty parent of a relative name always exist); a file only inside an existing folder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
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
    explicit MemoryReadableFile(std::shared_ptr<const std::string> bytes)
        : bytes_(std::move(bytes)), size_(bytes_->size())
    {}

    std::uint64_t Size() const override { return size_; }

    std::size_t calls = 0;

private:
    std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        ++calls;
        if (offset >= size_)
            return 0;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
        std::memcpy(buffer, bytes_->data() + offset, count);
        return count;
    }

    std::shared_ptr<const std::string> bytes_;
    std::uint64_t size_;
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
        return count;
    }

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
    void AddDeviceName(const std::string& name) { devices_.insert(Upper(name)); }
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

    // --- Looking at the outcome ---
    bool HasFile(const std::string& path) const { return files_.count(Key(path)) != 0; }
    bool HasFolder(const std::string& path) const { return folders_.count(Key(path)) != 0; }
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
    // Every folder creation asked for, as given, in order.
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
        return std::make_unique<MemoryReadableFile>(found->second);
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

    bool CreateFolder(const std::string& path) override
    {
        folderRequests_.push_back(path);
        const auto key = Key(path);
        if (key.empty() || IsDrive(key) || folders_.count(key) || files_.count(key))
            return false;
        if (!ParentExists(key))
            return false;
        folders_.insert(key);
        return true;
    }

    CreateOutcome CreateOutputFile(const std::string& path, std::unique_ptr<WritableFile>& file) override
    {
        file.reset();
        if (path.empty() || IsSeparator(path.back()))
            return CreateOutcome::Failed;
        const auto key = Key(path);
        if (devices_.count(Upper(LastPart(key))))
            return CreateOutcome::NotDiskFile;
        if (folders_.count(key) || readOnly_.count(key) || !ParentExists(key))
            return CreateOutcome::Failed;
        auto bytes = std::make_shared<std::string>();
        files_[key] = bytes;
        auto made = std::make_unique<MemoryWritableFile>(bytes, room_ ? &*room_ : nullptr);
        made->discard_ = [this, key](const std::shared_ptr<std::string>& mine) {
            auto found = files_.find(key);
            if (found == files_.end() || found->second != mine)
                return false;
            files_.erase(found);
            return true;
        };
        file = std::move(made);
        return CreateOutcome::Created;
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

    bool RemoveFile(const std::string& path) override { return files_.erase(Key(path)) != 0; }

    // "\" becomes "/", runs of separators stay as they are, a trailing separator goes.
    static std::string Key(std::string path)
    {
        std::replace(path.begin(), path.end(), '\\', '/');
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    }

private:
    static bool IsSeparator(char c) { return c == '/' || c == '\\'; }
    static bool IsDrive(const std::string& key) { return key.size() == 2 && key[1] == ':'; }
    static std::string LastPart(const std::string& key)
    {
        const auto slash = key.find_last_of('/');
        return slash == std::string::npos ? key : key.substr(slash + 1);
    }
    static std::string Upper(std::string text)
    {
        for (auto& c : text)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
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
    std::optional<std::uint64_t> room_;
    std::optional<FreeSpace> freeSpace_;
    std::size_t opens_ = 0;
};

} // namespace qba::test
