// The commands of qba, each returning the process's exit status.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveReader.h"
#include "cli/ArchiveTarget.h"
#include "cli/NameCodec.h"
#include "names/NamePattern.h"
#include "extract/Extractor.h"
#include "extract/ResultCode.h"
#include "interfaces/Digest.h"
#include "interfaces/FileSystem.h"

namespace qba::cli {

// Exit statuses that scripts can rely on.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

struct ListRequest {
    std::vector<std::string> archives;
    NameFilter filter;
    bool json = false;
    bool longForm = false; // a header, sizes in human units, totals
    bool bytes = false;    // with longForm: exact byte counts
    bool sha256 = false;   // each entry's SHA-256
};
int RunList(ListRequest& request, NameCodec& codec, FileSystem& fileSystem);

enum class ExistingFiles { Replace, KeepOld, KeepNewer };

struct ExtractRequest {
    std::vector<std::string> archives;
    std::optional<std::string> outputDir;
    NameFilter filter;
    bool toStdout = false;
    ExistingFiles existing = ExistingFiles::Replace;
    bool verbose = false;
    bool quiet = false;
    unsigned jobs = 0;          // files written at once; 0: as many as processors, at most kDefaultJobsCap
    std::string io = "threads"; // how the writers create files: "threads" or "uring" (--io)
    bool force = false;         // write even when the entries need more room than is free
};

// The most writers that -j gives by default, and the most it accepts.
constexpr unsigned kDefaultJobsCap = 8;
constexpr unsigned kMaxJobs = 64;
int RunExtract(ExtractRequest& request, NameCodec& codec, FileSystem& fileSystem);

// Where a check reports what it finds: the path it concerns and the text.
using ReportFunction = std::function<void(const std::string& path, const std::string& text)>;

// Why the destination can hold no output folder (a file is there or on its way): the path to
// name and the text; nothing when it can.
std::optional<std::pair<std::string, std::string>> DestinationProblem(const std::string& outputDir);

// The engine's options for the request: names converted by the codec, the selection, what a file
// already there meets.
ExtractOptions ExtractOptionsFor(ExtractRequest& request, NameCodec& codec);

// Before anything is written, per destination: the entries bound for it must fit in its free
// space, unless forced (false: reported, nothing to write); an archive that writes far more than
// it holds is reported either way. `totalBytes` receives the archives' sizes.
bool EnoughRoom(const std::vector<ArchiveTarget>& targets, const ExtractOptions& options, bool force,
                FileSystem& fileSystem, std::uint64_t& totalBytes, const ReportFunction& report);

struct TestRequest {
    std::vector<std::string> archives;
    std::optional<std::string> outputDir; // where extract would write, for the path checks
    NameFilter filter;
    bool strict = false; // names that Windows cannot write are findings on every system
    bool quiet = false;
    bool json = false;
};
int RunTest(TestRequest& request, NameCodec& codec, FileSystem& fileSystem);

// One finding of `qba test`, as --json and the library hand them out.
struct TestFinding {
    std::size_t key = 0;       // 0: the archive as a whole; else the entry's number, from 1
    ResultCode code = ResultCode::Ok;
    std::string text;          // as test prints it after the entry's label
    std::size_t other = static_cast<std::size_t>(-1); // the other entry it names, from 0, or -1
    bool warning = false;      // not counted as a problem (a warning, not strict)
};

struct TestOutcome {
    bool readable = false;     // false: the one finding says why the archive could not be read
    std::size_t entries = 0;   // the entries selected
    std::size_t problems = 0;
    std::size_t warnings = 0;
    std::vector<TestFinding> findings; // of the entries selected, in the order test prints them
};

// What `qba test` finds in one archive, as if extracted into `outputDir`, for the entries that
// `filter` selects.
TestOutcome TestArchive(const std::string& archive, const std::optional<std::string>& outputDir,
                        NameFilter& filter, bool strict, NameCodec& codec, FileSystem& fileSystem);

// What pack and update share: how they write and what they say.
struct WriteChoices {
    bool force = false;   // write despite the guard and the free-space check
    bool dryRun = false;  // plan and report, write nothing
    bool verbose = false; // name each changed, added and dropped entry
    bool quiet = false;   // errors only
    bool json = false;    // the outcome as one JSON document on standard output (cli/WriteReport.h)
    char separator = '\\';
    std::optional<std::uint32_t> align; // moved and new data start on multiples of it
    bool compact = false;               // the data back to back, the original's layout not kept
};

struct PackRequest {
    std::string folder;
    std::string output;
    std::optional<std::string> like; // the archive whose layout a repack keeps
    bool keepMissing = false;
    NameFilter filter; // the files below the folder that are taken
    WriteChoices choices;
};
int RunPack(PackRequest& request, NameCodec& codec, FileSystem& fileSystem);

// How update writes: the default for the archive's size, into the archive itself, or a new copy
// renamed over it.
enum class UpdateWay { Default, InPlace, Copy };

struct UpdateRequest {
    std::string archive;
    UpdateWay way = UpdateWay::Default;
    bool recover = false; // only roll back an interrupted update in place
    std::string folder = ".";          // the files' paths are below it
    std::vector<std::string> files;    // files and folders below `folder`
    std::vector<std::string> remove;   // patterns of entries to remove
    std::vector<std::size_t> removedEntries; // entries to remove, by index (a mount's commit)
    // Entries renamed, by index: the new name in this system's encoding, "/" between folders.
    std::vector<std::pair<std::size_t, std::string>> renamedEntries;
    std::optional<std::string> output; // unset: the archive is replaced
    WriteChoices choices;
};
int RunUpdate(const UpdateRequest& request, NameCodec& codec, FileSystem& fileSystem);

// The pattern of the leftovers of editors and systems ("*~", ".*.swp", ...) that a file's path
// below the packed folder matches, or null.
const char* LeftoverPattern(const std::string& relative);

struct DiffRequest {
    std::string archive;
    std::string second; // a folder laid out as extraction lays it out, or another archive
    bool json = false;
};
// Exit status as diff(1): 0 equal, 1 different, 2 trouble.
int RunDiff(const DiffRequest& request, NameCodec& codec, FileSystem& fileSystem);

// A whole command line (argv[0] is the program's name): parsed, the command given run, its exit
// status returned. `hosted`: run inside another program (libqba), which keeps its locale.
int RunCommandLine(int argc, char** argv, bool hosted = false);

// Helpers the commands share.

// One line on stderr: "qba: 'PATH': reason".
void ReportError(const std::string& path, const std::string& reason);
// One line on stderr: "qba: warning: text".
void ReportWarning(const std::string& text);
// A path as messages quote it: 'PATH', made printable.
std::string Quoted(const std::string& path);

// A word of a command shown to be typed again (Printable), quoted where the shell would take it
// apart: in single quotes on POSIX systems, in double quotes for Windows' command prompt.
std::string ShellWord(const std::string& word);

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

// The name that selection patterns are matched against: converted, or the stored bytes.
std::string SelectionName(const std::string& stored, NameCodec& codec);

// The one wording for an archive that cannot be opened, followed by the system's reason.
constexpr const char* kCannotOpen = "cannot open the file";

// The archive named "-" is standard input; this gives the path it is opened by.
void SetStandardInputPath(const std::string& path);
std::string PathToOpen(const std::string& archive);

// Opens the archive and reads its header and tables; what is wrong with it, or nothing.
std::optional<std::string> ReadArchiveTables(ArchiveReader& reader, const std::string& archive,
                                             FileSystem& fileSystem);

// Bytes in lower-case hex.
std::string Hex(const std::string& bytes);

// The text when it is valid UTF-8 (JSON takes nothing else), else nothing.
std::optional<std::string> ValidUtf8(std::optional<std::string> text);

// A text as a JSON member: the string when it converts to UTF-8, else null with its bytes in
// hex beside it ("keyHex"), so that a script still has it exactly.
std::string JsonText(const char* key, const std::string& bytes, const std::optional<std::string>& utf8);

// A size as people read it: "31 bytes", "1.5 MiB", "4.0 GiB".
std::string Size(std::uint64_t bytes);

// A count with thousands separated: "1,204".
std::string Count(std::uint64_t number);

// Names an archive whose entries take far more bytes than it holds (they share data or lie past
// its end): "BYTES to VERB from SIZE". Silent while the bytes are not far above the archive's.
void ReportAmplification(const std::string& archive, std::uint64_t bytes, std::uint64_t archiveSize,
                         const char* verb);

// A name given as an archive that is no file but names an entry of an archive given before it
// ("qba extract game.qba TEXT/MENU.TXT"): said with the --include that selects it, for each one;
// true when there was any. Asked before anything is done.
bool ReportEntriesNamedAsArchives(const std::vector<std::string>& archives, const char* command,
                                  NameCodec& codec, FileSystem& fileSystem);

// "qba: no entry matches 'PATTERN'" for each include pattern that matched nothing; true when
// there was any.
bool ReportUnmatched(const NameFilter& filter);

} // namespace qba::cli
