// libqba through include/qba.h alone: opening by path, memory and descriptor, the entry table
// with its paths and refusals, reads at offsets from several threads, the plan, extraction with
// its options, progress and stop, the checks of test, and the errors with their codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "qba.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"

extern "C" int ListInC(const char* path, char* out, size_t size);

namespace {

using qba::test::ArchiveBuilder;
using qba::test::TempFolder;

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

qba_entry EntryAt(qba_archive* archive, size_t index)
{
    qba_entry entry{};
    entry.struct_size = sizeof entry;
    EXPECT_EQ(qba_entry_at(archive, index, &entry), QBA_OK) << qba_error_message();
    return entry;
}

// An archive with a folder, an entry that would leave its folder, a duplicate and an entry whose
// name index is out of range.
struct Mixed {
    std::string big = qba::test::PatternBytes(1 << 20, 7);
    std::string bytes;
    Mixed()
    {
        ArchiveBuilder builder;
        builder.File("TEXT\\MENU.TXT", "menu");
        builder.Record(builder.Name("..\\evil.txt"), "evil", 11, 12);
        builder.File("big.bin", big);
        builder.File("a.txt", "first");
        builder.File("A.TXT", "second"); // the same file where case folds; another here
        builder.File("a.txt", "third");  // replaces the first
        builder.Raw({0, 0, 0, 0, 99});
        builder.Name("spare"); // the counts are equal: as many names as records
        bytes = builder.Bytes();
    }
};

class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        archivePath = folder / "game.qba";
        qba::test::WriteBytesToFile(archivePath, mixed.bytes);
        ASSERT_EQ(qba_open(archivePath.c_str(), 0, &archive), QBA_OK) << qba_error_message();
    }
    void TearDown() override { qba_close(archive); }

    TempFolder folder;
    Mixed mixed;
    std::string archivePath;
    qba_archive* archive = nullptr;
};

TEST_F(Library, EntryTableGivesNamesWordsAndPathsOrRefusals)
{
    ASSERT_EQ(qba_entry_count(archive), 7u);
    const qba_entry menu = EntryAt(archive, 0);
    EXPECT_EQ(std::string(menu.stored_name, menu.stored_name_size), "TEXT\\MENU.TXT");
    EXPECT_STREQ(menu.name, "TEXT\\MENU.TXT");
    EXPECT_STREQ(menu.path, "TEXT/MENU.TXT");
    EXPECT_EQ(menu.size, 4u);
    EXPECT_EQ(menu.refusal, QBA_OK);

    const qba_entry evil = EntryAt(archive, 1);
    EXPECT_EQ(evil.path, nullptr);
    EXPECT_EQ(evil.refusal, QBA_ERR_LEAVES_FOLDER);
    EXPECT_STREQ(qba_code_name(evil.refusal), "leaves-folder");
    EXPECT_NE(evil.refusal_text, nullptr);
    EXPECT_EQ(evil.first_word, 11u);
    EXPECT_EQ(evil.second_word, 12u);

    const qba_entry nameless = EntryAt(archive, 6);
    EXPECT_EQ(nameless.stored_name, nullptr);
    EXPECT_EQ(nameless.name, nullptr);
    EXPECT_EQ(nameless.refusal, QBA_ERR_NO_NAME);

    size_t index = 0;
    ASSERT_EQ(qba_find(archive, "TEXT/MENU.TXT", &index), QBA_OK); // by path
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(qba_find(archive, "a.txt", &index), QBA_OK); // the first of that name
    EXPECT_EQ(index, 3u);

    char listed[512];
    ASSERT_EQ(ListInC(archivePath.c_str(), listed, sizeof listed), 0) << listed;
    EXPECT_EQ(std::string(listed).substr(0, 32), "TEXT/MENU.TXT=4;(none)=4;big.bin");
}

