// Everything the command line prints goes through these few calls, so that how a platform's
// console takes text is decided in one place.
#pragma once

#include <cstddef>
#include <string>

namespace qba::cli {

// Text for standard output (listings, test reports, verbose lines), in the local encoding.
void WriteOut(const std::string& text);

// Text for standard output that is UTF-8 already (JSON).
void WriteOutUtf8(const std::string& text);

// Bytes for standard output as they are (-O); false when the output refused them.
bool WriteOutBytes(const void* data, std::size_t size);

// Text for standard error (errors, warnings, notes, the progress line).
void WriteErr(const std::string& text);
void FlushErr();

// Where the output goes while a host program runs a command in its own process (libqba): these
// texts instead of the standard streams, for the calling thread (the commands write from the
// thread that runs them). Null gives the streams back. Returns
// the capture that was in place, to be put back after.
struct CapturedOutput {
    std::string out;
    std::string err;
};
CapturedOutput* CaptureOutput(CapturedOutput* capture);

} // namespace qba::cli
