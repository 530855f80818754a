// The archives that the library opens from something else than a path (the caller's memory, a
// descriptor or a HANDLE), and a file system that hands them out by name, so that the engine,
// which opens its archives by name, reads them as it reads any file.
#pragma once

#include <memory>
#include <string>

#include "interfaces/FileSystem.h"

namespace qba::lib {

// An archive's bytes, read by many at once: ReadAt must be safe from several threads.
using SharedFile = std::shared_ptr<ReadableFile>;

SharedFile MemoryFile(const void* data, std::size_t size);
// A duplicate of the descriptor or HANDLE, read at offsets; null when it cannot be duplicated.
SharedFile DescriptorFile(std::intptr_t descriptor, std::string& error);

// `inner` for everything, except that `name` opens `file` (a view of it, as many times as asked).
std::unique_ptr<FileSystem> RoutingFileSystem(std::unique_ptr<FileSystem> inner, const std::string& name,
                                              SharedFile file);

} // namespace qba::lib
