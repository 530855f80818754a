// The top-level failure report of the real start-up and loop, with failures injected by the
// test-only FailureProbe.exe, and the boxes of a start-up that cannot make its window.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "tests/e2e/E2eHarness.h"

using namespace e2e;

namespace {

// The size of the probe's image in memory, from its PE header: a code address relative to the
// module lies below it.
std::uint32_t SizeOfImage(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    IMAGE_DOS_HEADER dos{};
    file.read(reinterpret_cast<char*>(&dos), sizeof dos);
    IMAGE_NT_HEADERS32 nt{};
    file.seekg(dos.e_lfanew);
    file.read(reinterpret_cast<char*>(&nt), sizeof nt);
    return nt.OptionalHeader.SizeOfImage;
}

struct ReportCase {
    const char* mode;
    const char* kind;
    const char* messageLine; // the second line, with the "." the report adds where needed
};

class FailureReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureReportTest, ShowsOneOwnerlessTaskModalBoxThenEndsWithExitCodeOne)
{
    const ReportCase& c = GetParam();
    const std::string probe = TestProgramPath("FailureProbe.exe");
    RunningProgram program(probe, c.mode);
    HWND mainWindow = program.WaitForMainWindow();
    ASSERT_NE(mainWindow, nullptr);

    HWND box = program.WaitForBox("Application Error");
    ASSERT_NE(box, nullptr) << "no report for " << c.mode;
    EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
    // Task-modal: the program's other windows are disabled while the box is up.
    EXPECT_FALSE(IsWindowEnabled(mainWindow));

    const std::string text = BoxText(box);
    std::smatch match;
    const std::regex form(std::string("Exception ") + c.kind +
                          " in module FailureProbe\\.exe at ([0-9A-F]{8})\\.\r\n" + c.messageLine + "\r\n");
    ASSERT_TRUE(std::regex_match(text, match, form)) << text;
    const unsigned long address = std::stoul(match[1].str(), nullptr, 16);
    EXPECT_GT(address, 0u);
    EXPECT_LT(address, SizeOfImage(probe)) << "the address is relative to the module";

    PressButton(box, IDOK);
    EXPECT_EQ(program.WaitForExit(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    InjectedFailures, FailureReportTest,
    ::testing::Values(
        // An allocation that cannot be met names the allocator's failure, not its own message.
        ReportCase{"out-of-memory", "std::bad_alloc", "Out of memory\\."},
        ReportCase{"failure", "std::runtime_error", "Disk gone\\."},
        // A message that ends in "." gets no second one.
        ReportCase{"failure-with-stop", "std::runtime_error", "Disk gone\\."},
        // A processor fault that nothing handles reaches the same report.
        ReportCase{"access-violation", "EXCEPTION_ACCESS_VIOLATION", "Access violation\\."}),
    [](const auto& info) {
        std::string name = info.param.mode;
        for (char& ch : name)
            if (ch == '-')
                ch = '_';
        return name;
    });

// Without a class or a main window nothing could be shown or closed: the program says so.
TEST(StartUpFailure, ClassOrMainWindowThatCannotBeMadeIsReportedAndEndsWithExitCodeOne)
{
    const struct {
        const char* mode;
        const char* text;
    } cases[] = {{"class-taken", "The program's window class could not be registered."},
                 {"window-refused", "The program's main window could not be created."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        RunningProgram program(TestProgramPath("FailureProbe.exe"), c.mode);
        HWND box = program.WaitForBox("Error");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(BoxText(box), c.text);
        EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
        EXPECT_EQ(program.WaitForMainWindow(Milliseconds{0}), nullptr);
        PressButton(box, IDOK);
        EXPECT_EQ(program.WaitForExit(), 1u);
    }
}

} // namespace
