#include "pack/DataPlacement.h"

#include <algorithm>

namespace qba {

namespace {

constexpr std::uint32_t kLargestAlignment = 64 * 1024;

enum class Place { Append, Unchanged, Changed };

// What a run of the new file's data holds, as the sweep finds it.
enum class Run { Original, Zeros, Piece };

// A range that begins or ends at `at`: one of the kept original ranges, one of the ranges that
// become zeros, or a changed piece in its home.
struct Event {
    std::uint64_t at = 0;
    Run kind = Run::Original;
    int delta = 0; // +1 begins, -1 ends
    std::size_t piece = 0;
};

std::uint64_t RoundUp(std::uint64_t at, std::uint64_t align)
{
    return (at + align - 1) / align * align;
}

} // namespace

std::uint32_t OriginalAlignment(const std::vector<EntryRecord>& records, std::uint64_t tablesEnd)
{
    std::uint32_t align = kLargestAlignment;
    bool any = false;
    for (const auto& record : records) {
        // Data that starts inside the tables (the header read as data) tells nothing of sectors.
        if (record.size == 0 || record.offset <= tablesEnd)
            continue;
        any = true;
        while (align > 1 && record.offset % align != 0)
            align /= 2;
    }
    return any ? align : 1;
}

std::optional<std::string> PlaceKeepingLayout(ArchiveLayout& layout,
                                              const std::vector<std::optional<PieceHome>>& homeOf,
                                              const OriginalLayout& original, const PlacementChoices& choices)
{
    if (auto problem = CheckTables(layout))
        return problem;
    if (choices.compact || !original.records)
        return PlaceData(layout, choices.align.value_or(1));
    const std::uint64_t align =
        choices.align.value_or(OriginalAlignment(*original.records, original.tablesEnd));
    const std::uint64_t tablesEnd = TablesEnd(layout.names, layout.records.size());
    const std::size_t count = layout.pieces.size();
    const auto home = [&](std::size_t p) -> const PieceHome* {
        return p < homeOf.size() && homeOf[p] && homeOf[p]->size > 0 && layout.pieces[p].size > 0 ? &*homeOf[p]
                                                                                                   : nullptr;
    };
    for (const auto& piece : layout.pieces)
        if (piece.size >= kMaxArchiveSize)
            return "a file of 4 GiB or more cannot be stored";

    // Which homes share a byte with another's: sorted by their start, a range meets an earlier
    // one when the furthest end before it lies past its start, a later one when the next starts
    // before its end.
    std::vector<std::size_t> byStart;
    for (std::size_t p = 0; p < count; ++p)
        if (home(p))
            byStart.push_back(p);
    std::sort(byStart.begin(), byStart.end(),
              [&](std::size_t a, std::size_t b) { return home(a)->offset < home(b)->offset; });
    std::vector<bool> shared(count, false);
    std::uint64_t furthest = 0;
    for (std::size_t k = 0; k < byStart.size(); ++k) {
        const PieceHome& h = *home(byStart[k]);
        const std::uint64_t end = std::uint64_t{h.offset} + h.size;
        if ((k > 0 && furthest > h.offset) || (k + 1 < byStart.size() && home(byStart[k + 1])->offset < end))
            shared[byStart[k]] = true;
        furthest = std::max(furthest, end);
    }

    std::vector<Place> place(count, Place::Append);
    std::uint64_t end = std::max(original.fileSize, tablesEnd); // of the data that stays in place
    std::uint64_t keptEnd = end; // with kept ranges past the original's end, which read as zeros
    for (std::size_t p = 0; p < count; ++p) {
        const PieceHome* h = home(p);
        if (!h || h->offset < tablesEnd)
            continue;
        if (h->unchanged && layout.pieces[p].size == h->size) {
            place[p] = Place::Unchanged;
            keptEnd = std::max(keptEnd, std::uint64_t{h->offset} + h->size);
        } else if (layout.pieces[p].size <= h->size && !shared[p]) {
            place[p] = Place::Changed;
            end = std::max(end, std::uint64_t{h->offset} + layout.pieces[p].size);
        }
    }
    keptEnd = std::max(keptEnd, end);

    // The runs of [tablesEnd, end): a changed piece where it stays, else the original's bytes
    // where an unchanged piece stays, else zeros over the original's entries and the tables it
    // had, else the original's bytes (gaps and what follows the last entry).
    std::vector<Event> events;
    const auto range = [&](std::uint64_t begin, std::uint64_t finish, Run kind, std::size_t piece) {
        begin = std::clamp(begin, tablesEnd, end);
        finish = std::clamp(finish, tablesEnd, end);
        if (begin >= finish)
            return;
        events.push_back({begin, kind, +1, piece});
        events.push_back({finish, kind, -1, piece});
    };
    for (std::size_t p = 0; p < count; ++p) {
        if (place[p] == Place::Append)
            continue;
        const PieceHome& h = *home(p);
        if (place[p] == Place::Unchanged)
            range(h.offset, std::uint64_t{h.offset} + h.size, Run::Original, p);
        else
            range(h.offset, std::uint64_t{h.offset} + layout.pieces[p].size, Run::Piece, p);
    }
    for (const auto& record : *original.records)
        range(record.offset, std::uint64_t{record.offset} + record.size, Run::Zeros, 0);
    range(tablesEnd, original.tablesEnd, Run::Zeros, 0);
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.at != b.at ? a.at < b.at : a.delta < b.delta; // ends first
    });

    std::vector<DataPiece> placed;
    std::vector<std::size_t> placedAt(count, 0);
    std::vector<bool> started(count, false);
    const auto addRun = [&](std::uint64_t from, std::uint64_t to, Run kind, std::size_t piece) {
        if (from >= to)
            return;
        DataPiece* last = placed.empty() ? nullptr : &placed.back();
        if (kind == Run::Piece) {
            if (started[piece])
                return; // the same piece, met again after an event inside it
            started[piece] = true;
            placedAt[piece] = placed.size();
            placed.push_back(std::move(layout.pieces[piece]));
            placed.back().offset = from;
            return;
        }
        if (last && last->offset + last->size == from &&
            ((kind == Run::Zeros && last->zeros) || (kind == Run::Original && last->InPlace()))) {
            last->size += to - from;
            last->original.size = static_cast<std::uint32_t>(last->size);
            return;
        }
        DataPiece run;
        run.offset = from;
        run.size = to - from;
        run.zeros = kind == Run::Zeros;
        run.fromOriginal = kind == Run::Original;
        if (run.fromOriginal) {
            run.original.offset = static_cast<std::uint32_t>(from);
            run.original.size = static_cast<std::uint32_t>(run.size);
        }
        placed.push_back(std::move(run));
    };
    if (end > kMaxArchiveSize)
        return "the data would end past 4 GiB, beyond the archive's 32-bit offsets";
    // Whole pieces are moved into `placed` only once nothing can fail any more: the checks of
    // what is appended come first.
    std::uint64_t appendAt = keptEnd;
    bool anyAppended = false;
    for (std::size_t p = 0; p < count; ++p) {
        if (place[p] != Place::Append || layout.pieces[p].size == 0)
            continue;
        appendAt = RoundUp(appendAt, align) + layout.pieces[p].size;
        anyAppended = true;
        if (appendAt > kMaxArchiveSize)
            return "the data would end past 4 GiB, beyond the archive's 32-bit offsets";
    }

    int original_ = 0, zeros = 0, inPiece = 0;
    std::size_t activePiece = 0;
    std::uint64_t at = tablesEnd;
    const auto current = [&] {
        return inPiece > 0 ? Run::Piece : original_ > 0 ? Run::Original : zeros > 0 ? Run::Zeros : Run::Original;
    };
    for (std::size_t e = 0; e < events.size();) {
        const std::uint64_t next = events[e].at;
        addRun(at, next, current(), activePiece);
        at = next;
        for (; e < events.size() && events[e].at == next; ++e) {
            const Event& event = events[e];
            int& counter = event.kind == Run::Piece ? inPiece : event.kind == Run::Original ? original_ : zeros;
            counter += event.delta;
            if (event.kind == Run::Piece && event.delta > 0)
                activePiece = event.piece;
        }
    }
    addRun(at, end, current(), activePiece);
    at = end;

    if (anyAppended) {
        addRun(at, RoundUp(keptEnd, align), Run::Zeros, 0);
        at = RoundUp(keptEnd, align);
    }
    for (std::size_t p = 0; p < count; ++p) {
        if (place[p] != Place::Append)
            continue;
        if (layout.pieces[p].size > 0) {
            const std::uint64_t start = RoundUp(at, align);
            addRun(at, start, Run::Zeros, 0);
            at = start;
        }
        placedAt[p] = placed.size();
        placed.push_back(std::move(layout.pieces[p]));
        placed.back().offset = at;
        at += placed.back().size;
    }

    for (std::size_t j = 0; j < layout.records.size(); ++j) {
        if (!layout.pieceOf[j])
            continue;
        const std::size_t p = *layout.pieceOf[j];
        EntryRecord& record = layout.records[j];
        if (place[p] == Place::Unchanged) {
            record.offset = home(p)->offset;
            record.size = home(p)->size;
            layout.pieceOf[j].reset();
            continue;
        }
        record.offset = static_cast<std::uint32_t>(placed[placedAt[p]].offset);
        record.size = static_cast<std::uint32_t>(placed[placedAt[p]].size);
        layout.pieceOf[j] = placedAt[p];
    }
    layout.pieces = std::move(placed);
    return std::nullopt;
}

} // namespace qba
