#include "cli/Output.h"

#include <cstdio>

#include "cli/StandardStreams.h"
#include "cli/Terminal.h"

namespace qba::cli {

namespace {
thread_local CapturedOutput* captured = nullptr;

bool Captured(std::string CapturedOutput::*stream, const void* data, std::size_t size)
{
    if (!captured)
        return false;
    (captured->*stream).append(static_cast<const char*>(data), size);
    return true;
}
} // namespace

CapturedOutput* CaptureOutput(CapturedOutput* capture)
{
    CapturedOutput* before = captured;
    captured = capture;
    return before;
}

// A failure on a file or a pipe stays in stdout's error flag, which the end of the run reports.
void WriteOut(const std::string& text)
{
    if (Captured(&CapturedOutput::out, text.data(), text.size()))
        return;
    WriteStreamText(stdout, text, false);
}

void WriteOutUtf8(const std::string& text)
{
    if (Captured(&CapturedOutput::out, text.data(), text.size()))
        return;
    WriteStreamText(stdout, text, true);
}

// Standard output keeps the first failure (see StandardStreams.h); the end of the run says it.
bool WriteOutBytes(const void* data, std::size_t size)
{
    if (Captured(&CapturedOutput::out, data, size))
        return true;
    if (size > 0 && std::fwrite(data, 1, size, stdout) != size) {
        NoteStandardOutputFailure();
        return false;
    }
    return !std::ferror(stdout);
}

void WriteErr(const std::string& text)
{
    if (Captured(&CapturedOutput::err, text.data(), text.size()))
        return;
    WriteStreamText(stderr, text, false);
}

void FlushErr()
{
    std::fflush(stderr);
}

} // namespace qba::cli
