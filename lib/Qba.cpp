// libqba: the C API over the engine. Every job here calls what the qba command calls (the reader,
// the plan of names, the extractor, the checks of test), so the library and the command cannot
// differ; this file only turns C arguments into the engine's requests and its results into
// records that C can hold. No exception leaves a function of the API.
#include "include/qba.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/ArchiveTarget.h"
#include "cli/Commands.h"
#include "cli/Interrupt.h"
#include "cli/Output.h"
#include "cli/PlanFindings.h"
#include "cli/PathDisplay.h"
#include "extract/Extractor.h"
#include "extract/ResultCode.h"
#include "interfaces/Threads.h"
#include "lib/SourceFiles.h"
#include "res/Version.h"

using namespace qba;

static_assert(static_cast<int>(ResultCode::CaseOnly) == QBA_ERR_CASE_ONLY &&
                  static_cast<int>(ResultCode::EntryInterrupted) == QBA_ERR_ENTRY_INTERRUPTED &&
                  static_cast<int>(ResultCode::Usage) == QBA_ERR_USAGE,
              "the header's codes are the engine's");

namespace {

// The calling thread's last failure.
struct LastError {
    std::string message;
    std::string path;
    bool hasPath = false;
    std::int64_t entry = -1;
};
thread_local LastError lastError;

qba_code Fail(ResultCode code, const std::string& message, const std::string* path = nullptr,
              std::int64_t entry = -1)
{
    lastError.message = message;
    lastError.hasPath = path != nullptr;
    lastError.path = path ? *path : std::string();
    lastError.entry = entry;
    return static_cast<qba_code>(code);
}

qba_code Succeed()
{
    lastError = LastError{};
    return QBA_OK;
}

// Runs an API call's body: what it throws becomes a code, never an exception through C.
template <typename Body>
qba_code Guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return Fail(ResultCode::NoMemory, "out of memory");
    } catch (const std::exception& failure) {
        return Fail(ResultCode::Internal, failure.what());
    } catch (...) {
        return Fail(ResultCode::Internal, "unknown failure");
    }
}

// Copies what fits of a record of ours into the caller's, which may be an older, shorter one.
template <typename Record>
qba_code Hand(const Record& record, Record* out)
{
    if (!out || out->struct_size < sizeof(std::size_t))
        return Fail(ResultCode::Argument, "the record is missing or its struct_size is not set");
    const std::size_t size = std::min(out->struct_size, sizeof(Record));
    std::memcpy(reinterpret_cast<char*>(out) + sizeof(std::size_t),
                reinterpret_cast<const char*>(&record) + sizeof(std::size_t), size - sizeof(std::size_t));
    return QBA_OK;
}

// The struct_size a caller set, so that a record of an older, shorter layout reads as zeros beyond it.
template <typename Record>
Record Taken(const Record* in)
{
    Record record{};
    if (in && in->struct_size >= sizeof(std::size_t))
        std::memcpy(&record, in, std::min(in->struct_size, sizeof(Record)));
    record.struct_size = sizeof(Record);
    return record;
}

const char* TextOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// "a\nb" as the patterns a and b.
std::vector<std::string> Patterns(const char* text)
{
    std::vector<std::string> patterns;
    if (!text)
        return patterns;
    std::string current;
    for (const char* c = text;; ++c) {
        if (*c == '\n' || *c == '\0') {
            if (!current.empty())
                patterns.push_back(current);
            current.clear();
            if (*c == '\0')
                break;
        } else {
            current.push_back(*c);
        }
    }
    return patterns;
}

NameFilter FilterOf(const qba_selection& selection, cli::NameCodec& codec)
{
    NameFilter filter;
    filter.include = Patterns(selection.include);
    filter.exclude = Patterns(selection.exclude);
    filter.utf8 = codec.Converts();
    return filter;
}

std::optional<std::string> Destination(const char* destination)
{
    if (!destination || !*destination)
        return std::nullopt;
    return std::string(destination);
}

} // namespace

