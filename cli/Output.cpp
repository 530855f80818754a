#include "cli/Output.h"

#include <cstdio>

namespace qba::cli {

void WriteOut(const std::string& text) { WriteOutBytes(text.data(), text.size()); }

// Standard output keeps the first failure (see StandardStreams.h); the end of the run says it.
bool WriteOutBytes(const void* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, stdout) != size) return false;
    return !std::ferror(stdout);
}

void WriteErr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void FlushErr() { std::fflush(stderr); }

} // namespace qba::cli
