// qba: lists, tests and extracts QBA archives on the same core as the window.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <memory>

#include "cli/Commands.h"
#include "cli/PathDisplay.h"
#include "cli/StandardStreams.h"
#include "res/Version.h"

namespace {

// The top level's usage line names the commands; the hidden catch-all for unknown words would
// otherwise show as "[...]".
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        if (app->get_parent() != nullptr) return CLI::Formatter::make_usage(app, std::move(name));
        return qba::cli::OffersCodePage() ? "Usage: qba [--codepage N] COMMAND [OPTIONS] ARCHIVE...\n"
                                          : "Usage: qba COMMAND [OPTIONS] ARCHIVE...\n";
    }
};

int Run(int argc, char** argv) {
    using namespace qba::cli;
    InitConsole();

    CLI::App app{"List, test, extract and pack QBA archives (the store-only archives of Torvane).", "qba"};
    app.formatter(std::make_shared<UsageFormatter>());
    app.set_version_flag("--version", "qba " QBA_VERSION);
    app.require_subcommand(0, 1);
    app.fallthrough();
    // "/x" is a path here, not a Windows-style option (CLI11 takes it so on Windows by default).
    app.allow_windows_style_options(false);
    // A word that names no command lands here, so that the error can say so.
    std::vector<std::string> unknownCommand;
    app.add_option("COMMAND", unknownCommand)->group("");

    int codePage = 1252;
    if (OffersCodePage()) {
        app.add_option("--codepage", codePage,
                       "Windows code page of the stored names, converted to this system's encoding")
            ->capture_default_str();
    }

    std::vector<std::string> archives;
    bool json = false;
    auto* list = app.add_subcommand("list", "One line per entry in table order: size, offset, stored name");
    list->add_flag("--json", json, "Machine-readable listing");
    list->add_option("ARCHIVE", archives, "QBA archives")->required();

    ExtractRequest extract;
    std::string outputDir;
    auto* extractCommand = app.add_subcommand(
        "extract", "Extract every entry to DIR/__<archive file name>/<stored path>; quiet unless something fails");
    auto* outputOption = extractCommand->add_option(
        "-o,--output", outputDir, "Destination folder (default: the folder that holds each archive)");
    extractCommand->add_option("--include", extract.filter.include,
                               "Extract only entries that match; wildcards * and ?, \"\\\" and \"/\" alike, "
                               "letters in any case; a folder selects all below it, a pattern without a "
                               "separator also matches file names")
        ->allow_extra_args(false);
    extractCommand->add_option("--exclude", extract.filter.exclude, "Skip entries that match (as --include)")
        ->allow_extra_args(false);
    extractCommand
        ->add_option("-j,--jobs", extract.jobs,
                     "Write up to N files at once (default: one per processor, at most 8); the result "
                     "is the same whatever N")
        ->type_name("N")
        ->check(CLI::Range(1u, kMaxJobs));
    extractCommand->add_flag("--force", extract.force,
                             "Extract even when the entries need more room than the destination has free");
    extractCommand->add_option("ARCHIVE", extract.archives, "QBA archives")->required();
    extractCommand->footer("Exit status: 0 all extracted, 1 anything failed, 2 usage error, 130 interrupted.");

    auto* test = app.add_subcommand(
        "test", "Check archives without writing: tables, data, names; one line per finding, exit 1 if any");
    test->add_option("ARCHIVE", archives, "QBA archives")->required();

    PackRequest pack;
    std::string separator = "\\";
    bool packKeepMissing = false;
    auto* packCommand = app.add_subcommand(
        "pack", "Write an archive of every file below DIR, stored under its path below DIR, or repack an "
                "extracted archive in its original layout");
    packCommand->add_option("DIR", pack.folder, "The folder whose files are stored")->required();
    packCommand->add_option("-o,--output", pack.output, "The archive to write (replaced only once complete)")
        ->required();
    auto* likeOption = packCommand->add_option(
        "--like", pack.like,
        "Repack: keep the names, order and unknown words of this archive's entries whose files are below DIR "
        "(as extract writes them), and append the files it lacks");
    packCommand->add_flag("--keep-missing", packKeepMissing,
                          "With --like: copy the original's entries that have no file below DIR, instead of "
                          "dropping them")
        ->needs(likeOption);
    packCommand->add_option("--separator", separator, "Folder separator of the stored names: \\ or /")
        ->check(CLI::IsMember({"\\", "/"}))
        ->capture_default_str();
    packCommand->footer("Exit status: 0 written, 1 nothing written (a file cannot be stored, an error), "
                        "2 usage error, 130 interrupted.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? kExitOk : kExitUsage;
    }

    if (app.get_subcommands().empty()) {
        if (unknownCommand.empty()) std::fprintf(stderr, "qba: a command is required: list, extract, test or pack\n");
        else std::fprintf(stderr, "qba: unknown command \"%s\": the commands are list, extract, test and pack\n",
                          unknownCommand.front().c_str());
        std::fprintf(stderr, "Run with --help for more information.\n");
        return kExitUsage;
    }

    std::string problem;
    auto codec = MakeNameCodec(codePage, problem);
    if (!codec) {
        std::fprintf(stderr, "qba: --codepage: %s\n", problem.c_str());
        return kExitUsage;
    }
    auto fileSystem = MakeCommandLineFileSystem();

    if (*list) return RunList(archives, json, *codec, *fileSystem);
    if (*test) return RunTest(archives, *codec, *fileSystem);
    if (*packCommand) {
        if (pack.folder.empty() || pack.output.empty()) {
            std::fprintf(stderr, "qba: pack: DIR and --output must not be empty\n");
            return kExitUsage;
        }
        pack.separator = separator.front();
        pack.keepMissing = packKeepMissing;
        return RunPack(pack, *codec, *fileSystem);
    }
    if (outputOption->count() > 0) {
        if (outputDir.empty()) {
            std::fprintf(stderr, "qba: --output: the folder is empty\n");
            return kExitUsage;
        }
        extract.outputDir = outputDir;
    }
    extract.filter.utf8 = codec->Converts();
    return RunExtract(extract, *codec, *fileSystem);
}

} // namespace

int main(int argc, char** argv) {
    qba::cli::GuardStandardStreams();
    int status = qba::cli::kExitFailed;
    try {
        status = Run(argc, argv);
    } catch (const std::exception& failure) {
        // Chiefly memory that cannot be had: said plainly, and never reported as success.
        std::fprintf(stderr, "qba: %s\n", failure.what());
    }
    return qba::cli::FinishStandardOutput(status);
}
