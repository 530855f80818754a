// qba's command line: the options of every command and the run of the one given, for the qba
// program and for libqba (which runs it in its host's process).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "cli/Commands.h"
#include "cli/MountCommand.h"
#include "cli/PathDisplay.h"
#include "cli/Interrupt.h"
#include "cli/Output.h"
#include "cli/StandardInput.h"
#include "cli/StandardStreams.h"
#include "cli/Terminal.h"
#include "cli/WriteReport.h"
#include "res/Version.h"

namespace {

using namespace qba;
using namespace qba::cli;

// The top level's usage line names the commands; the hidden catch-all for unknown words would
// otherwise show as "[...]".
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override
    {
        if (app->get_parent() != nullptr)
            return CLI::Formatter::make_usage(app, std::move(name));
        return OffersCodePage() ? "Usage: qba [--codepage N] COMMAND [OPTIONS] ARCHIVE...\n"
                                : "Usage: qba COMMAND [OPTIONS] ARCHIVE...\n";
    }
};

// The hint that ends every usage error.
std::string HelpHint(int argc, char** argv, const CLI::App& app, const std::string& error = {})
{
    // --codepage comes before the command and is described at the top.
    if (error.find("--codepage") != std::string::npos)
        return "see 'qba --help'";
    for (int i = 1; i < argc; ++i)
        for (const auto* command : app.get_subcommands({}))
            if (command->get_name() == argv[i] && command->get_name() != "help")
                return "see 'qba " + command->get_name() + " --help'";
    return "see 'qba --help'";
}

int UsageError(const std::string& text, const std::string& hint)
{
    WriteErr("qba: " + text + " (" + hint + ")\n");
    return kExitUsage;
}

// --include and --exclude, with the same words on every command that takes them.
void AddSelection(CLI::App& command, NameFilter& filter, const char* verb, const char* what = "entries",
                  const char* one = "entry")
{
    command
        .add_option(
            "--include", filter.include,
            std::string(verb) + " only " + what +
                " that match; wildcards * and ?, \"\\\" and \"/\" alike, "
                "letters in any case; a folder selects all below it, a pattern without a separator also "
                "matches file names. A pattern that matches no " +
                one + " is an error (exit 1)")
        ->allow_extra_args(false);
    command
        .add_option("--exclude", filter.exclude, std::string("Skip ") + what + " that match (as --include)")
        ->allow_extra_args(false);
}

// What pack and update share: --force, --dry-run, -v, -q and --separator.
void AddWriteChoices(CLI::App& command, WriteChoices& choices, std::string& separator)
{
    command.add_flag("--force", choices.force,
                     "Write even when more than half of the original's entries would be dropped, or when the "
                     "archive needs more room than is free");
    command.add_flag("--dry-run", choices.dryRun, "Say what would be written, and write nothing");
    auto* verbose =
        command.add_flag("-v,--verbose", choices.verbose, "Name each changed, added and dropped entry");
    command.add_flag("-q,--quiet", choices.quiet, "Print nothing but errors: no summary line, no warnings")
        ->excludes(verbose);
    command.add_flag("--json", choices.json,
                     "The outcome, the summary and the entries changed, added and dropped as one JSON document "
                     "(its shape: json.md, in /usr/share/doc/qba on Linux)");
    command.add_option("--separator", separator, "Folder separator of new stored names: \\ or /")
        ->check(CLI::IsMember({"\\", "/"}))
        ->capture_default_str();
    command
        .add_option("--align", choices.align,
                    "Start moved and new data on multiples of N bytes (a power of two; default: the "
                    "original's alignment, the largest power of two up to 64 KiB that its entries' "
                    "offsets share)")
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                std::uint64_t value = 0;
                const bool number = !text.empty() && text.size() < 11 &&
                                    std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
                if (number)
                    value = std::stoull(text);
                if (!number || value == 0 || value > (1u << 30) || (value & (value - 1)) != 0)
                    return "takes a power of two from 1 to 1073741824, not '" + text + "'";
                return {};
            },
            "POWER OF TWO"));
    command.add_flag("--compact", choices.compact,
                     "Write the data back to back after the tables instead of keeping the original's layout "
                     "(entries' offsets, gaps and alignment)");
}

