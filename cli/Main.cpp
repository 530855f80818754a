// qba: lists, tests and extracts QBA archives on the same core as the window.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "cli/Commands.h"
#include "cli/PathDisplay.h"
#include "cli/Interrupt.h"
#include "cli/Output.h"
#include "cli/StandardInput.h"
#include "cli/StandardStreams.h"
#include "cli/Terminal.h"
#include "res/Version.h"

namespace {

// The top level's usage line names the commands; the hidden catch-all for unknown words would
// otherwise show as "[...]".
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override
    {
        if (app->get_parent() != nullptr)
            return CLI::Formatter::make_usage(app, std::move(name));
        return qba::cli::OffersCodePage() ? "Usage: qba [--codepage N] COMMAND [OPTIONS] ARCHIVE...\n"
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
    qba::cli::WriteErr("qba: " + text + " (" + hint + ")\n");
    return qba::cli::kExitUsage;
}

// --include and --exclude, with the same words on every command that takes them.
void AddSelection(CLI::App& command, qba::cli::NameFilter& filter, const char* verb)
{
    command
        .add_option(
            "--include", filter.include,
            std::string(verb) +
                " only entries that match; wildcards * and ?, \"\\\" and \"/\" alike, "
                "letters in any case; a folder selects all below it, a pattern without a separator also "
                "matches file names. A pattern that matches no entry is an error (exit 1)")
        ->allow_extra_args(false);
    command.add_option("--exclude", filter.exclude, "Skip entries that match (as --include)")
        ->allow_extra_args(false);
}

int Run(int argc, char** argv)
{
    using namespace qba::cli;
    InitConsole();

    CLI::App app{"List, test, extract and pack QBA archives (the store-only archives of Torvane).", "qba"};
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

    ListRequest listing;
    auto* list = app.add_subcommand("list", "One line per entry in table order: size, offset, stored name");
    list->add_flag("--json", listing.json, "Machine-readable listing (its shape: docs/json.md)");
    auto* longOption = list->add_flag("-l,--long", listing.longForm,
                                      "A header, the entry numbers, sizes in human units and a totals line");
    list->add_flag("--bytes", listing.bytes, "With --long: sizes as exact byte counts")->needs(longOption);
    AddSelection(*list, listing.filter, "List");
    list->add_option("ARCHIVE", listing.archives, "QBA archives (- for standard input)")->required();

    ExtractRequest extract;
    std::string outputDir;
    bool keepOld = false;
    bool keepNewer = false;
    auto* extractCommand = app.add_subcommand(
        "extract",
        "Extract every entry to DIR/__<archive file name>/<stored path>; quiet unless something fails");
    auto* outputOption = extractCommand->add_option("-o,-C,--output", outputDir,
                                                    "Destination folder (default: the current folder)");
    auto* stdoutOption = extractCommand->add_flag("-O,--to-stdout", extract.toStdout,
                                                  "Write the selected entries' bytes to standard output in "
                                                  "table order, and nothing else (not to a terminal)");
    auto* keepOldOption = extractCommand->add_flag(
        "-k,--keep-old-files", keepOld,
        "Keep every existing file: such entries are skipped and said so, not failed");
    extractCommand
        ->add_flag("--keep-newer-files", keepNewer, "Keep existing files that are newer than the archive")
        ->excludes(keepOldOption);
    outputOption->excludes(stdoutOption);
    auto* verboseOption =
        extractCommand->add_flag("-v,--verbose", extract.verbose, "Name each file as it is written");
    extractCommand->add_flag("-q,--quiet", extract.quiet, "Print nothing but errors; no progress line")
        ->excludes(verboseOption);
    AddSelection(*extractCommand, extract.filter, "Extract");
    extractCommand
        ->add_option("-j,--jobs", extract.jobs,
                     "Write up to N files at once (default: one per processor, at most 8); the result "
                     "is the same whatever N")
        ->type_name("N")
        ->check(CLI::Range(1u, kMaxJobs));
    extractCommand->add_flag("--force", extract.force,
                             "Extract even when the entries need more room than the destination has free");
    extractCommand->add_option("ARCHIVE", extract.archives, "QBA archives (- for standard input)")
        ->required();

    TestRequest testing;
    std::string testOutputDir;
    auto* test = app.add_subcommand(
        "test",
        "Check archives without writing: tables, data, and whether each name can be extracted; one line "
        "per finding, exit 1 if any");
    auto* testOutputOption =
        test->add_option("-o,-C,--output", testOutputDir,
                         "The destination that extract would use (default: the current folder)");
    test->add_flag("--strict", testing.strict,
                   "Names that Windows cannot write are findings here too, not warnings");
    test->add_flag("-q,--quiet", testing.quiet, "Print findings only: no OK lines, no warnings");
    AddSelection(*test, testing.filter, "Check");
    test->add_option("ARCHIVE", testing.archives, "QBA archives (- for standard input)")->required();

    std::string helpTopic;
    auto* help = app.add_subcommand("help", "Describe qba, or one command");
    help->add_option("COMMAND", helpTopic, "list, extract, test or pack");

    PackRequest pack;
    std::string separator = "\\";
    bool packKeepMissing = false;
    auto* packCommand = app.add_subcommand(
        "pack", "Write an archive of every file below DIR, stored under its path below DIR, or repack an "
                "extracted archive in its original layout");
    packCommand->add_option("DIR", pack.folder, "The folder whose files are stored")->required();
    packCommand
        ->add_option("-o,--output", pack.output,
                     "The archive to write (replaced only once complete; a file, not -)")
        ->required();
    auto* likeOption = packCommand->add_option(
        "--like", pack.like,
        "Repack: keep the names, order and unknown words of this archive's entries whose files are below DIR "
        "(as extract writes them), and append the files it lacks (- for standard input)");
    packCommand
        ->add_flag("--keep-missing", packKeepMissing,
                   "With --like: copy the original's entries that have no file below DIR, instead of "
                   "dropping them")
        ->needs(likeOption);
    packCommand->add_option("--separator", separator, "Folder separator of the stored names: \\ or /")
        ->check(CLI::IsMember({"\\", "/"}))
        ->capture_default_str();
    packCommand->footer("Exit status: 0 written, 1 nothing written (a file cannot be stored, an error), "
                        "2 usage error, 130 interrupted.");

    app.footer(
        "An archive named - is read from standard input.\n\n"
        "Exit status: 0 success, 1 a failure or a finding (an archive or an entry that could not be read "
        "or written, a pattern that matched nothing), 2 usage error, 130 interrupted (128 + the signal for "
        "SIGTERM and SIGHUP).\n\n"
        "Examples:\n"
        "  qba list -l game.qba                   what the archive holds, with sizes and totals\n"
        "  qba extract game.qba                   everything into ./__game.qba/\n"
        "  qba extract -O game.qba --include TEXT/MENU.TXT | less\n"
        "                                         one entry to standard output\n\n"
        "'qba help COMMAND' or 'qba COMMAND --help' describes one command.");

    const char* exitStatus =
        "Exit status: 0 success, 1 a failure or a finding, 2 usage error, 130 interrupted.";
    list->footer(exitStatus);
    test->footer(exitStatus);
    extractCommand->footer(exitStatus);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            app.exit(error);
            return kExitOk;
        }
        return UsageError(error.what(), HelpHint(argc, argv, app, error.what()));
    }

    if (*help) {
        // Through the formatter: App::help() would describe the "help" command itself.
        if (helpTopic.empty()) {
            WriteOut(app.get_formatter()->make_help(&app, "qba", CLI::AppFormatMode::Normal));
        } else {
            const CLI::App* command = nullptr;
            for (const auto* candidate : app.get_subcommands({}))
                if (candidate->get_name() == helpTopic && candidate != help)
                    command = candidate;
            if (!command)
                return UsageError("help: unknown command '" + helpTopic + "'", "see 'qba --help'");
            WriteOut(
                command->get_formatter()->make_help(command, "qba " + helpTopic, CLI::AppFormatMode::Normal));
        }
        return kExitOk;
    }

    if (app.get_subcommands().empty()) {
        if (unknownCommand.empty())
            return UsageError("a command is required: list, extract, test or pack", "see 'qba --help'");
        return UsageError("unknown command '" + unknownCommand.front() +
                              "': the commands are list, extract, test and pack",
                          "see 'qba --help'");
    }

    std::string problem;
    auto codec = MakeNameCodec(codePage, problem);
    if (!codec)
        return UsageError("--codepage: " + problem, "see 'qba --help'");
    auto fileSystem = MakeCommandLineFileSystem();

    // An archive named "-" is standard input, which can be read once.
    std::vector<std::string>* named = *list             ? &listing.archives
                                      : *test           ? &testing.archives
                                      : *extractCommand ? &extract.archives
                                                        : nullptr;
    if (named)
        ExpandArchiveWildcards(*named);
    // pack --like - repacks like an archive read from standard input.
    std::vector<std::string> likeArchive;
    if (*packCommand && pack.like) {
        likeArchive.push_back(*pack.like);
        named = &likeArchive;
    }
    StandardInputArchive standardInput;
    if (named && std::count(named->begin(), named->end(), "-") > 0) {
        if (std::count(named->begin(), named->end(), "-") > 1)
            return UsageError("standard input (-) can be named once", HelpHint(argc, argv, app));
        // As compressors do: an archive is not typed in.
        if (StdinIsTerminal()) {
            ReportError("-", "standard input is a terminal, not an archive: redirect or pipe one into it");
            return kExitFailed;
        }
        SetStdinBinary();
        // Ctrl+C ends the copy at its next piece, and the copy is removed.
        InstallInterruptHandler();
        std::string path;
        if (!standardInput.Prepare(path, problem)) {
            ReportError("-", problem);
            return Interrupted() ? kExitInterrupted : kExitFailed;
        }
        SetStandardInputPath(path);
    }

    const bool utf8Names = codec->Converts();
    listing.filter.utf8 = testing.filter.utf8 = extract.filter.utf8 = utf8Names;
    if (*list)
        return RunList(listing, *codec, *fileSystem);
    if (*test) {
        if (testOutputOption->count() > 0) {
            if (testOutputDir.empty())
                return UsageError("--output: the folder is empty", HelpHint(argc, argv, app));
            testing.outputDir = testOutputDir;
        }
        return RunTest(testing, *codec, *fileSystem);
    }
    if (*packCommand) {
        if (pack.folder.empty() || pack.output.empty()) {
            return UsageError("pack: DIR and --output must not be empty", HelpHint(argc, argv, app));
        }
        // The archive is replaced only once complete, which standard output cannot do.
        if (pack.output == "-")
            return UsageError("pack: --output - : the archive is written to a file, not to standard output "
                              "(./- names a file of that name)",
                              HelpHint(argc, argv, app));
        pack.separator = separator.front();
        pack.keepMissing = packKeepMissing;
        return RunPack(pack, *codec, *fileSystem);
    }
    if (outputOption->count() > 0) {
        if (outputDir.empty()) {
            return UsageError("--output: the folder is empty", HelpHint(argc, argv, app));
        }
        extract.outputDir = outputDir;
    }
    if (keepOld)
        extract.existing = ExistingFiles::KeepOld;
    if (keepNewer)
        extract.existing = ExistingFiles::KeepNewer;
    return RunExtract(extract, *codec, *fileSystem);
}

} // namespace

int main(int argc, char** argv)
{
    qba::cli::GuardStandardStreams();
    int status = qba::cli::kExitFailed;
    try {
        // The arguments in the encoding of the program's texts (UTF-8 from UTF-16 on Windows).
        std::vector<std::string> arguments = qba::cli::CommandLineArguments(argc, argv);
        std::vector<char*> pointers;
        for (std::string& argument : arguments)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        status = Run(static_cast<int>(arguments.size()), pointers.data());
    } catch (const std::exception& failure) {
        // Chiefly memory that cannot be had: said plainly, and never reported as success.
        std::fprintf(stderr, "qba: %s\n", failure.what());
    }
    return qba::cli::FinishStandardOutput(status);
}
