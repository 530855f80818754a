// The window as the extraction run sees it. The real program implements this over its
// controls; tests implement it with a recording fake.
#pragma once

#include <cstdint>
#include <string>

namespace qba {

enum class TextField { Path, SaveTo };
enum class ProgressBar { CurrentArchive, Total };
enum class PickerButton { Archives, Destination };
enum class MessageIcon { Error, Information };

// The Extract button's two tips: set at start-up and after a run, and while a run goes on.
inline constexpr const char* kStartExtractingTip = "Start Extracting";
inline constexpr const char* kAbortExtractingTip = "Abort Extracting";

class WindowOps {
public:
    virtual ~WindowOps() = default;
    // The field's text, cut to its first 259 characters.
    virtual std::string ReadField(TextField field) = 0;
    virtual int CountArchives() = 0;
    virtual std::string ArchiveItem(int index) = 0;
    virtual void SelectArchive(int index) = 0;
    // Position in the bars' range 0 to 100.
    virtual void SetBar(ProgressBar bar, std::uint32_t position) = 0;
    virtual void EnablePicker(PickerButton button, bool enabled) = 0;
    virtual void SetExtractCaption(const std::string& caption) = 0;
    // Replaces the Extract button's tip: delete, then add with the new text.
    virtual void SetExtractTip(const std::string& tip) = 0;
    // A modal box with an OK button owned by the main window.
    virtual void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon) = 0;
    // Whether such a box with this text fits the screen's work area whole, its OK button too.
    virtual bool MessageFits(const std::string& text) = 0;
    // Dispatches every message waiting for the main window and its controls.
    virtual void PumpMessages() = 0;
};

} // namespace qba