constexpr const char* kWriteExitStatus =
    "Exit status: 0 written, 1 nothing written (a file cannot be stored, an error), 2 usage error, "
    "130 interrupted.";

constexpr const char* kExitStatus =
    "Exit status: 0 success, 1 a failure or a finding, 2 usage error, 130 interrupted.";

// What a command's run is given once the arguments are parsed.
struct Session {
    int argc;
    char** argv;
    const CLI::App& app;
    NameCodec& codec;
    qba::FileSystem& fileSystem;

    int Usage(const std::string& text) const { return UsageError(text, HelpHint(argc, argv, app)); }
};

// One command: its options on the parser, then its run when it is the one given.
class Command {
public:
    virtual ~Command() = default;
    virtual void Define(CLI::App& app) = 0;
    // Wildcards in the archives named, expanded where the shell does not (Windows).
    virtual void ExpandWildcards() {}
    // The archives that the command reads, of which "-" is standard input.
    virtual std::vector<std::string> ArchivesRead() const = 0;
    // The option that compares files with each archive's own time, when it is given; such a time
    // standard input has only as a regular file.
    virtual const char* ComparesArchiveTimes() const { return nullptr; }
    virtual int Run(const Session& session) = 0;

    bool Given() const { return command_ != nullptr && command_->parsed(); }
    const CLI::App* Parser() const { return command_; }

protected:
    CLI::App* command_ = nullptr;
};

// A command that reads the archives of its request's list, with Windows' wildcards expanded.
template <class Request>
class ArchivesCommand : public Command {
public:
    void ExpandWildcards() override { ExpandArchiveWildcards(request_.archives); }
    std::vector<std::string> ArchivesRead() const override { return request_.archives; }

protected:
    Request request_;
};

// "-o DIR" of extract and test, of which an empty name is a usage error.
class OutputFolderOption {
public:
    CLI::Option* Add(CLI::App& command, const char* description)
    {
        option_ = command.add_option("-o,-C,--output", given_, description);
        return option_;
    }
    // False when the folder given is empty.
    bool Take(std::optional<std::string>& into) const
    {
        if (option_->count() == 0)
            return true;
        if (given_.empty())
            return false;
        into = given_;
        return true;
    }

private:
    std::string given_;
    CLI::Option* option_ = nullptr;
};

class ListCommand : public ArchivesCommand<ListRequest> {
public:
    void Define(CLI::App& app) override
    {
        command_ = app.add_subcommand("list", "One line per entry in table order: size, offset, stored name");
        command_->add_flag("--json", request_.json,
                           "Machine-readable listing (its shape: json.md, in /usr/share/doc/qba on Linux)");
        auto* longOption =
            command_->add_flag("-l,--long", request_.longForm,
                               "A header, the entry numbers, sizes in human units and a totals line");
        command_->add_flag("--bytes", request_.bytes, "With --long: sizes as exact byte counts")
            ->needs(longOption);
        command_->add_flag(
            "--sha256", request_.sha256,
            "Each entry's SHA-256 (hex), as a column before the name and as \"sha256\" in JSON");
        AddSelection(*command_, request_.filter, "List");
        command_->add_option("ARCHIVE", request_.archives, "QBA archives (- for standard input)")->required();
        command_->footer(kExitStatus);
    }
    int Run(const Session& session) override
    {
        request_.filter.utf8 = session.codec.Converts();
        return RunList(request_, session.codec, session.fileSystem);
    }
};

