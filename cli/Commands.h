// The three commands of qba, each returning the process's exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveReader.h"
#include "cli/NameCodec.h"
#include "cli/NamePattern.h"
#include "interfaces/FileSystem.h"

namespace qba::cli {

// Exit statuses that scripts can rely on.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

int RunList(const std::vector<std::string>& archives, bool json, NameCodec& codec, FileSystem& fileSystem);

struct ExtractRequest {
    std::vector<std::string> archives;
    std::optional<std::string> outputDir;
    NameFilter filter;
    unsigned jobs = 0; // files written at once; 0: as many as processors, at most kDefaultJobsCap
    bool force = false; // write even when the entries need more room than is free
};

// The most writers that -j gives by default, and the most it accepts.
constexpr unsigned kDefaultJobsCap = 8;
constexpr unsigned kMaxJobs = 64;
int RunExtract(const ExtractRequest& request, NameCodec& codec, FileSystem& fileSystem);

int RunTest(const std::vector<std::string>& archives, NameCodec& codec, FileSystem& fileSystem);

struct PackRequest {
    std::string folder;
    std::string output;
    std::optional<std::string> like; // the archive whose layout a repack keeps
    bool keepMissing = false;
    char separator = '\\';
};
int RunPack(const PackRequest& request, NameCodec& codec, FileSystem& fileSystem);

// Helpers the commands share.

// One line on stderr: "qba: <what>: <reason>".
void ReportError(const std::string& what, const std::string& reason);

// A text safe to print: control characters, and bytes that are no valid UTF-8 when the terminal
// reads UTF-8, are written as \xNN; the C1 controls (U+0080 to U+009F, which terminals take
// for CSI, OSC and the like) and the bidirectional overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069) as \uNNNN. So a stored name cannot garble or drive the terminal, nor show
// itself reordered.
std::string Printable(const std::string& text);

// Whether the text is valid UTF-8 throughout.
bool IsValidUtf8(const std::string& text);

// A JSON string of UTF-8 text (valid, see IsValidUtf8), with quotes: controls, C1 controls and
// the bidirectional overrides written as \uNNNN.
std::string JsonString(const std::string& utf8);

// A stored name as shown to the user: converted, or with every byte that has no form written
// as \xNN.
std::string ShownName(const std::string& stored, NameCodec& codec);

// The one wording for an archive that cannot be opened.
constexpr const char* kCannotOpen = "cannot open the file";

// Opens the archive and reads its header and tables; what is wrong with it, or nothing.
std::optional<std::string> ReadArchiveTables(ArchiveReader& reader, const std::string& path);

} // namespace qba::cli
