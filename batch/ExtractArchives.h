// The Extract button's batch run: checks the fields and the free space, switches the window to
// its running state, extracts every listed archive in list order, reports, and puts the window
// back. It runs on the window's one thread and pumps the window's messages between entries.
#pragma once

#include <cstdint>

#include "extract/Extractor.h"
#include "interfaces/FileSystem.h"
#include "interfaces/WindowOps.h"

namespace qba {

// 1 while a run is active and no cancel has been confirmed. The run sets it when it switches to
// the running state and clears it as its last step; the window clears it on a confirmed cancel.
extern std::uint8_t BusyFlag;

// True from the start of a run's checks to its last step, whatever the busy flag says. A second
// Extract command in that time does not start a second run inside the first.
bool ExtractionRunActive();

// A progress bar's position for `part` of `whole`: both converted exactly to long double (a 64-bit
// significand), divided, multiplied by 100, truncated toward zero; the low 32 bits of that.
// `whole` must not be 0.
std::uint32_t BarPosition(std::uint64_t part, std::uint64_t whole);

// `options` are the engine's for every archive of the batch; the window passes a name conversion
// only where the system's ANSI code page is not the one stored names are in.
void ExtractArchives(WindowOps& window, FileSystem& fileSystem, const ExtractOptions& options = {});

} // namespace qba