class ExtractCommand : public ArchivesCommand<ExtractRequest> {
public:
    void Define(CLI::App& app) override
    {
        command_ = app.add_subcommand(
            "extract",
            "Extract every entry to DIR/__<archive file name>/<stored path>; quiet unless something fails");
        auto* outputOption = output_.Add(*command_, "Destination folder (default: the current folder)");
        auto* stdoutOption = command_->add_flag("-O,--to-stdout", request_.toStdout,
                                                "Write the selected entries' bytes to standard output in "
                                                "table order, and nothing else (not to a terminal)");
        auto* keepOldOption =
            command_->add_flag("-k,--keep-old-files", keepOld_,
                               "Keep every existing file: such entries are skipped and said so, not failed");
        command_
            ->add_flag("--keep-newer-files", keepNewer_,
                       "Keep existing files that are newer than the archive")
            ->excludes(keepOldOption);
        outputOption->excludes(stdoutOption);
        auto* verboseOption =
            command_->add_flag("-v,--verbose", request_.verbose, "Name each file as it is written");
        command_->add_flag("-q,--quiet", request_.quiet, "Print nothing but errors; no progress line")
            ->excludes(verboseOption);
        AddSelection(*command_, request_.filter, "Extract");
        command_
            ->add_option("-j,--jobs", request_.jobs,
                         "Write up to N files at once (default: one per processor, at most 8); the result "
                         "is the same whatever N")
            ->type_name("N")
            ->check(CLI::Range(1u, kMaxJobs));
        command_
            ->add_option("--io", request_.io,
                         "How the writers create files (a tuning option; the result is the same): threads, "
                         "or uring: many small files at a time through io_uring where Linux allows it, "
                         "else threads")
            ->check(CLI::IsMember({"threads", "uring"}))
            ->option_text("threads|uring");
        command_->add_flag("--force", request_.force,
                           "Extract even when the entries need more room than the destination has free");
        command_->add_option("ARCHIVE", request_.archives, "QBA archives (- for standard input)")->required();
        command_->footer(kExitStatus);
    }
    int Run(const Session& session) override
    {
        if (!output_.Take(request_.outputDir))
            return session.Usage("--output: the folder is empty");
        if (keepOld_)
            request_.existing = ExistingFiles::KeepOld;
        if (keepNewer_)
            request_.existing = ExistingFiles::KeepNewer;
        request_.filter.utf8 = session.codec.Converts();
        return RunExtract(request_, session.codec, session.fileSystem);
    }

    const char* ComparesArchiveTimes() const override { return keepNewer_ ? "--keep-newer-files" : nullptr; }

private:
    OutputFolderOption output_;
    bool keepOld_ = false;
    bool keepNewer_ = false;
};

class TestCommand : public ArchivesCommand<TestRequest> {
public:
    void Define(CLI::App& app) override
    {
        command_ = app.add_subcommand(
            "test",
            "Check archives without writing: tables, data, and whether each name can be extracted; one line "
            "per finding, exit 1 if any");
        output_.Add(*command_, "The destination that extract would use (default: the current folder)");
        command_->add_flag("--strict", request_.strict,
                           "Names that Windows cannot write are findings here too, not warnings");
        command_->add_flag("-q,--quiet", request_.quiet, "Print findings only: no OK lines, no warnings");
        command_->add_flag("--json", request_.json,
                           "The findings as one JSON document (its shape: json.md, in /usr/share/doc/qba on Linux)");
        AddSelection(*command_, request_.filter, "Check");
        command_->add_option("ARCHIVE", request_.archives, "QBA archives (- for standard input)")->required();
        command_->footer(kExitStatus);
    }
    int Run(const Session& session) override
    {
        if (!output_.Take(request_.outputDir))
            return session.Usage("--output: the folder is empty");
        request_.filter.utf8 = session.codec.Converts();
        return RunTest(request_, session.codec, session.fileSystem);
    }

private:
    OutputFolderOption output_;
};