TEST_F(Library, AnOlderShorterRecordIsFilledOnlyAsFarAsItReaches)
{
    struct Canary {
        qba_entry entry;
        char after[64];
    } canary;
    std::memset(&canary, 0x5A, sizeof canary);
    canary.entry.struct_size = offsetof(qba_entry, path);
    ASSERT_EQ(qba_entry_at(archive, 0, &canary.entry), QBA_OK);
    EXPECT_EQ(canary.entry.size, 4u);
    const auto* tail = reinterpret_cast<const unsigned char*>(&canary.entry) + offsetof(qba_entry, path);
    for (std::size_t i = 0; i < sizeof canary - offsetof(qba_entry, path); ++i)
        ASSERT_EQ(tail[i], 0x5A) << "byte " << i << " past the record's struct_size was written";
}

TEST_F(Library, ReadsAtOffsetsFromSeveralThreadsAtOnce)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            std::vector<char> buffer(70001);
            for (std::uint64_t offset = t * 4099; offset < mixed.big.size(); offset += 65537 + t) {
                size_t done = 0;
                if (qba_read(archive, 2, offset, buffer.data(), buffer.size(), &done) != QBA_OK ||
                    std::string(buffer.data(), done) != mixed.big.substr(offset, buffer.size()))
                    ++wrong;
            }
        });
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);

    char byte = 0;
    size_t done = 99;
    EXPECT_EQ(qba_read(archive, 2, mixed.big.size(), &byte, 1, &done), QBA_OK); // at the end: nothing
    EXPECT_EQ(done, 0u);
}

TEST(LibraryOpen, MemoryAndDescriptorGiveTheSameTableAsThePath)
{
    const Mixed mixed;
    qba_archive* fromMemory = nullptr;
    ASSERT_EQ(qba_open_memory(mixed.bytes.data(), mixed.bytes.size(), "game.qba", 0, &fromMemory), QBA_OK);
    TempFolder folder;
    const std::string path = folder / "game.qba";
    qba::test::WriteBytesToFile(path, mixed.bytes);
    qba_archive* fromDescriptor = nullptr;
#if defined(_WIN32)
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_EQ(qba_open_handle(handle, "game.qba", 0, &fromDescriptor), QBA_OK) << qba_error_message();
    CloseHandle(handle); // the library holds a duplicate of its own
#else
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(qba_open_fd(fd, "game.qba", 0, &fromDescriptor), QBA_OK) << qba_error_message();
    close(fd);
#endif
    for (qba_archive* archive : {fromMemory, fromDescriptor}) {
        ASSERT_EQ(qba_entry_count(archive), 7u);
        EXPECT_STREQ(EntryAt(archive, 0).path, "TEXT/MENU.TXT");
        std::vector<char> data(mixed.big.size());
        size_t done = 0;
        ASSERT_EQ(qba_read(archive, 2, 0, data.data(), data.size(), &done), QBA_OK);
        EXPECT_EQ(std::string(data.data(), done), mixed.big);
    }
    // Extraction from memory names its folder after the name given.
    TempFolder out;
    qba_result* result = nullptr;
    EXPECT_EQ(qba_extract(fromMemory, out.Path().string().c_str(), nullptr, &result), QBA_ERR_ENTRIES_FAILED);
    EXPECT_EQ(ReadFile(out.Path() / "__game.qba" / "TEXT" / "MENU.TXT"), "menu");
    qba_result_free(result);
    qba_close(fromMemory);
    qba_close(fromDescriptor);
}

