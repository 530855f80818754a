#include "archive/ArchiveWriter.h"

#include <algorithm>
#include <random>

#include "archive/ReadAhead.h"

namespace qba {

namespace {

void PutU16(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void PutU32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void PutName(std::string& out, const std::string& name)
{
    PutU16(out, static_cast<std::uint32_t>(name.size()));
    out += name;
}

void PutRecord(std::string& out, const EntryRecord& record)
{
    PutU32(out, record.firstWord);
    PutU32(out, record.secondWord);
    PutU32(out, record.size);
    PutU32(out, record.offset);
    PutU32(out, record.nameIndex);
}

constexpr int kTemporaryNameAttempts = 100;

WriteResult Failure(const std::string& where, const std::string& reason)
{
    return {WriteStatus::Failed, where, reason};
}

const char* const kCannotWrite = "cannot write the archive (is the disk full?)";

// Entries of the original this large are copied by the system, in steps of this size (between
// which Ctrl+C is looked at).
constexpr std::uint64_t kCopyByTheSystem = 64 * 1024;
constexpr std::uint64_t kCopyStep = 16 << 20;

} // namespace

std::uint64_t TablesEnd(const std::vector<std::string>& names, std::uint64_t recordCount)
{
    std::uint64_t end = kHeaderSize + recordCount * kRecordSize;
    for (const auto& name : names)
        end += kNameLengthSize + name.size();
    return end;
}

std::string TableBytes(const ArchiveLayout& layout)
{
    std::string tables;
    tables.reserve(static_cast<std::size_t>(TablesEnd(layout.names, layout.records.size())));
    const auto count = static_cast<std::uint32_t>(layout.records.size());
    PutU32(tables, count);
    PutU32(tables, count);
    for (const auto& name : layout.names)
        PutName(tables, name);
    for (const auto& record : layout.records)
        PutRecord(tables, record);
    return tables;
}

std::optional<std::string> CheckTables(const ArchiveLayout& layout)
{
    const std::uint64_t count = layout.records.size();
    if (layout.names.size() != count || layout.pieceOf.size() != count)
        return "the archive would hold " + std::to_string(layout.names.size()) + " names for " +
               std::to_string(count) + " entries";
    if (count > kMaxEntryCount)
        return "more than 4,294,967,295 entries";
    for (const auto& name : layout.names)
        if (name.size() > kMaxNameLength)
            return "a name is longer than 65,535 bytes";
    return std::nullopt;
}

std::optional<std::string> PlaceData(ArchiveLayout& layout, std::uint32_t align)
{
    if (auto problem = CheckTables(layout))
        return problem;
    const std::uint64_t step = align == 0 ? 1 : align;
    std::vector<std::uint64_t> offsets;
    offsets.reserve(layout.pieces.size());
    std::uint64_t at = TablesEnd(layout.names, layout.records.size());
    std::size_t padding = 0;
    for (const auto& piece : layout.pieces) {
        if (piece.size >= kMaxArchiveSize)
            return "a file of 4 GiB or more cannot be stored";
        const std::uint64_t start = piece.size == 0 ? at : (at + step - 1) / step * step;
        padding += start != at ? 1 : 0;
        offsets.push_back(start);
        at = start + piece.size;
        if (at > kMaxArchiveSize)
            return "the data would end past 4 GiB, beyond the archive's 32-bit offsets";
    }
    for (std::size_t j = 0; j < layout.records.size(); ++j) {
        if (!layout.pieceOf[j])
            continue;
        const std::size_t piece = *layout.pieceOf[j];
        layout.records[j].size = static_cast<std::uint32_t>(layout.pieces.at(piece).size);
        layout.records[j].offset = static_cast<std::uint32_t>(offsets[piece]);
    }
    // The zeros that align the pieces become pieces of their own, between them.
    if (padding == 0) {
        for (std::size_t k = 0; k < layout.pieces.size(); ++k)
            layout.pieces[k].offset = offsets[k];
        return std::nullopt;
    }
    std::vector<DataPiece> placed;
    placed.reserve(layout.pieces.size() + padding);
    std::vector<std::size_t> movedTo(layout.pieces.size());
    at = TablesEnd(layout.names, layout.records.size());
    for (std::size_t k = 0; k < layout.pieces.size(); ++k) {
        if (offsets[k] != at) {
            DataPiece zeros;
            zeros.zeros = true;
            zeros.offset = at;
            zeros.size = offsets[k] - at;
            placed.push_back(std::move(zeros));
        }
        movedTo[k] = placed.size();
        placed.push_back(std::move(layout.pieces[k]));
        placed.back().offset = offsets[k];
        at = offsets[k] + placed.back().size;
    }
    for (auto& piece : layout.pieceOf)
        if (piece)
            piece = movedTo[*piece];
    layout.pieces = std::move(placed);
    return std::nullopt;
}

namespace {

// Why a layout cannot be written as placed: its pieces must follow one another from the end of
// the tables on.
std::optional<std::string> Misplaced(const ArchiveLayout& layout)
{
    std::uint64_t at = TablesEnd(layout.names, layout.records.size());
    for (const auto& piece : layout.pieces) {
        if (piece.offset != at)
            return "the data is not placed where it is written (at " + std::to_string(at) + ", not " +
                   std::to_string(piece.offset) + ")";
        at += piece.size;
    }
    return std::nullopt;
}

} // namespace

ArchiveWriter::ArchiveWriter(FileSystem& fileSystem, std::size_t bufferSize)
    : fileSystem_(fileSystem), bufferSize_(std::max<std::size_t>(bufferSize, 1))
{}

std::optional<WriteResult> ArchiveWriter::WriteTables(const ArchiveLayout& layout, WritableFile& file,
                                                      const std::string& outPath)
{
    // The tables (a few dozen bytes per entry) go out in writes of about kTablesStep bytes,
    // built one after another in one text: never all of them in memory at once.
    constexpr std::size_t kTablesStep = 256 << 10;
    std::string tables;
    tables.reserve(static_cast<std::size_t>(kTablesStep + kNameLengthSize + kMaxNameLength));
    const auto put = [&](bool last) {
        if (!last && tables.size() < kTablesStep)
            return true;
        const bool written = file.Write(tables.data(), tables.size()) == tables.size();
        tables.clear();
        return written;
    };
    const auto count = static_cast<std::uint32_t>(layout.records.size());
    PutU32(tables, count);
    PutU32(tables, count);
    for (const auto& name : layout.names) {
        PutName(tables, name);
        if (!put(false))
            return Failure(outPath, kCannotWrite);
    }
    for (const auto& record : layout.records) {
        PutRecord(tables, record);
        if (!put(false))
            return Failure(outPath, kCannotWrite);
    }
    if (!put(true))
        return Failure(outPath, kCannotWrite);
    return std::nullopt;
}

std::optional<WriteResult> ArchiveWriter::Drain(WritableFile& file, const std::string& outPath,
                                                WriteProgress& progress)
{
    if (filled_ == 0)
        return std::nullopt;
    if (file.Write(buffer_.data(), filled_) != filled_)
        return Failure(outPath, kCannotWrite);
    progress.Wrote(filled_);
    filled_ = 0;
    return std::nullopt;
}

std::string ArchiveWriter::WithReason(const std::string& what) const
{
    const std::string why = fileSystem_.LastErrorText();
    return why.empty() ? what : what + ": " + why;
}

std::optional<WriteResult> ArchiveWriter::CopyPiece(const DataPiece& piece, WritableFile& file,
                                                    const std::string& outPath, WriteProgress& progress,
                                                    ArchiveReader* original, PieceFiles* files)
{
    std::unique_ptr<ReadableFile> source;
    if (piece.IsFile()) {
        std::string why;
        source = files ? files->Open(piece, why) : fileSystem_.OpenForReading(sourceRoot_ + piece.sourcePath);
        if (!source)
            return Failure(sourceRoot_ + piece.sourcePath, files ? why : WithReason(kCannotRead));
        if (source->Size() != piece.size)
            return Failure(sourceRoot_ + piece.sourcePath, kChangedAsRead);
    } else if (piece.fromOriginal && !original) {
        return Failure(outPath, "no original archive to copy an entry from");
    }
    // The original's bytes of a large entry are copied by the system, file to file, where it
    // can (an update copies most of an archive unchanged); the rest goes through the buffer.
    std::uint64_t copied = 0;
    if (piece.fromOriginal && original->File() && piece.size >= kCopyByTheSystem) {
        if (auto failed = Drain(file, outPath, progress))
            return failed;
        const std::uint64_t inFile = original->BytesInFile(piece.original);
        while (copied < inFile) {
            if (!progress.KeepGoing())
                return WriteResult{WriteStatus::Interrupted, outPath, "interrupted"};
            const auto step = file.CopyFrom(*original->File(), std::uint64_t{piece.original.offset} + copied,
                                            std::min<std::uint64_t>(inFile - copied, kCopyStep));
            if (!step)
                break;
            if (*step == 0)
                return Failure(outPath, kCannotWrite);
            copied += *step;
            progress.Wrote(*step);
        }
    }
    // Pieces are gathered in the one buffer and written when it is full, so that many small
    // files cost few writes.
    for (std::uint64_t from = copied; from < piece.size;) {
        if (!progress.KeepGoing())
            return WriteResult{WriteStatus::Interrupted, outPath, "interrupted"};
        if (filled_ == buffer_.size())
            if (auto failed = Drain(file, outPath, progress))
                return failed;
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size - from, buffer_.size() - filled_));
        unsigned char* into = buffer_.data() + filled_;
        if (piece.zeros) {
            std::fill_n(into, size, 0);
        } else if (source) {
            if (source->ReadAt(from, into, size) != size)
                return Failure(sourceRoot_ + piece.sourcePath, kChangedAsRead);
        } else {
            // Bytes of the original entry that its archive does not hold read as zero, as they
            // are extracted.
            original->ReadEntryPiece(piece.original, static_cast<std::uint32_t>(from), into,
                                     static_cast<std::uint32_t>(size));
        }
        filled_ += size;
        from += size;
    }
    // A file that grew while it was copied would be stored cut short; one written to at the same
    // size, partly old and partly new.
    unsigned char more = 0;
    if (source && (source->ReadAt(piece.size, &more, 1) != 0 || source->StateNow() != source->OpenedState()))
        return Failure(sourceRoot_ + piece.sourcePath, kChangedAsRead);
    return std::nullopt;
}

