// qba: lists, tests, extracts, packs, updates and compares QBA archives on the same core as the window.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/NameCodec.h"
#include "cli/StandardStreams.h"

using namespace qba::cli;

int main(int argc, char** argv)
{
    GuardStandardStreams();
    int status = kExitFailed;
    try {
        // The arguments in the encoding of the program's texts (UTF-8 from UTF-16 on Windows).
        std::vector<std::string> arguments = CommandLineArguments(argc, argv);
        std::vector<char*> pointers;
        for (std::string& argument : arguments)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        status = RunCommandLine(static_cast<int>(arguments.size()), pointers.data());
    } catch (const std::exception& failure) {
        // Chiefly memory that cannot be had: said plainly, and never reported as success.
        std::fprintf(stderr, "qba: %s\n", failure.what());
    }
    return FinishStandardOutput(status);
}