struct qba_archive {
    std::unique_ptr<FileSystem> fileSystem;
    std::unique_ptr<cli::NameCodec> codec;
    std::string archive; // the path or name it is opened by
    std::unique_ptr<ArchiveReader> reader;

    // The entry table's texts, made once on first use.
    struct EntryTexts {
        std::optional<std::string> name;
        std::optional<std::string> path;
        ResultCode refusal = ResultCode::Ok;
        std::optional<std::string> refusalText;
    };
    std::unique_ptr<Mutex> textsLock = PlatformThreads().MakeMutex();
    bool textsMade = false;
    std::vector<EntryTexts> texts;

    void MakeTexts();
    // The texts, made by the first caller, whichever thread.
    const std::vector<EntryTexts>& Texts()
    {
        MutexLock lock(*textsLock);
        if (!textsMade) {
            MakeTexts();
            textsMade = true;
        }
        return texts;
    }
};

struct qba_result {
    enum class Kind { Plan, Extract, Test, Command } kind;
    struct Entry {
        std::int64_t index = 0;
        int outcome = QBA_WRITTEN;
        std::optional<std::string> path;
        ResultCode code = ResultCode::Ok;
        std::optional<std::string> text;
        std::int64_t other = -1;
        bool warning = false;
    };
    std::vector<Entry> entries;
    qba_summary summary{};
    std::string json;
    std::string messages; // a command's standard error
    int status = 0;       // a command's exit status
};

void qba_archive::MakeTexts()
{
    const auto& records = reader->Records();
    // The plan at the current folder, as `qba list --json` and `qba extract` without -C have it.
    const auto places = cli::PlaceEntries(cli::PlanAt(*reader, archive, std::nullopt, *codec, nullptr, *fileSystem),
                                          *reader, fileSystem->Limits(), *codec);
    texts.resize(records.size());
    for (std::size_t j = 0; j < records.size(); ++j) {
        EntryTexts& entry = texts[j];
        if (const std::string* stored = reader->NameOf(records[j]))
            entry.name = cli::ValidUtf8(codec->ToUtf8(*stored));
        entry.path = places[j].path;
        if (!places[j].warning && places[j].refusal != ResultCode::Ok) {
            entry.refusal = places[j].refusal;
            entry.refusalText = places[j].text;
        }
    }
}

namespace {

qba_code OpenReader(std::unique_ptr<qba_archive>& archive, int codepage, qba_archive** out)
{
    std::string problem;
    archive->codec = cli::MakeNameCodec(codepage != 0 ? codepage : cli::DefaultCodePage(), problem);
    if (!archive->codec)
        return Fail(ResultCode::CodePage, problem);
    archive->reader = std::make_unique<ArchiveReader>(*archive->fileSystem);
    if (const auto failure = cli::ReadArchiveTables(*archive->reader, archive->archive, *archive->fileSystem))
        return Fail(archive->reader->Refusal() ? ResultCode::NotSupported : ResultCode::CannotOpen, *failure,
                    &archive->archive);
    *out = archive.release();
    return Succeed();
}

bool Usable(const qba_archive* archive) { return archive && archive->reader && archive->reader->File(); }

// Progress as the callback takes it: on the calling thread, at most every 100 ms, once at the end.
class CallbackProgress : public ExtractProgress {
public:
    CallbackProgress(const qba_extract_options& options, qba_result& result, std::uint64_t entries,
                     std::uint64_t bytes)
        : options_(options), result_(result)
    {
        progress_.struct_size = sizeof progress_;
        progress_.entries_total = entries;
        progress_.bytes_total = bytes;
    }