std::optional<WriteResult> ArchiveWriter::CopyPieces(const ArchiveLayout& layout, WritableFile& file,
                                                     const std::string& outPath, WriteProgress& progress,
                                                     ArchiveReader* original, PieceFiles* files)
{
    const bool allFiles = std::all_of(layout.pieces.begin(), layout.pieces.end(),
                                      [](const DataPiece& piece) { return piece.IsFile(); });
    std::vector<std::unique_ptr<PieceFiles>> readerFiles; // each reader's own, where there are such
    std::unique_ptr<ReadAhead> ahead;                     // ends (its readers stopped) before them
    // Read ahead where every piece is a file: the original's entries of an update or a repack
    // are copied by the system (CopyPiece) rather than through the ring, and zeros need no read.
    if (threads_ && readers_ > 0 && layout.pieces.size() > 1 && allFiles) {
        std::vector<ReadAhead::OpenFunction> opens;
        for (unsigned r = 0; files && r < readers_; ++r) {
            auto own = files->ForAnotherThread();
            if (!own)
                break;
            PieceFiles* each = own.get();
            readerFiles.push_back(std::move(own));
            opens.push_back(
                [each](const DataPiece& piece, std::string& why) { return each->Open(piece, why); });
        }
        if (opens.size() < readers_) {
            opens.clear();
            opens.push_back([this, files](const DataPiece& piece, std::string& why) {
                if (files)
                    return files->Open(piece, why);
                auto source = fileSystem_.OpenForReading(sourceRoot_ + piece.sourcePath);
                if (!source)
                    why = WithReason(kCannotRead);
                return source;
            });
        }
        ahead = ReadAhead::Start(*threads_, readers_, layout.pieces, layout.sourceRoot, std::move(opens));
    }
    if (!ahead) {
        buffer_.resize(bufferSize_); // only here: reading ahead writes from its own ring
        filled_ = 0;
        for (const auto& piece : layout.pieces)
            if (auto failed = CopyPiece(piece, file, outPath, progress, original, files))
                return failed;
        return Drain(file, outPath, progress);
    }
    for (;;) {
        if (!progress.KeepGoing())
            return WriteResult{WriteStatus::Interrupted, outPath, "interrupted"};
        const ReadAhead::Span span = ahead->Next();
        if (span.failure)
            return span.failure;
        if (span.size == 0)
            return std::nullopt;
        if (file.Write(span.data, span.size) != span.size)
            return Failure(outPath, kCannotWrite);
        progress.Wrote(span.size);
        ahead->Consumed(span.size);
    }
}