TEST(LibraryErrors, EachFailureHasItsCodeAndMessage)
{
    TempFolder folder;
    qba_archive* archive = reinterpret_cast<qba_archive*>(1);
    const std::string missing = folder / "missing.qba";
    EXPECT_EQ(qba_open(missing.c_str(), 0, &archive), QBA_ERR_CANNOT_OPEN);
    EXPECT_EQ(archive, nullptr);
    EXPECT_NE(std::string(qba_error_message()).find("cannot open the file"), std::string::npos);
    ASSERT_NE(qba_error_path(), nullptr);
    EXPECT_EQ(std::string(qba_error_path()), missing);

    // A sweep of cuts: every prefix of a valid archive's tables is refused as not supported.
    const Mixed mixed;
    const std::size_t tables = 8 + (2 + 13) + (2 + 11) + (2 + 7) + 3 * (2 + 5) + (2 + 5) + 7 * 20;
    for (std::size_t cut = 0; cut < tables; cut += 7) {
        const std::string cutBytes = mixed.bytes.substr(0, cut);
        EXPECT_EQ(qba_open_memory(cutBytes.data(), cutBytes.size(), "cut.qba", 0, &archive), QBA_ERR_NOT_SUPPORTED)
            << "cut at " << cut;
        EXPECT_EQ(archive, nullptr);
    }
    EXPECT_EQ(qba_open_memory(mixed.bytes.data(), mixed.bytes.size(), "x.qba", 77777, &archive), QBA_ERR_CODEPAGE);
    EXPECT_EQ(qba_open(nullptr, 0, &archive), QBA_ERR_ARGUMENT);

    ASSERT_EQ(qba_open_memory(mixed.bytes.data(), mixed.bytes.size(), "x.qba", 0, &archive), QBA_OK);
    qba_entry entry{};
    entry.struct_size = sizeof entry;
    EXPECT_EQ(qba_entry_at(archive, 7, &entry), QBA_ERR_NO_ENTRY);
    EXPECT_EQ(qba_error_entry(), 7);
    size_t index = 0;
    EXPECT_EQ(qba_find(archive, "nothing.txt", &index), QBA_ERR_NO_ENTRY);
    entry.struct_size = 0;
    EXPECT_EQ(qba_entry_at(archive, 0, &entry), QBA_ERR_ARGUMENT);
    qba_close(archive);

    EXPECT_STREQ(qba_code_name(QBA_ERR_NOT_SUPPORTED), "not-supported");
    EXPECT_STREQ(qba_code_name(12345), "unknown");
}

TEST(LibraryRead, DataPastTheArchivesEndReadsAsZerosAndSaysSo)
{
    ArchiveBuilder builder;
    builder.File("cut.bin", "0123456789");
    const std::string bytes = qba::test::Truncate(builder.Bytes(), builder.Bytes().size() - 4);
    qba_archive* archive = nullptr;
    ASSERT_EQ(qba_open_memory(bytes.data(), bytes.size(), "cut.qba", 0, &archive), QBA_OK);
    char data[10];
    size_t done = 0;
    EXPECT_EQ(qba_read(archive, 0, 0, data, sizeof data, &done), QBA_ERR_DATA_PAST_END);
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(std::string(data, 10), std::string("012345") + std::string(4, '\0'));
    EXPECT_EQ(qba_read(archive, 0, 2, data, 3, &done), QBA_OK); // a part that the file holds
    EXPECT_EQ(std::string(data, done), "234");
    qba_close(archive);
}

TEST_F(Library, PlanNamesEachEntrysFileOrWhyNot)
{
    qba_result* plan = nullptr;
    const std::string destination = folder / "out";
    ASSERT_EQ(qba_plan(archive, destination.c_str(), &plan), QBA_OK);
    ASSERT_EQ(qba_plan_count(plan), 7u);
    qba_plan_entry entry{};
    entry.struct_size = sizeof entry;
    ASSERT_EQ(qba_plan_at(plan, 0, &entry), QBA_OK);
    ASSERT_NE(entry.path, nullptr);
    EXPECT_EQ(std::filesystem::path(entry.path), std::filesystem::path(destination) / "__game.qba" / "TEXT" / "MENU.TXT");
    ASSERT_EQ(qba_plan_at(plan, 1, &entry), QBA_OK);
    EXPECT_EQ(entry.path, nullptr);
    EXPECT_EQ(entry.code, QBA_ERR_LEAVES_FOLDER);
    ASSERT_EQ(qba_plan_at(plan, 6, &entry), QBA_OK);
    EXPECT_EQ(entry.code, QBA_ERR_NO_NAME);
    qba_result_free(plan);
    EXPECT_FALSE(std::filesystem::exists(destination)); // a plan writes nothing
}

