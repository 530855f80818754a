// The folder in which a writable mount keeps its changes, and what they come to for update.
//
// The folder holds:
//   info     the archive it was made for: path, size, modification time and identity, so that
//            an overlay is never applied to an archive that changed meanwhile;
//   journal  the changes to the archive's own files and folders, one record each, in the order
//            they were made: a whiteout (a file or folder removed) or a rename (one record for a
//            folder, whatever it holds);
//   tree/    every file written or created, whole, at its path in the mount, and new folders;
//   tmp/     copies being made, renamed into tree/ once complete (never part of the changes);
//   status   the server's pid, then the commit's result and its report;
//   log      the commit's report.
// Paths are the mount's, below its root, with "/" between their names. Portable: the server
// writes the folder (Linux), and a left overlay is applied or discarded on any system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qba {

inline constexpr const char* kOverlayInfo = "info";
inline constexpr const char* kOverlayJournal = "journal";
inline constexpr const char* kOverlayTree = "tree";
inline constexpr const char* kOverlayTemp = "tmp";
inline constexpr const char* kOverlayStatus = "status";
inline constexpr const char* kOverlayLog = "log";

// The archive as it was when the overlay was made.
struct OverlayBase {
    std::string archive; // its absolute path
    std::uint64_t size = 0;
    std::int64_t modified = 0; // nanoseconds since 1970
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const OverlayBase&) const = default;
};

std::string FormatOverlayBase(const OverlayBase& base);
std::optional<OverlayBase> ParseOverlayBase(std::string_view text);

struct OverlayRecord {
    enum class Kind { Whiteout, Rename };
    Kind kind = Kind::Whiteout;
    std::string path;
    std::string to; // a rename's new path
};

// One record as the journal holds it: a kind letter, then each path ended by a NUL byte (a
// path holds none), so that a record cut short by a crash is seen as such and left out.
std::string FormatOverlayRecord(const OverlayRecord& record);
// The records of a journal, without a last one cut short.
std::vector<OverlayRecord> ParseOverlayJournal(std::string_view journal);

// A file of the mounted archive: its path in the mount and the entry it shows.
struct OverlayFile {
    std::string path;
    std::size_t entry = 0;
};

// What the journal leaves of the archive's tree: each path, with the entry of a file or nothing
// for a folder.
using OverlayNodes = std::map<std::string, std::optional<std::size_t>>;

// The archive's files (and the folders on their way) with the journal's records applied in order.
OverlayNodes ReplayOverlay(const std::vector<OverlayFile>& base, const std::vector<OverlayRecord>& journal);

// The changes as update takes them.
struct OverlayChanges {
    std::vector<std::size_t> removed;                          // entries, by index
    std::vector<std::pair<std::size_t, std::string>> renamed; // an entry and its new path
    std::vector<std::string> files;                            // paths below tree/
    bool Empty() const { return removed.empty() && renamed.empty() && files.empty(); }
};

// The changes that make the archive of `base` into the replayed tree with `written` files (the
// files below tree/). An entry removed whose path now holds a written file, and no other entry,
// is that file's entry still: an editor that moves the old file away, writes the new one and then
// removes the old one has changed the entry's bytes, as a save over it does.
OverlayChanges ChangesOf(const std::vector<OverlayFile>& base, const OverlayNodes& replayed,
                         const std::vector<std::string>& written);

} // namespace qba