WriteResult ArchiveWriter::Write(const ArchiveLayout& layout, const std::string& outPath,
                                 WriteProgress& progress, ArchiveReader* original, PieceFiles* files)
{
    return WriteLayout(layout, nullptr, outPath, progress, original, files);
}

WriteResult ArchiveWriter::Write(ArchiveLayout&& layout, const std::string& outPath, WriteProgress& progress,
                                 ArchiveReader* original, PieceFiles* files)
{
    return WriteLayout(layout, &layout, outPath, progress, original, files);
}

WriteResult ArchiveWriter::WriteLayout(const ArchiveLayout& layout, ArchiveLayout* spent,
                                       const std::string& outPath, WriteProgress& progress,
                                       ArchiveReader* original, PieceFiles* files)
{
    // The new archive is written beside the destination, so that the rename stays within one
    // folder: without a name where the system allows, so that a killed run leaves nothing, and
    // otherwise under a name of our own, which two runs never share.
    std::random_device random;
    const auto temporaryName = [&] { return outPath + ".tmp" + std::to_string(random() % 1000000000u); };
    std::string temporary;
    std::unique_ptr<WritableFile> file = fileSystem_.CreateUnnamedFile(outPath);
    const bool unnamed = file != nullptr;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && !file; ++attempt) {
        temporary = temporaryName();
        file = fileSystem_.CreateNewFile(temporary);
    }
    if (!file)
        return Failure(outPath, WithReason("cannot create a temporary file beside the archive"));
    progress.Reached(WriteStep::Created, temporary);

    sourceRoot_ = layout.sourceRoot;
    const auto abandon = [&](WriteResult result) {
        file.reset();
        if (!temporary.empty())
            fileSystem_.RemoveFile(temporary);
        progress.Reached(WriteStep::Removed, temporary);
        return result;
    };
    const auto interrupted = [&] { return abandon({WriteStatus::Interrupted, outPath, "interrupted"}); };
    if (const auto misplaced = Misplaced(layout))
        return abandon(Failure(outPath, *misplaced));
    if (auto failed = WriteTables(layout, *file, outPath))
        return abandon(*failed);
    progress.Reached(WriteStep::Copying, temporary);
    if (spent) {
        std::vector<std::string>().swap(spent->names);
        std::vector<EntryRecord>().swap(spent->records);
        std::vector<std::optional<std::size_t>>().swap(spent->pieceOf);
    }
    if (auto failed = CopyPieces(layout, *file, outPath, progress, original, files))
        return abandon(*failed);
    if (!progress.KeepGoing())
        return interrupted();
    // The entries kept from the original must be those of the tables read from it.
    if (original && original->ChangedSinceOpened())
        return abandon(Failure(original->Path(), kChangedAsRead));
    // A flush cannot be interrupted: a stop that comes during it is looked at once it returns.
    progress.Reached(WriteStep::Flushing, temporary);
    if (!file->Flush())
        return abandon(Failure(outPath, "cannot flush the archive to the disk"));
    if (!progress.KeepGoing())
        return interrupted();
    // Named only now, for the rename: the one instant in which a killed run leaves a file.
    for (int attempt = 0; unnamed && attempt < kTemporaryNameAttempts && temporary.empty(); ++attempt)
        if (const std::string name = temporaryName(); fileSystem_.NameFile(*file, name))
            temporary = name;
    if (unnamed && temporary.empty())
        return abandon(Failure(outPath, WithReason("cannot give the new archive a name beside the old")));
    if (unnamed)
        progress.Reached(WriteStep::Named, temporary);
    file.reset();
    // Windows refuses to replace a file that is open; the original may be the destination.
    if (original)
        original->Close();
    // The last moment at which a stop keeps the old archive.
    if (!progress.KeepGoing())
        return interrupted();
    if (!fileSystem_.RenameOver(temporary, outPath)) {
        const std::string reason = WithReason("cannot replace the file with the new archive");
        fileSystem_.RemoveFile(temporary);
        progress.Reached(WriteStep::Removed, temporary);
        return Failure(outPath, reason);
    }
    progress.Reached(WriteStep::Renamed, temporary);
    return {};
}

} // namespace qba
