// The one plan of an archive at a destination: what the recording tree refuses and why, which
// earlier entry a file replaces, that a refused entry makes nothing, and the writers' order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/ArchiveReader.h"
#include "extract/ArchivePlan.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/MemoryFileSystem.h"

using namespace qba;
using qba::test::BuildArchive;
using qba::test::MemoryFileSystem;
using qba::test::StoredFile;

namespace {

constexpr std::uint32_t kNone = PlannedEntry::kNone;

// A destination with a file system's limits: Linux's, or Windows' names.
class LimitedFileSystem : public MemoryFileSystem {
public:
    explicit LimitedFileSystem(bool windows) : windows_(windows) {}
    NameLimits Limits() const override
    {
        NameLimits limits;
        limits.windowsNames = windows_;
        limits.longestPath = 4095;
        limits.longestFolder = 4095;
        limits.longestComponent = 255;
        return limits;
    }

private:
    bool windows_;
};

// What the plan says of one entry, in a form a table can hold.
struct Planned {
    bool write;
    PlanConflict conflict = PlanConflict::None;
    std::uint32_t other = kNone;    // the conflict's earlier entry, or the entry replaced
    bool operator==(const Planned&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Planned& p)
{
    return out << "{write " << p.write << ", conflict " << static_cast<int>(p.conflict) << ", other "
               << p.other << "}";
}

struct Case {
    const char* what;
    bool windows;
    std::vector<std::string> names;
    std::vector<Planned> expected;
};

class ArchivePlanTest : public ::testing::Test {
protected:
    ArchivePlan Plan(bool windows, const std::vector<std::string>& names, LimitedFileSystem*& used)
    {
        std::vector<StoredFile> files;
        for (const auto& name : names)
            files.push_back({name, "data of " + name});
        fileSystems_.push_back(std::make_unique<LimitedFileSystem>(windows));
        used = fileSystems_.back().get();
        used->AddFile("C:\\a.qba", BuildArchive(files));
        readers_.push_back(std::make_unique<ArchiveReader>(*used));
        ArchiveReader& reader = *readers_.back();
        EXPECT_TRUE(reader.Open("C:\\a.qba") && reader.ReadHeader() && reader.ReadNames() &&
                    reader.ReadEntryTable());
        PlanRules rules;
        rules.outputFolder = "C:\\Out\\__a.qba\\";
        return PlanArchive(reader, rules, *used);
    }

    std::vector<std::unique_ptr<LimitedFileSystem>> fileSystems_;
    std::vector<std::unique_ptr<ArchiveReader>> readers_;
};

TEST_F(ArchivePlanTest, RefusalsAndReplacementsAsTheTreeWouldMeetThem)
{
    const std::string x256(256, 'x');
    const Planned ok{true};
    const auto replaces = [](std::uint32_t j) { return Planned{true, PlanConflict::None, j}; };
    const auto refused = [](PlanConflict c, std::uint32_t other = kNone) { return Planned{false, c, other}; };
    const std::vector<Case> cases = {
        // The refused long name makes no folder "A", so the file "A" is written.
        {"a refused entry makes no folder", false, {"A/", "A/" + x256, "A"},
         {refused(PlanConflict::NamesAFolder), refused(PlanConflict::ComponentTooLong), ok}},
        {"file then folder", false, {"a", "a/b"}, {ok, refused(PlanConflict::FileOnTheWay, 0)}},
        {"folder then file", false, {"a/b", "a"}, {ok, refused(PlanConflict::FolderHere, 0)}},
        {"the last one written is replaced", false, {"d/f", "d\\f", "d//./f"}, {ok, replaces(0), replaces(1)}},
        {"case counts on Linux", false, {"A/f", "a/f"}, {ok, ok}},
        {"case folds on Windows", true, {"A/f", "a/F", "a./f "}, {ok, replaces(0), replaces(1)}},
        {"a file in the way, in another case", true, {"Dir", "dir/f"}, {ok, refused(PlanConflict::FileOnTheWay, 0)}},
        {"a name ending in \".\"", false, {"a/."}, {refused(PlanConflict::EndsInDot)}},
        {"a leading separator names the folder below", false, {"/x", "x"}, {ok, replaces(0)}},
        {"a character Windows refuses", true, {"a?b", "ok"}, {refused(PlanConflict::ForbiddenCharacter), ok}},
        {"written on Linux", false, {"a?b"}, {ok}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LimitedFileSystem* fileSystem = nullptr;
        const ArchivePlan plan = Plan(c.windows, c.names, fileSystem);
        ASSERT_EQ(plan.entries.size(), c.expected.size());
        std::uint64_t bytes = 0;
        for (std::size_t j = 0; j < c.expected.size(); ++j) {
            const PlannedEntry& e = plan.entries[j];
            const Planned got{e.write, e.conflict, e.write ? e.replaces : e.other};
            EXPECT_EQ(got, c.expected[j]) << "entry " << j << " " << c.names[j];
            EXPECT_EQ(e.hasRefusal, !e.write);
            if (e.write)
                bytes += ("data of " + c.names[j]).size();
        }
        EXPECT_EQ(plan.bytesToWrite, bytes) << "refused entries are not counted";
        EXPECT_TRUE(fileSystem->Files().size() == 1 && fileSystem->Folders().empty()) << "the plan makes nothing";
    }
}

TEST_F(ArchivePlanTest, WritersWaitForWhatMayMeet)
{
    // On Linux "A" and "a" are two files; a writer still keeps them in order, as a destination
    // that folds case would make them one. A name beyond ASCII waits for everything before it,
    // and everything after it waits for it. A refused entry waits for nothing.
    LimitedFileSystem* fileSystem = nullptr;
    const ArchivePlan plan =
        Plan(false, {"A/one", "b/two", "a/ONE", "c/three", "b", "d/\xC3\xA9", "e/four"}, fileSystem);
    const std::vector<std::uint32_t> meets = {kNone, kNone, 0, kNone, kNone, 4, 5};
    for (std::size_t j = 0; j < meets.size(); ++j)
        EXPECT_EQ(plan.entries[j].meets, meets[j]) << "entry " << j;
    EXPECT_EQ(plan.entries[4].conflict, PlanConflict::FolderHere);
    const std::vector<bool> folders = {true, true, true, true, false, true, true};
    for (std::size_t j = 0; j < folders.size(); ++j)
        EXPECT_EQ(plan.entries[j].makesFolders, folders[j]) << "entry " << j;
    EXPECT_EQ(FinalEntries(plan), (std::vector<bool>{true, true, true, true, false, true, true}));
}

} // namespace