TEST_F(Library, ExtractWritesTheTreeAndSaysWhatFailed)
{
    qba_result* result = nullptr;
    const std::string destination = folder / "out";
    EXPECT_EQ(qba_extract(archive, destination.c_str(), nullptr, &result), QBA_ERR_ENTRIES_FAILED);
    ASSERT_NE(result, nullptr);
    const auto tree = std::filesystem::path(destination) / "__game.qba";
    EXPECT_EQ(ReadFile(tree / "TEXT" / "MENU.TXT"), "menu");
    EXPECT_EQ(ReadFile(tree / "big.bin"), mixed.big);
    EXPECT_EQ(ReadFile(tree / "a.txt"), "third");
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "evil.txt"));
    qba_summary summary{};
    summary.struct_size = sizeof summary;
    ASSERT_EQ(qba_result_summary(result, &summary), QBA_OK);
    EXPECT_EQ(summary.entries, 7u);
    EXPECT_EQ(summary.attempted, 7u);
    EXPECT_EQ(summary.failed, 2u); // the one leaving its folder, the one without a name
    EXPECT_EQ(summary.written, 5u);
    std::vector<int> codes;
    for (size_t i = 0; i < qba_result_count(result); ++i) {
        qba_entry_result entry{};
        entry.struct_size = sizeof entry;
        ASSERT_EQ(qba_result_at(result, i, &entry), QBA_OK);
        if (entry.outcome == QBA_FAILED)
            codes.push_back(entry.code);
    }
    EXPECT_EQ(codes, (std::vector<int>{QBA_ERR_LEAVES_FOLDER, QBA_ERR_NO_NAME}));
    qba_result_free(result);

    // Selected entries only, keeping what is there.
    std::filesystem::remove(tree / "big.bin");
    {
        std::ofstream(tree / "TEXT" / "MENU.TXT") << "mine";
    }
    qba_extract_options options{};
    options.struct_size = sizeof options;
    options.selection.include = "TEXT\nbig.bin";
    options.keep = QBA_KEEP_OLD;
    // The entry without a name is attempted whatever the selection, and fails again.
    EXPECT_EQ(qba_extract(archive, destination.c_str(), &options, &result), QBA_ERR_ENTRIES_FAILED);
    summary.struct_size = sizeof summary;
    ASSERT_EQ(qba_result_summary(result, &summary), QBA_OK);
    EXPECT_EQ(summary.attempted, 2u);
    EXPECT_EQ(summary.written, 1u);
    EXPECT_EQ(summary.kept, 1u);
    EXPECT_EQ(ReadFile(tree / "TEXT" / "MENU.TXT"), "mine");
    EXPECT_EQ(ReadFile(tree / "big.bin"), mixed.big);
    qba_result_free(result);

    options.selection.include = "nothing-matches";
    options.selection.exclude = nullptr;
    EXPECT_EQ(qba_extract(archive, destination.c_str(), &options, &result), QBA_ERR_ENTRIES_FAILED);
    EXPECT_NE(std::string(qba_error_message()).find("1 of 1"), std::string::npos);
    qba_result_free(result);

    // A file where the destination should be.
    const std::string file = folder / "file";
    std::ofstream(file) << "x";
    EXPECT_EQ(qba_extract(archive, file.c_str(), nullptr, &result), QBA_ERR_DESTINATION);
    EXPECT_EQ(result, nullptr);
}

struct Calls {
    int count = 0;
    int finished = 0;
    uint64_t lastDone = 0;
    int stopAfter = -1;
};