class PackCommand : public Command {
public:
    void Define(CLI::App& app) override
    {
        command_ = app.add_subcommand(
            "pack", "Write an archive of every file below DIR, stored under its path below DIR, or repack an "
                    "extracted archive in its original layout");
        command_->add_option("DIR", request_.folder, "The folder whose files are stored")->required();
        command_
            ->add_option("-o,--output", request_.output,
                         "The archive to write (replaced only once complete; a file, not -)")
            ->required();
        auto* likeOption = command_->add_option(
            "--like", request_.like,
            "Repack: keep the names, order and unknown words of this archive's entries whose files are below "
            "DIR (as extract writes them), and append the files it lacks (- for standard input)");
        command_
            ->add_flag("--keep-missing", request_.keepMissing,
                       "With --like: copy the original's entries that have no file below DIR, instead of "
                       "dropping them")
            ->needs(likeOption);
        AddWriteChoices(*command_, request_.choices, separator_);
        AddSelection(*command_, request_.filter, "Take", "files below DIR", "file");
        command_->footer(
            std::string("A repack that would drop more than half of the original's entries is refused "
                        "(the folder is most likely not the one extract made): --force packs it.\n\n") +
            kWriteExitStatus);
    }
    // pack --like - repacks like an archive read from standard input.
    std::vector<std::string> ArchivesRead() const override
    {
        if (request_.like)
            return {*request_.like};
        return {};
    }
    int Run(const Session& session) override
    {
        if (request_.folder.empty() || request_.output.empty())
            return session.Usage("pack: DIR and --output must not be empty");
        // The archive is replaced only once complete, which standard output cannot do.
        if (request_.output == "-")
            return session.Usage(
                "pack: --output - : the archive is written to a file, not to standard output "
                "(./- names a file of that name)");
        request_.choices.separator = separator_.front();
        request_.filter.utf8 = session.codec.Converts();
        return RunReported(request_.choices.json, request_.choices.dryRun, "qba-pack", request_.output, session.codec,
                           [&] { return RunPack(request_, session.codec, session.fileSystem); });
    }

private:
    PackRequest request_;
    std::string separator_ = "\\";
};

#ifndef _WIN32
class MountCommand : public Command {
public:
    void Define(CLI::App& app) override
    {
        command_ = app.add_subcommand(
            "mount", "Show an archive as a folder (FUSE) holding what extract would write, read-only or with "
                     "--write; returns once it is mounted. Unmount with 'qba unmount MOUNTPOINT' (or "
                     "'fusermount3 -u MOUNTPOINT', umount as root): a writable mount's changes then become one "
                     "update of the archive");
        command_->add_option("ARCHIVE", request_.archive, "The QBA archive (a file)")->required();
        command_->add_option("MOUNTPOINT", request_.mountPoint, "An empty folder to mount it on");
        command_->add_flag("-w,--write", request_.write,
                           "Writable: every change is kept in the overlay folder, and the unmount applies "
                           "them as one update");
        command_->add_option("--overlay", request_.overlay,
                             "The overlay folder (default: .ARCHIVE-overlay beside the archive)")
            ->type_name("DIR");
        command_->add_flag("--commit", request_.commit, "Apply a left overlay to the archive (no mount)");
        command_->add_flag("--discard", request_.discard,
                           "Remove a left overlay after saying what it held (no mount)");
        command_->add_flag("--force", request_.force,
                           "The commit drops more than half of the entries or exceeds the free space all the same");
        command_->add_flag("--keep-leftovers", request_.keepLeftovers,
                           "Commit the leftovers of editors and systems (*~, .*.swp, ...) too");
        command_->add_flag("-f,--foreground", request_.foreground,
                           "Stay in the foreground; Ctrl+C, SIGTERM or SIGHUP unmounts");
        command_->add_flag("--nonempty", request_.nonempty, "Mount over a folder that is not empty");
        command_
            ->add_option("-o", request_.options,
                         "FUSE mount options, comma-separated (allow_other, ...); the mount stays read-only")
            ->type_name("OPTIONS")
            ->allow_extra_args(false);
        AddSelection(*command_, request_.filter, "Show");
        command_->footer("Exit status: 0 mounted (with -f: unmounted, and a writable mount's changes "
                         "committed), 1 not mounted or not committed (an error), 2 usage error.");
    }
    std::vector<std::string> ArchivesRead() const override { return {}; }
    int Run(const Session& session) override
    {
        if (request_.archive == "-")
            return session.Usage("mount: the archive is read from a file, not from standard input");
        if (request_.commit && request_.discard)
            return session.Usage("mount: --commit and --discard exclude each other");
        if ((request_.commit || request_.discard) && !request_.mountPoint.empty())
            return session.Usage("mount: --commit and --discard take the ARCHIVE only");
        if (!request_.commit && !request_.discard && !request_.write &&
            (!request_.overlay.empty() || request_.force || request_.keepLeftovers))
            return session.Usage("mount: --overlay, --force and --keep-leftovers go with --write, --commit or "
                                 "--discard");
        if (request_.archive.empty() || (request_.mountPoint.empty() && !request_.commit && !request_.discard))
            return session.Usage("mount: ARCHIVE and MOUNTPOINT must not be empty");
        request_.filter.utf8 = session.codec.Converts();
        return RunMount(request_, session.codec, session.fileSystem);
    }

private:
    MountRequest request_;
};