    bool KeepGoing() override { return !stopped_; }
    void EntryDone(std::uint32_t index, std::uint32_t, std::uint32_t delivered) override
    {
        if (pending_) {
            result_.entries.push_back({index, QBA_FAILED, pending_->where, CodeOf(pending_->reason),
                                       FailureText(pending_->reason) +
                                           (pending_->systemText.empty() ? "" : ": " + pending_->systemText)});
            pending_.reset();
        } else if (written_) {
            result_.entries.push_back({index, QBA_WRITTEN, *written_, ResultCode::Ok, std::nullopt});
            written_.reset();
        }
        progress_.entries_done += 1;
        progress_.bytes_done += delivered;
        Tick(false);
    }
    void EntryFailed(const EntryFailure& failure) override { pending_ = failure; }
    void EntryWritten(std::uint32_t, const std::string& path, const std::optional<FileIdentity>&) override
    {
        written_ = path;
    }
    void EntryKept(std::uint32_t index, const std::string& path) override
    {
        result_.entries.push_back({index, QBA_KEPT, path, ResultCode::Ok, std::nullopt});
        progress_.entries_done += 1;
        Tick(false);
    }

    // The last call, once the archive is done.
    void Finish()
    {
        progress_.finished = 1;
        Tick(true);
    }
    bool Stopped() const { return stopped_; }

private:
    void Tick(bool last)
    {
        if (!options_.progress || stopped_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && called_ && now - lastCall_ < std::chrono::milliseconds(100))
            return;
        called_ = true;
        lastCall_ = now;
        if (options_.progress(&progress_, options_.user) != 0 && !last)
            stopped_ = true;
    }

    const qba_extract_options& options_;
    qba_result& result_;
    qba_progress progress_{};
    std::optional<EntryFailure> pending_;
    std::optional<std::string> written_;
    bool stopped_ = false;
    bool called_ = false;
    std::chrono::steady_clock::time_point lastCall_;
};

// An entry's path or name as the C side gets it: UTF-8 where it converts.
std::string Utf8Of(const std::string& local, cli::NameCodec& codec)
{
    return cli::ValidUtf8(codec.LocalToUtf8(local)).value_or(cli::Printable(local));
}

std::vector<std::string> CodePageWords(int codepage)
{
    if (codepage == 0 || !cli::OffersCodePage())
        return {};
    return {"--codepage", std::to_string(codepage)};
}

void AddWriteChoices(const qba_write_options& options, std::vector<std::string>& words)
{
    if (options.dry_run)
        words.emplace_back("--dry-run");
    if (options.force)
        words.emplace_back("--force");
}

qba_code RunWords(const std::vector<std::string>& words, qba_result** out)
{
    std::vector<const char*> pointers;
    for (const auto& word : words)
        pointers.push_back(word.c_str());
    return qba_run(static_cast<int>(pointers.size()), pointers.data(), out);
}

// The code that pack's or update's document names, as the call's own.
qba_code WrittenOrWhyNot(qba_code ran, qba_result** out)
{
    if (ran != QBA_OK || !*out || (*out)->status == cli::kExitOk)
        return ran;
    const std::string& json = (*out)->json;
    const std::string key = "\"code\": \"";
    const std::size_t at = json.find(key);
    const std::string name =
        at == std::string::npos ? std::string() : json.substr(at + key.size(), json.find('"', at + key.size()) - at - key.size());
    int code = static_cast<int>(ResultCode::WriteFailed);
    for (int candidate = 0; candidate < 100; ++candidate)
        if (ResultCodeName(candidate).value_or("") == name)
            code = candidate;
    std::string messages = (*out)->messages;
    while (!messages.empty() && messages.back() == '\n')
        messages.pop_back();
    return Fail(static_cast<ResultCode>(code), messages);
}

} // namespace