int QBA_CALL Record(const qba_progress* progress, void* user)
{
    auto* calls = static_cast<Calls*>(user);
    ++calls->count;
    calls->finished += progress->finished;
    calls->lastDone = progress->entries_done;
    return calls->stopAfter >= 0 && calls->count > calls->stopAfter;
}

TEST(LibraryProgress, TheCallbackEndsOnceAndCanStopTheRun)
{
    ArchiveBuilder builder;
    for (int i = 0; i < 3000; ++i)
        builder.File(std::to_string(i) + ".txt", std::string(100, 'x'));
    const std::string bytes = builder.Bytes();
    qba_archive* archive = nullptr;
    ASSERT_EQ(qba_open_memory(bytes.data(), bytes.size(), "many.qba", 0, &archive), QBA_OK);
    TempFolder out;
    Calls calls;
    qba_extract_options options{};
    options.struct_size = sizeof options;
    options.progress = Record;
    options.user = &calls;
    qba_result* result = nullptr;
    ASSERT_EQ(qba_extract(archive, out.Path().string().c_str(), &options, &result), QBA_OK);
    EXPECT_EQ(calls.finished, 1);
    EXPECT_EQ(calls.lastDone, 3000u);
    EXPECT_GE(calls.count, 2); // the first entry and the end at least
    qba_result_free(result);

    // Asked to stop at its first call, the run ends early and says so.
    TempFolder again;
    Calls stopping;
    stopping.stopAfter = 0;
    options.user = &stopping;
    options.jobs = 4;
    EXPECT_EQ(qba_extract(archive, again.Path().string().c_str(), &options, &result), QBA_ERR_INTERRUPTED);
    ASSERT_NE(result, nullptr);
    qba_summary summary{};
    summary.struct_size = sizeof summary;
    ASSERT_EQ(qba_result_summary(result, &summary), QBA_OK);
    EXPECT_LT(summary.attempted, 3000u);
    qba_result_free(result);
    qba_close(archive);
}

TEST_F(Library, TestFindsWhatExtractionWouldRefuseWithCodes)
{
    qba_result* result = nullptr;
    ASSERT_EQ(qba_test(archive, nullptr, nullptr, &result), QBA_OK);
    std::vector<std::pair<int64_t, std::string>> found;
    for (size_t i = 0; i < qba_finding_count(result); ++i) {
        qba_finding finding{};
        finding.struct_size = sizeof finding;
        ASSERT_EQ(qba_finding_at(result, i, &finding), QBA_OK);
        if (!finding.warning)
            found.emplace_back(finding.entry, qba_code_name(finding.code));
    }
#if defined(_WIN32)
    // Names fold case there: A.TXT is a.txt's file too.
    const std::vector<std::pair<int64_t, std::string>> expected = {
        {1, "leaves-folder"}, {4, "duplicate-name"}, {5, "duplicate-name"}, {6, "no-name"}};
#else
    const std::vector<std::pair<int64_t, std::string>> expected = {
        {1, "leaves-folder"}, {5, "duplicate-name"}, {6, "no-name"}};
#endif
    EXPECT_EQ(found, expected);
    qba_summary summary{};
    summary.struct_size = sizeof summary;
    ASSERT_EQ(qba_result_summary(result, &summary), QBA_OK);
    EXPECT_EQ(summary.failed, expected.size());
    qba_result_free(result);

    qba_test_options options{};
    options.struct_size = sizeof options;
    options.selection.include = "TEXT\nno-such-entry";
    ASSERT_EQ(qba_test(archive, nullptr, &options, &result), QBA_ERR_NO_MATCH);
    EXPECT_NE(std::string(qba_error_message()).find("no-such-entry"), std::string::npos);
    qba_result_free(result);
}

TEST(LibraryVersion, IsTheProjectsVersion)
{
    EXPECT_EQ(std::string(qba_version()).substr(0, 2), std::to_string(QBA_VERSION_MAJOR) + ".");
}

} // namespace