class UnmountCommand : public Command {
public:
    void Define(CLI::App& app) override
    {
        command_ = app.add_subcommand("unmount", "Unmount a qba mount; for a writable one, wait for its "
                                                 "commit and say what it did");
        command_->add_option("MOUNTPOINT", mountPoint_, "The folder it is mounted on")->required();
        command_->footer("Exit status: 0 unmounted (and committed), 1 not unmounted or not committed "
                         "(the overlay is kept), 2 usage error.");
    }
    std::vector<std::string> ArchivesRead() const override { return {}; }
    int Run(const Session& session) override
    {
        if (mountPoint_.empty())
            return session.Usage("unmount: MOUNTPOINT must not be empty");
        return RunUnmount(mountPoint_);
    }

private:
    std::string mountPoint_;
};
#endif

class UpdateCommand : public Command {
public:
    void Define(CLI::App& app) override
    {
        command_ = app.add_subcommand(
            "update", "Replace or add the entries of the named files below DIR and remove entries, keeping "
                      "everything else of the archive as it is");
        command_
            ->add_option("ARCHIVE", request_.archive, "The archive to update (- for standard input, with -o)")
            ->required();
        command_->add_option(
            "FILE", request_.files,
            "Files and folders below DIR, as tar -C takes them; each is stored under its path "
            "below DIR, as pack stores it");
        command_->add_option("-C,--directory", request_.folder,
                             "The folder that FILE is below (default: the current folder)");
        command_
            ->add_option("--remove", request_.remove,
                         "Remove the entries that match (wildcards as extract selects entries); repeatable")
            ->allow_extra_args(false);
        output_ = command_->add_option(
            "-o,--output", output_name_,
            "Write the updated archive here instead of replacing ARCHIVE (a file, not -)");
        auto* inPlace = command_->add_flag(
            "--in-place", inPlace_,
            "Write only what changed into ARCHIVE itself, after saving the bytes it overwrites in a journal "
            "beside it (.NAME-journal) that undoes an interrupted update (the default for archives over 64 MiB)");
        command_->add_flag("--copy", copy_, "Write a new archive and rename it over ARCHIVE (the default up to 64 MiB)")
            ->excludes(inPlace);
        command_->add_flag("--recover", request_.recover,
                           "Only undo an interrupted update in place of ARCHIVE, as any command that opens "
                           "it does when it may write it");
        AddWriteChoices(*command_, request_.choices, separator_);
#ifndef _WIN32
        command_->add_option("--overlay", overlay_,
                             "Apply the changes that a writable mount left in this overlay folder (as the mount "
                             "does at its commit)")
            ->type_name("DIR");
#endif
        command_->footer(kWriteExitStatus);
    }
    std::vector<std::string> ArchivesRead() const override { return {request_.archive}; }
    int Run(const Session& session) override
    {
#ifndef _WIN32
        if (!overlay_.empty()) {
            if (!request_.files.empty() || !request_.remove.empty() || output_->count() > 0)
                return session.Usage("update: --overlay takes the ARCHIVE only");
            MountRequest commit;
            commit.archive = request_.archive;
            commit.overlay = overlay_;
            commit.commit = true;
            commit.force = request_.choices.force;
            return RunMount(commit, session.codec, session.fileSystem);
        }
#endif
        if (request_.recover) {
            if (!request_.files.empty() || !request_.remove.empty() || output_->count() > 0 || inPlace_ || copy_)
                return session.Usage("update: --recover takes the ARCHIVE alone");
            return RunUpdate(request_, session.codec, session.fileSystem);
        }
        if (inPlace_ && output_->count() > 0)
            return session.Usage("update: --in-place writes ARCHIVE itself, not -o OUT");
        request_.way = inPlace_ ? UpdateWay::InPlace : copy_ ? UpdateWay::Copy : UpdateWay::Default;
        if (request_.archive.empty() || request_.folder.empty())
            return session.Usage("update: ARCHIVE and -C must not be empty");
        if (request_.files.empty() && request_.remove.empty())
            return session.Usage("update: name a FILE to store or an entry to --remove");
        if (output_->count() > 0) {
            if (output_name_.empty() || output_name_ == "-")
                return session.Usage("update: --output names a file (not empty, not -)");
            request_.output = output_name_;
        } else if (request_.archive == "-") {
            return session.Usage("update: an archive from standard input is written with -o OUT");
        }
        request_.choices.separator = separator_.front();
        return RunReported(request_.choices.json, request_.choices.dryRun, "qba-update",
                           request_.output.value_or(request_.archive), session.codec,
                           [&] { return RunUpdate(request_, session.codec, session.fileSystem); });
    }

private:
    UpdateRequest request_;
    std::string overlay_;
    bool inPlace_ = false;
    bool copy_ = false;
    std::string separator_ = "\\";
    std::string output_name_;
    CLI::Option* output_ = nullptr;
};

