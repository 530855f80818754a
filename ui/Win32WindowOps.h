// The extraction run's window operations over the real controls of the main window, the shared
// message record and the button tips.
#pragma once

#include <cstdint>
#include <optional>

#include "interfaces/WindowOps.h"

namespace qba::ui {

class Win32WindowOps : public qba::WindowOps {
public:
    std::string ReadField(qba::TextField field) override;
    int CountArchives() override;
    std::string ArchiveItem(int index) override;
    void SelectArchive(int index) override;
    void SetBar(qba::ProgressBar bar, std::uint32_t position) override;
    void EnablePicker(qba::PickerButton button, bool enabled) override;
    void SetExtractCaption(const std::string& caption) override;
    void SetExtractTip(const std::string& tip) override;
    void ShowMessage(const std::string& text, const std::string& title, qba::MessageIcon icon) override;
    bool MessageFits(const std::string& text) override;
    void PumpMessages() override;

private:
    // What this run last set each bar to (current archive, total): a position it shows already
    // is not sent again, which after every entry of a large archive it mostly is.
    std::optional<std::uint32_t> barShown_[2];
};

} // namespace qba::ui