extern "C" {

const char* qba_version(void) { return QBA_VERSION; }

const char* qba_code_name(int code) { return ResultCodeName(code).value_or("unknown"); }

const char* qba_error_message(void) { return lastError.message.c_str(); }
const char* qba_error_path(void) { return lastError.hasPath ? lastError.path.c_str() : nullptr; }
int64_t qba_error_entry(void) { return lastError.entry; }

qba_code qba_open(const char* path, int codepage, qba_archive** out)
{
    return Guarded([&] {
        if (!path || !out)
            return Fail(ResultCode::Argument, "qba_open: the path and the handle's place are required");
        *out = nullptr;
        auto archive = std::make_unique<qba_archive>();
        archive->fileSystem = cli::MakeCommandLineFileSystem();
        archive->archive = path;
        return OpenReader(archive, codepage, out);
    });
}

qba_code qba_open_memory(const void* data, size_t size, const char* name, int codepage, qba_archive** out)
{
    return Guarded([&] {
        if ((!data && size > 0) || !out)
            return Fail(ResultCode::Argument, "qba_open_memory: the data and the handle's place are required");
        *out = nullptr;
        auto archive = std::make_unique<qba_archive>();
        archive->archive = name && *name ? name : "memory.qba";
        archive->fileSystem =
            lib::RoutingFileSystem(cli::MakeCommandLineFileSystem(), archive->archive, lib::MemoryFile(data, size));
        return OpenReader(archive, codepage, out);
    });
}

static qba_code OpenDescriptor(std::intptr_t descriptor, const char* name, int codepage, qba_archive** out)
{
    return Guarded([&] {
        if (!out)
            return Fail(ResultCode::Argument, "the handle's place is required");
        *out = nullptr;
        auto archive = std::make_unique<qba_archive>();
        archive->archive = name && *name ? name : "archive.qba";
        std::string problem;
        auto file = lib::DescriptorFile(descriptor, problem);
        if (!file)
            return Fail(ResultCode::CannotOpen, std::string(cli::kCannotOpen) + ": " + problem, &archive->archive);
        archive->fileSystem = lib::RoutingFileSystem(cli::MakeCommandLineFileSystem(), archive->archive, file);
        return OpenReader(archive, codepage, out);
    });
}

#if defined(_WIN32)
qba_code qba_open_handle(void* handle, const char* name, int codepage, qba_archive** out)
{
    return OpenDescriptor(reinterpret_cast<std::intptr_t>(handle), name, codepage, out);
}
#else
qba_code qba_open_fd(int fd, const char* name, int codepage, qba_archive** out)
{
    return OpenDescriptor(fd, name, codepage, out);
}
#endif

void qba_close(qba_archive* archive) { delete archive; }

size_t qba_entry_count(const qba_archive* archive)
{
    return Usable(archive) ? archive->reader->Records().size() : 0;
}

qba_code qba_entry_at(qba_archive* archive, size_t index, qba_entry* out)
{
    return Guarded([&] {
        if (!Usable(archive))
            return Fail(ResultCode::Argument, "no open archive");
        const auto& records = archive->reader->Records();
        if (index >= records.size())
            return Fail(ResultCode::NoEntry, "there is no entry " + std::to_string(index + 1) + " (" +
                                                 std::to_string(records.size()) + " entries)",
                        &archive->archive, static_cast<std::int64_t>(index));
        const auto& texts = archive->Texts()[index];
        const EntryRecord& record = records[index];
        qba_entry entry{};
        entry.struct_size = sizeof entry;
        entry.index = static_cast<std::uint32_t>(index);
        if (const std::string* stored = archive->reader->NameOf(record)) {
            entry.stored_name = stored->data();
            entry.stored_name_size = stored->size();
        }
        entry.name = TextOrNull(texts.name);
        entry.size = record.size;
        entry.offset = record.offset;
        entry.first_word = record.firstWord;
        entry.second_word = record.secondWord;
        entry.path = TextOrNull(texts.path);
        entry.refusal = static_cast<int>(texts.refusal);
        entry.refusal_text = TextOrNull(texts.refusalText);
        return Hand(entry, out);
    });
}

qba_code qba_find(qba_archive* archive, const char* name, size_t* index)
{
    return Guarded([&] {
        if (!Usable(archive) || !name || !index)
            return Fail(ResultCode::Argument, "qba_find: an open archive, a name and the index's place are required");
        const auto& texts = archive->Texts();
        for (std::size_t pass = 0; pass < 2; ++pass)
            for (std::size_t j = 0; j < texts.size(); ++j) {
                const auto& text = pass == 0 ? texts[j].name : texts[j].path;
                if (text && *text == name) {
                    *index = j;
                    return Succeed();
                }
            }
        const std::string path = archive->archive;
        return Fail(ResultCode::NoEntry, std::string("no entry is named '") + name + "'", &path);
    });
}

qba_code qba_read(qba_archive* archive, size_t index, uint64_t offset, void* buffer, size_t size, size_t* done)
{
    return Guarded([&] {
        if (done)
            *done = 0;
        if (!Usable(archive) || (!buffer && size > 0) || !done)
            return Fail(ResultCode::Argument, "qba_read: an open archive, a buffer and the count's place are required");
        const auto& records = archive->reader->Records();
        if (index >= records.size())
            return Fail(ResultCode::NoEntry, "there is no entry " + std::to_string(index + 1), &archive->archive,
                        static_cast<std::int64_t>(index));
        const EntryRecord& record = records[index];
        if (offset >= record.size || size == 0)
            return Succeed();
        const auto from = static_cast<std::uint32_t>(offset);
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, record.size - from));
        const std::uint32_t got = archive->reader->ReadEntryPiece(record, from, buffer, count);
        *done = count;
        const std::uint32_t inFile = archive->reader->BytesInFile(record);
        const std::uint32_t real = from < inFile ? std::min(count, inFile - from) : 0;
        if (got < real)
            return Fail(ResultCode::ReadFailed, FailureText(FailureReason::ReadFailed), &archive->archive,
                        static_cast<std::int64_t>(index));
        if (real < count)
            return Fail(ResultCode::DataPastEnd, FailureText(FailureReason::DataPastEnd), &archive->archive,
                        static_cast<std::int64_t>(index));
        return Succeed();
    });
}