class DiffCommand : public Command {
public:
    void Define(CLI::App& app) override
    {
        command_ = app.add_subcommand(
            "diff", "Compare an archive with a folder laid out as extract lays it out (the folder that holds "
                    "the entries), or two archives by stored name: M changed, A added, D gone, W other "
                    "unknown words");
        command_->add_option("ARCHIVE", request_.archive, "The archive (- for standard input)")->required();
        command_->add_option("DIR_OR_ARCHIVE", request_.second, "The folder, or the other archive");
#ifndef _WIN32
        command_->add_option("--overlay", overlay_,
                             "Show what a writable mount's overlay folder holds against ARCHIVE instead: R "
                             "renamed, D removed, M changed, A added")
            ->type_name("DIR");
#endif
        command_->add_flag("--json", request_.json,
                           "The differences as JSON (its shape: json.md, in /usr/share/doc/qba on Linux)");
        command_->footer("Exit status: 0 equal, 1 different, 2 trouble (usage, an archive or a file that "
                         "cannot be read).");
    }
    std::vector<std::string> ArchivesRead() const override
    {
        std::vector<std::string> read = {request_.archive};
        if (request_.second == "-")
            read.push_back(request_.second);
        return read;
    }
    int Run(const Session& session) override
    {
#ifndef _WIN32
        if (!overlay_.empty()) {
            if (!request_.second.empty() || request_.json)
                return session.Usage("diff: --overlay takes the ARCHIVE only");
            return RunOverlayDiff(request_.archive, overlay_, session.codec, session.fileSystem);
        }
#endif
        if (request_.archive.empty() || request_.second.empty())
            return session.Usage("diff: ARCHIVE and DIR_OR_ARCHIVE must not be empty");
        return RunDiff(request_, session.codec, session.fileSystem);
    }

private:
    DiffRequest request_;
    std::string overlay_;
};

// "qba help [COMMAND]": through the formatter, since App::help() would describe the "help"
// command itself.
int RunHelp(const CLI::App& app, const CLI::App& help, const std::string& topic)
{
    if (topic.empty()) {
        WriteOut(app.get_formatter()->make_help(&app, "qba", CLI::AppFormatMode::Normal));
        return kExitOk;
    }
    const CLI::App* command = nullptr;
    for (const auto* candidate : app.get_subcommands({}))
        if (candidate->get_name() == topic && candidate != &help)
            command = candidate;
    if (!command)
        return UsageError("help: unknown command '" + topic + "'", "see 'qba --help'");
    WriteOut(command->get_formatter()->make_help(command, "qba " + topic, CLI::AppFormatMode::Normal));
    return kExitOk;
}

