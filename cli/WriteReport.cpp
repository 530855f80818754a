#include "cli/WriteReport.h"

#include <optional>

#include "cli/Commands.h"
#include "cli/Output.h"

namespace qba::cli {

namespace {

struct Report {
    std::optional<WriteSummary> summary;
    std::optional<ResultCode> failure;
};
Report* active = nullptr;

std::string JsonOf(const std::string& local, NameCodec& codec)
{
    return JsonString(ValidUtf8(codec.LocalToUtf8(local)).value_or(Printable(local)));
}

std::string JsonList(const std::vector<std::string>& texts, NameCodec& codec)
{
    std::string json = "[";
    for (std::size_t i = 0; i < texts.size(); ++i)
        json += (i == 0 ? "" : ", ") + JsonOf(texts[i], codec);
    return json + "]";
}

// The lines that the run wrote to standard error, without the program's prefix.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind("qba: ", 0) == 0)
            line.erase(0, 5);
        // The progress line's erasures are not messages.
        if (!line.empty() && line.front() != '\r')
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

} // namespace

void NoteWriteSummary(const WriteSummary& summary)
{
    if (active)
        active->summary = summary;
}

void NoteWriteFailure(ResultCode code)
{
    if (active && !active->failure)
        active->failure = code;
}

int RunReported(bool json, bool dryRun, const char* type, const std::string& output, NameCodec& codec,
                const std::function<int()>& run)
{
    if (!json)
        return run();
    Report report;
    active = &report;
    // Standard error is kept to be named in the document, then handed on as it was.
    CapturedOutput errors;
    CapturedOutput* outer = CaptureOutput(&errors);
    int status = kExitFailed;
    try {
        status = run();
    } catch (...) {
        active = nullptr;
        CaptureOutput(outer);
        WriteErr(errors.err);
        throw;
    }
    active = nullptr;
    CaptureOutput(outer);
    WriteErr(errors.err);
    WriteOut(errors.out);

    const char* outcome = status == kExitOk ? (dryRun ? "planned" : "written")
                          : status == kExitUsage ? "usage"
                          : status >= kExitInterrupted ? "interrupted"
                                                       : "failed";
    ResultCode code = status == kExitOk ? ResultCode::Ok
                      : status == kExitUsage ? ResultCode::Usage
                      : status >= kExitInterrupted ? ResultCode::Interrupted
                                                   : report.failure.value_or(ResultCode::WriteFailed);
    std::string document = std::string("{\"format\": {\"type\": \"") + type + "\", \"version\": 1},\n \"output\": " +
                       JsonOf(output, codec) + ", \"outcome\": \"" + outcome + "\", \"code\": \"" + CodeName(code) +
                       "\", \"dryRun\": " + (dryRun ? "true" : "false");
    if (report.summary) {
        const WriteSummary& s = *report.summary;
        document += ",\n \"summary\": {\"entries\": " + std::to_string(s.entries) + ", \"kept\": " +
                std::to_string(s.kept) + ", \"changed\": " + std::to_string(s.changed) + ", \"added\": " +
                std::to_string(s.added) + ", \"dropped\": " + std::to_string(s.dropped) + ", \"moved\": " + std::to_string(s.moved) + ", \"size\": " +
                std::to_string(s.size) + "},\n \"changed\": " + JsonList(s.changedNames, codec) +
                ",\n \"added\": " + JsonList(s.addedNames, codec) + ",\n \"dropped\": " +
                JsonList(s.droppedNames, codec);
    }
    document += ",\n \"messages\": " + JsonList(Lines(errors.err), codec) + "}\n";
    WriteOutUtf8(document);
    return status;
}

} // namespace qba::cli