qba_code qba_plan(qba_archive* archive, const char* destination, qba_result** out)
{
    return Guarded([&] {
        if (!Usable(archive) || !out)
            return Fail(ResultCode::Argument, "qba_plan: an open archive and the result's place are required");
        *out = nullptr;
        auto plan = std::make_unique<qba_result>();
        plan->kind = qba_result::Kind::Plan;
        const std::string outputFolder =
            cli::TargetFor(archive->archive, Destination(destination), *archive->fileSystem).outputFolder;
        const auto places = cli::PlaceEntries(
            cli::PlanAt(*archive->reader, archive->archive, Destination(destination), *archive->codec, nullptr,
                        *archive->fileSystem),
            *archive->reader, archive->fileSystem->Limits(), *archive->codec);
        const auto& records = archive->reader->Records();
        for (std::size_t j = 0; j < records.size(); ++j) {
            const cli::EntryPlace& planned = places[j];
            qba_result::Entry entry;
            entry.index = static_cast<std::int64_t>(j);
            entry.code = planned.refusal;
            entry.warning = planned.warning;
            if (!planned.text.empty())
                entry.text = planned.text;
            const std::string* stored = archive->reader->NameOf(records[j]);
            if (stored && planned.path) {
                if (const auto local = archive->codec->ToOutput(*stored))
                    entry.path = Utf8Of(cli::DisplayPath(EntryOutputPath(outputFolder, *local)), *archive->codec);
            }
            entry.outcome = entry.path ? QBA_WRITTEN : QBA_FAILED;
            plan->entries.push_back(std::move(entry));
        }
        plan->summary.struct_size = sizeof plan->summary;
        plan->summary.entries = records.size();
        *out = plan.release();
        return Succeed();
    });
}

size_t qba_plan_count(const qba_result* plan) { return plan ? plan->entries.size() : 0; }

qba_code qba_plan_at(const qba_result* plan, size_t index, qba_plan_entry* out)
{
    return Guarded([&] {
        if (!plan || index >= plan->entries.size())
            return Fail(ResultCode::Argument, "qba_plan_at: no such plan entry");
        const auto& e = plan->entries[index];
        qba_plan_entry entry{};
        entry.struct_size = sizeof entry;
        entry.index = static_cast<std::uint32_t>(e.index);
        entry.path = TextOrNull(e.path);
        entry.code = static_cast<int>(e.code);
        entry.text = TextOrNull(e.text);
        entry.warning = e.warning ? 1 : 0;
        return Hand(entry, out);
    });
}