// Standard input, when an archive read is "-": copied once to a file that every later open reads.
// Nothing, or the exit status of a failure.
std::optional<int> PrepareStandardInput(const Command& command, StandardInputArchive& copy,
                                        const Session& session)
{
    const auto archives = command.ArchivesRead();
    const auto dashes = std::count(archives.begin(), archives.end(), "-");
    if (dashes == 0)
        return std::nullopt;
    if (dashes > 1)
        return session.Usage("standard input (-) can be named once");
    // A pipe's copy would take the time it was made: every file would look older than the archive.
    if (const char* option = command.ComparesArchiveTimes(); option && !StandardInputArchive::IsRegularFile())
        return session.Usage(std::string(option) +
                             " with - needs standard input to be a file (<), whose time is the archive's; "
                             "a pipe has none");
    // As compressors do: an archive is not typed in.
    if (StdinIsTerminal()) {
        ReportError("-", "standard input is a terminal, not an archive: redirect or pipe one into it");
        return kExitFailed;
    }
    SetStdinBinary();
    // Ctrl+C ends the copy at its next piece, and the copy is removed.
    InstallInterruptHandler();
    std::string path;
    std::string problem;
    if (!copy.Prepare(session.fileSystem, path, problem)) {
        ReportError("-", problem);
        return Interrupted() ? kExitInterrupted : kExitFailed;
    }
    SetStandardInputPath(path);
    return std::nullopt;
}

std::string CommandNames(const std::vector<std::unique_ptr<Command>>& commands, const char* last)
{
    std::string names;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i > 0)
            names += i + 1 == commands.size() ? last : ", ";
        names += commands[i]->Parser()->get_name();
    }
    return names;
}

// Moves the options that every command that has them spells alike (-q, -v, --json and their
// long forms) from before the command word to just behind it.
void MoveGlobalOptionsBehindCommand(std::vector<char*>& words, const CLI::App& app)
{
    static const std::vector<std::string> movable = {"-q", "--quiet", "-v", "--verbose", "--json"};
    std::vector<char*> moved;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string word = words[i];
        if (word == "--codepage") {
            ++i; // its value
            continue;
        }
        if (std::find(movable.begin(), movable.end(), word) != movable.end()) {
            moved.push_back(words[i]);
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i--));
            continue;
        }
        if (word.rfind("-", 0) == 0)
            continue;
        const auto commands = app.get_subcommands({});
        const bool isCommand = word == "help" || std::any_of(commands.begin(), commands.end(), [&](const CLI::App* command) {
                                   return command->get_name() == word;
                               });
        if (isCommand)
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, moved.begin(), moved.end());
        else
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), moved.begin(), moved.end());
        return;
    }
    words.insert(words.end(), moved.begin(), moved.end());
}

} // namespace

