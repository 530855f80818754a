// The fixture that the tests of the real program share: a fresh folder for the test's files, and
// the program started with its main window ready (all eighteen controls made).
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/e2e/E2eHarness.h"
#include "tests/e2e/UserActions.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"

namespace e2e {

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = std::make_unique<RunningProgram>(ProductPath());
        HWND window = WaitForReadyMainWindow(*program);
        ASSERT_NE(window, nullptr) << "no main window with all its controls";
        main = std::make_unique<MainWindowView>(window);
    }

    // The program ends before its folder is removed.
    void TearDown() override { program.reset(); }

    // A folder below the test's folder as the dialogs show it: Windows form, ending in "\".
    std::string Folder(const std::string& below = "") const
    {
        return WindowsPath((below.empty() ? root : root / below).string()) + "\\";
    }

    void Write(const std::string& name, const std::string& bytes) const
    {
        qba::test::WriteBytesToFile((root / name).string(), bytes);
    }

    qba::test::TempFolder temp{"qba-e2e-"};
    const std::filesystem::path root = temp.Path();
    std::unique_ptr<RunningProgram> program;
    std::unique_ptr<MainWindowView> main;
};

} // namespace e2e