qba_code qba_extract(qba_archive* archive, const char* destination, const qba_extract_options* given,
                     qba_result** out)
{
    return Guarded([&] {
        if (!Usable(archive) || !out)
            return Fail(ResultCode::Argument, "qba_extract: an open archive and the result's place are required");
        *out = nullptr;
        const qba_extract_options options = Taken(given);
        if (options.keep < QBA_REPLACE || options.keep > QBA_KEEP_NEWER)
            return Fail(ResultCode::Argument, "qba_extract: keep is not a qba_keep");
        if (options.jobs > cli::kMaxJobs)
            return Fail(ResultCode::Argument, "qba_extract: jobs is more than " + std::to_string(cli::kMaxJobs));
        FileSystem& fileSystem = *archive->fileSystem;
        cli::NameCodec& codec = *archive->codec;

        cli::ExtractRequest request;
        request.archives = {archive->archive};
        request.outputDir = Destination(destination);
        request.filter = FilterOf(options.selection, codec);
        request.existing = options.keep == QBA_KEEP_OLD     ? cli::ExistingFiles::KeepOld
                           : options.keep == QBA_KEEP_NEWER ? cli::ExistingFiles::KeepNewer
                                                            : cli::ExistingFiles::Replace;
        request.force = options.force != 0;
        if (request.outputDir)
            if (const auto problem = cli::DestinationProblem(*request.outputDir))
                return Fail(ResultCode::Destination, problem->second, &problem->first);
        const std::vector<cli::ArchiveTarget> targets = {cli::TargetFor(archive->archive, request.outputDir, fileSystem)};
        const ExtractOptions engineOptions = cli::ExtractOptionsFor(request, codec);
        std::uint64_t totalBytes = 0;
        std::optional<std::pair<std::string, std::string>> roomProblem;
        // What the check says besides its answer stays out of the host's standard error.
        cli::CapturedOutput notes;
        cli::CapturedOutput* outer = cli::CaptureOutput(&notes);
        const bool room = cli::EnoughRoom(targets, engineOptions, request.force, fileSystem, totalBytes,
                                          [&](const std::string& path, const std::string& text) { roomProblem = {path, text}; });
        cli::CaptureOutput(outer);
        if (!room)
            return Fail(ResultCode::NoSpace, roomProblem ? roomProblem->second : "not enough free space",
                        roomProblem ? &roomProblem->first : nullptr);

        auto result = std::make_unique<qba_result>();
        result->kind = qba_result::Kind::Extract;
        CallbackProgress progress(options, *result, archive->reader->Records().size(), totalBytes);
        Extractor extractor(fileSystem);
        Threads& threads = PlatformThreads();
        extractor.UseWriters(threads, options.jobs != 0 ? options.jobs
                                                        : std::min(threads.ProcessorCount(), cli::kDefaultJobsCap));
        const ArchiveResult run = extractor.ExtractArchive(archive->archive, targets.front().outputFolder, progress,
                                                           engineOptions);
        progress.Finish();
        if (run.status != ArchiveStatus::Extracted)
            return Fail(run.status == ArchiveStatus::CannotOpen ? ResultCode::CannotOpen : ResultCode::NotSupported,
                        run.refusal ? RefusalText(*run.refusal) : std::string(cli::kCannotOpen) + ": " + run.openError,
                        &archive->archive);
        for (auto& entry : result->entries)
            if (entry.path)
                entry.path = Utf8Of(cli::DisplayPath(*entry.path), codec);
        qba_summary& summary = result->summary;
        summary.struct_size = sizeof summary;
        summary.entries = run.entryCount;
        summary.attempted = run.attempted;
        summary.kept = run.kept;
        summary.failed = run.failed;
        summary.written = run.attempted - run.failed;
        summary.bytes = run.bytesDelivered;
        const auto unmatched = request.filter.Unmatched();
        const bool stopped = progress.Stopped();
        *out = result.release();
        if (stopped)
            return Fail(ResultCode::Interrupted, "interrupted", &archive->archive);
        if (summary.failed > 0)
            return Fail(ResultCode::EntriesFailed,
                        std::to_string(summary.failed) + " of " + std::to_string(summary.attempted) +
                            " files could not be extracted",
                        &archive->archive);
        if (!unmatched.empty())
            return Fail(ResultCode::NoMatch, "no entry matches '" + unmatched.front() + "'", &archive->archive);
        return Succeed();
    });
}