int qba::cli::RunCommandLine(int argc, char** argv, bool hosted)
{
    if (!hosted)
        InitConsole();

    CLI::App app{
        "List, test, extract, pack, update and compare QBA archives (the store-only archives of Torvane).",
        "qba"};
    app.formatter(std::make_shared<UsageFormatter>());
    app.set_version_flag("-V,--version", "qba " QBA_VERSION);
    app.require_subcommand(0, 1);
    app.fallthrough();
    // "/x" is a path here, not a Windows-style option (CLI11 takes it so on Windows by default).
    app.allow_windows_style_options(false);
    // A word that names no command lands here, so that the error can say so.
    std::vector<std::string> unknownCommand;
    app.add_option("COMMAND", unknownCommand)->group("");
    int codePage = DefaultCodePage();
    if (OffersCodePage()) {
        app.add_option("--codepage", codePage,
                       "Windows code page of the stored names, converted to this system's encoding")
            ->capture_default_str();
    }

    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(std::make_unique<ListCommand>());
    commands.push_back(std::make_unique<ExtractCommand>());
    commands.push_back(std::make_unique<TestCommand>());
    commands.push_back(std::make_unique<PackCommand>());
#ifndef _WIN32
    commands.push_back(std::make_unique<MountCommand>());
    commands.push_back(std::make_unique<UnmountCommand>());
#endif
    commands.push_back(std::make_unique<UpdateCommand>());
    commands.push_back(std::make_unique<DiffCommand>());
    for (auto& command : commands)
        command->Define(app);

    std::string helpTopic;
    auto* help = app.add_subcommand("help", "Describe qba, or one command");
    help->add_option("COMMAND", helpTopic, CommandNames(commands, " or "));

    app.footer(
        "An archive named - is read from standard input.\n\n"
        "Exit status: 0 success, 1 a failure or a finding (an archive or an entry that could not be read "
        "or written, a pattern that matched nothing), 2 usage error, 130 interrupted (128 + the signal for "
        "SIGTERM and SIGHUP).\n\n"
        "Examples:\n"
        "  qba list -l game.qba                   what the archive holds, with sizes and totals\n"
        "  qba extract game.qba                   everything into ./__game.qba/\n"
        "  qba extract -O game.qba --include TEXT/MENU.TXT | less\n"
        "                                         one entry to standard output\n"
        "  qba update game.qba -C mods TEXT/MENU.TXT\n"
        "                                         mods/TEXT/MENU.TXT replaces that entry\n"
        "  qba diff game.qba work/__game.qba      what the extracted tree changed\n"
#ifdef _WIN32
        "\nqba mount, which shows an archive as a folder, is Linux only.\n"
#else
        "  qba mount game.qba ~/game              the archive as a read-only folder\n"
#endif
        "\n'qba help COMMAND' or 'qba COMMAND --help' describes one command.");

    // -q, -v and --json may come before the command word too: they are the command's own options,
    // so they move behind it (a command without one then says so, as it would behind it).
    std::vector<char*> words(argv, argv + argc);
    MoveGlobalOptionsBehindCommand(words, app);
    words.push_back(nullptr);
    try {
        app.parse(static_cast<int>(words.size()) - 1, words.data());
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            app.exit(error);
            return kExitOk;
        }
        return UsageError(error.what(), HelpHint(argc, argv, app, error.what()));
    }

    if (*help)
        return RunHelp(app, *help, helpTopic);

    const auto given =
        std::find_if(commands.begin(), commands.end(), [](const auto& command) { return command->Given(); });
    if (given == commands.end()) {
        if (unknownCommand.empty())
            return UsageError("a command is required: " + CommandNames(commands, " or "), "see 'qba --help'");
#ifdef _WIN32
        if (unknownCommand.front() == "mount")
            return UsageError("mount: qba.exe has no mount, which is Linux only", "see 'qba --help'");
#endif
        return UsageError("unknown command '" + unknownCommand.front() + "': the commands are " +
                              CommandNames(commands, " and "),
                          "see 'qba --help'");
    }
    Command& command = **given;
    // CLI11 takes a word such as "-0" for a negative number and so for an argument; it is an
    // option that does not exist (a typo for -O, say), refused before anything is read. A name
    // that begins with "-" is given after "--" or as "./-0".
    const auto separatorAt = std::find_if(argv, argv + argc, [](const char* word) { return std::strcmp(word, "--") == 0; });
    for (const CLI::Option* option : command.Parser()->get_options()) {
        if (!option->get_positional())
            continue;
        for (const std::string& word : option->results())
            if (word.size() > 1 && word[0] == '-' &&
                std::find_if(argv, separatorAt, [&](const char* given) { return word == given; }) != separatorAt)
                return UsageError("unknown option '" + word + "'", HelpHint(argc, argv, app));
    }

    std::string problem;
    auto codec = MakeNameCodec(codePage, problem);
    if (!codec)
        return UsageError("--codepage: " + problem, "see 'qba --help'");
    if (const std::string note = DefaultCodePageNote(); !note.empty() && !app.get_option("--codepage")->count()) {
        const CLI::Option* verbose = command.Parser()->get_option_no_throw("--verbose");
        if (verbose && verbose->count())
            std::fprintf(stderr, "qba: %s\n", note.c_str());
    }
    auto fileSystem = MakeCommandLineFileSystem();
    const Session session{argc, argv, app, *codec, *fileSystem};

    command.ExpandWildcards();
    StandardInputArchive standardInput;
    if (const auto status = PrepareStandardInput(command, standardInput, session))
        return *status;
    const int status = command.Run(session);
    return status == kExitOk && SomeArchivePatternMatchedNothing() ? kExitFailed : status;
}