size_t qba_result_count(const qba_result* result) { return result ? result->entries.size() : 0; }

qba_code qba_result_at(const qba_result* result, size_t index, qba_entry_result* out)
{
    return Guarded([&] {
        if (!result || index >= result->entries.size())
            return Fail(ResultCode::Argument, "qba_result_at: no such result");
        const auto& e = result->entries[index];
        qba_entry_result entry{};
        entry.struct_size = sizeof entry;
        entry.index = e.index;
        entry.outcome = e.outcome;
        entry.path = TextOrNull(e.path);
        entry.code = static_cast<int>(e.code);
        entry.text = TextOrNull(e.text);
        return Hand(entry, out);
    });
}

qba_code qba_result_summary(const qba_result* result, qba_summary* out)
{
    return Guarded([&] {
        if (!result)
            return Fail(ResultCode::Argument, "qba_result_summary: no result");
        return Hand(result->summary, out);
    });
}

const char* qba_result_json(const qba_result* result) { return result && !result->json.empty() ? result->json.c_str() : nullptr; }

void qba_result_free(qba_result* result) { delete result; }

qba_code qba_test(qba_archive* archive, const char* destination, const qba_test_options* given, qba_result** out)
{
    return Guarded([&] {
        if (!Usable(archive) || !out)
            return Fail(ResultCode::Argument, "qba_test: an open archive and the result's place are required");
        *out = nullptr;
        const qba_test_options options = Taken(given);
        NameFilter filter = FilterOf(options.selection, *archive->codec);
        const cli::TestOutcome outcome = cli::TestArchive(archive->archive, Destination(destination), filter,
                                                          options.strict != 0, *archive->codec, *archive->fileSystem);
        auto result = std::make_unique<qba_result>();
        result->kind = qba_result::Kind::Test;
        for (const auto& finding : outcome.findings) {
            qba_result::Entry entry;
            entry.index = static_cast<std::int64_t>(finding.key) - 1;
            entry.code = finding.code;
            entry.text = Utf8Of(finding.text, *archive->codec);
            entry.other = finding.other == cli::NameFindings::kNone ? -1 : static_cast<std::int64_t>(finding.other);
            entry.warning = finding.warning;
            entry.outcome = finding.warning ? QBA_WRITTEN : QBA_FAILED;
            result->entries.push_back(std::move(entry));
        }
        qba_summary& summary = result->summary;
        summary.struct_size = sizeof summary;
        summary.entries = archive->reader->Records().size();
        summary.attempted = outcome.entries;
        summary.failed = outcome.problems;
        *out = result.release();
        const auto unmatched = filter.Unmatched();
        if (!unmatched.empty())
            return Fail(ResultCode::NoMatch, "no entry matches '" + unmatched.front() + "'", &archive->archive);
        return Succeed();
    });
}

size_t qba_finding_count(const qba_result* result) { return result ? result->entries.size() : 0; }

qba_code qba_finding_at(const qba_result* result, size_t index, qba_finding* out)
{
    return Guarded([&] {
        if (!result || index >= result->entries.size())
            return Fail(ResultCode::Argument, "qba_finding_at: no such finding");
        const auto& e = result->entries[index];
        qba_finding finding{};
        finding.struct_size = sizeof finding;
        finding.entry = e.index;
        finding.code = static_cast<int>(e.code);
        finding.text = TextOrNull(e.text);
        finding.other = e.other;
        finding.warning = e.warning ? 1 : 0;
        return Hand(finding, out);
    });
}

qba_code qba_run(int argc, const char* const* argv, qba_result** out)
{
    return Guarded([&] {
        if (argc < 0 || (argc > 0 && !argv) || !out)
            return Fail(ResultCode::Argument, "qba_run: the words and the result's place are required");
        *out = nullptr;
        std::vector<std::string> words = {"qba"};
        for (int i = 0; i < argc; ++i) {
            if (!argv[i])
                return Fail(ResultCode::Argument, "qba_run: word " + std::to_string(i) + " is null");
            words.emplace_back(argv[i]);
        }
        std::vector<char*> pointers;
        for (auto& word : words)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);

        auto result = std::make_unique<qba_result>();
        result->kind = qba_result::Kind::Command;
        {
            // The commands keep state of the process (standard input's copy, the signals' flags):
            // one run at a time.
            static const std::unique_ptr<Mutex> oneAtATime = PlatformThreads().MakeMutex();
            MutexLock lock(*oneAtATime);
            cli::CapturedOutput captured;
            std::atomic<bool> stop{false};
            cli::CapturedOutput* outer = cli::CaptureOutput(&captured);
            cli::LetHostOwnSignals(&stop);
            struct Restore {
                cli::CapturedOutput* outer;
                ~Restore()
                {
                    cli::LetHostOwnSignals(nullptr);
                    cli::CaptureOutput(outer);
                }
            } restore{outer};
            result->status = cli::RunCommandLine(static_cast<int>(words.size()), pointers.data(), true);
            result->json = std::move(captured.out);
            result->messages = std::move(captured.err);
        }
        const std::string messages = result->messages;
        *out = result.release();
        // Status 2 is a usage error, save diff's trouble, which its document describes.
        if ((*out)->status == cli::kExitUsage && (*out)->json.empty()) {
            std::string message = messages;
            while (!message.empty() && message.back() == '\n')
                message.pop_back();
            return Fail(ResultCode::Usage, message.rfind("qba: ", 0) == 0 ? message.substr(5) : message);
        }
        return Succeed();
    });
}

int qba_result_status(const qba_result* result) { return result ? result->status : -1; }

const char* qba_result_messages(const qba_result* result) { return result ? result->messages.c_str() : nullptr; }

qba_code qba_diff(const char* archive, const char* other, int codepage, qba_result** out)
{
    if (!archive || !other)
        return Fail(ResultCode::Argument, "qba_diff: both sides are required");
    std::vector<std::string> words = CodePageWords(codepage);
    words.insert(words.end(), {"diff", "--json", "--", archive, other});
    return RunWords(words, out);
}

qba_code qba_pack(const char* folder, const char* output, const qba_write_options* given, qba_result** out)
{
    if (!folder || !output)
        return Fail(ResultCode::Argument, "qba_pack: the folder and the output are required");
    const qba_write_options options = Taken(given);
    std::vector<std::string> words = CodePageWords(options.codepage);
    words.insert(words.end(), {"pack", "--json", "-o", output});
    AddWriteChoices(options, words);
    if (options.like)
        words.insert(words.end(), {"--like", options.like});
    words.insert(words.end(), {"--", folder});
    return WrittenOrWhyNot(RunWords(words, out), out);
}

qba_code qba_update(const char* archive, const qba_write_options* given, qba_result** out)
{
    if (!archive)
        return Fail(ResultCode::Argument, "qba_update: the archive is required");
    const qba_write_options options = Taken(given);
    std::vector<std::string> words = CodePageWords(options.codepage);
    words.insert(words.end(), {"update", "--json"});
    AddWriteChoices(options, words);
    if (options.folder)
        words.insert(words.end(), {"-C", options.folder});
    if (options.output)
        words.insert(words.end(), {"-o", options.output});
    for (const char* const* pattern = options.remove; pattern && *pattern; ++pattern)
        words.insert(words.end(), {"--remove", *pattern});
    words.insert(words.end(), {"--", archive});
    for (const char* const* file = options.files; file && *file; ++file)
        words.emplace_back(*file);
    return WrittenOrWhyNot(RunWords(words, out), out);
}

} // extern "C"
