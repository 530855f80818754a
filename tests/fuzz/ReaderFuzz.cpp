// libFuzzer target over the archive reader, in memory. Besides looking for crashes and
// undefined behaviour it checks what the reader returns against a plain walk over the input:
// the names and records it accepts are the bytes at their places, a refusal happens only where
// the input is really too short or the counts differ, and entry data is the input's bytes up
// to its end and zeros after.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/ArchiveReader.h"
#include "tests/support/MemoryFileSystem.h"

namespace {

// Entry reads per input, and the largest entry read whole, to keep each run short.
constexpr std::size_t kRecordsChecked = 32;
constexpr std::uint32_t kWholeEntryLimit = 1 << 10;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

std::uint32_t U32(const std::string& in, std::uint64_t at)
{
    return static_cast<unsigned char>(in[at]) | static_cast<unsigned char>(in[at + 1]) << 8 |
           static_cast<unsigned char>(in[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + 3])) << 24;
}

// The input's bytes [offset, offset + size), zero where it has none.
bool MatchesInput(const std::string& in, std::uint64_t offset, const unsigned char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t at = offset + i;
        const unsigned char expected = at < in.size() ? static_cast<unsigned char>(in[at]) : 0;
        if (data[i] != expected)
            return false;
    }
    return true;
}

// A refusal from a file that reads cleanly says why, never that a read failed, and names an
// offset inside the file.
void CheckRefusal(const qba::ArchiveReader& reader, std::size_t size)
{
    Check(reader.Refusal().has_value());
    Check(reader.Refusal()->reason != qba::RefusalReason::ReadFailed);
    Check(reader.Refusal()->offset <= size);
    Check(!qba::RefusalText(*reader.Refusal()).empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    qba::test::MemoryFileSystem fs;
    fs.AddFile("fuzz.qba", in);
    qba::ArchiveReader reader(fs);
    Check(reader.Open("fuzz.qba"));

    const bool header = reader.ReadHeader();
    const bool plausible = size >= 8 && U32(in, 0) == U32(in, 4);
    if (!plausible) {
        Check(!header);
        CheckRefusal(reader, size);
        return 0;
    }
    const std::uint64_t count = U32(in, 0);
    Check(header == (count * 22 <= size - 8));
    if (!header) {
        CheckRefusal(reader, size);
        return 0;
    }

    // Walk the names as the layout says; the reader must agree on success and on every byte.
    std::uint64_t at = 8;
    bool namesFit = true;
    std::vector<std::string> names;
    for (std::uint64_t i = 0; i < count && namesFit; ++i) {
        if (at + 2 > size) {
            namesFit = false;
            break;
        }
        const std::uint64_t length =
            static_cast<unsigned char>(in[at]) | static_cast<unsigned char>(in[at + 1]) << 8;
        at += 2;
        if (at + length > size) {
            namesFit = false;
            break;
        }
        names.push_back(in.substr(at, length));
        at += length;
    }
    const bool tableFits = namesFit && at + count * 20 <= size;
    const bool namesRead = reader.ReadNames();
    Check(namesRead == tableFits);
    if (!namesRead) {
        CheckRefusal(reader, size);
        return 0;
    }
    Check(reader.Names() == names);
    Check(reader.ReadEntryTable());
    Check(reader.Records().size() == count);
    Check(reader.TablesEnd() == at + count * 20);
    Check(!reader.Refusal());

    std::vector<unsigned char> piece(512);
    for (std::size_t i = 0; i < std::min<std::size_t>(count, kRecordsChecked); ++i) {
        const auto& record = reader.Records()[i];
        const std::uint64_t base = at + 20 * i;
        Check(record.firstWord == U32(in, base) && record.secondWord == U32(in, base + 4) &&
              record.size == U32(in, base + 8) && record.offset == U32(in, base + 12) &&
              record.nameIndex == U32(in, base + 16));
        Check((reader.NameOf(record) != nullptr) == (record.nameIndex < count));

        const std::uint64_t inFile =
            record.offset < size ? std::min<std::uint64_t>(record.size, size - record.offset) : 0;
        Check(reader.BytesInFile(record) == inFile);
        // A piece at the start, one straddling the end of the file, and the whole entry when small.
        for (std::uint64_t from : {std::uint64_t{0}, inFile > 100 ? inFile - 100 : 0}) {
            if (from >= record.size)
                continue;
            const auto length =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(piece.size(), record.size - from));
            const std::uint32_t got =
                reader.ReadEntryPiece(record, static_cast<std::uint32_t>(from), piece.data(), length);
            Check(got == (inFile > from ? std::min<std::uint64_t>(length, inFile - from) : 0));
            Check(MatchesInput(in, std::uint64_t{record.offset} + from, piece.data(), length));
        }
        if (record.size <= kWholeEntryLimit) {
            std::uint32_t delivered = 0;
            const auto whole = reader.ReadEntryData(record, delivered);
            Check(whole.size() == record.size && delivered == inFile);
            Check(MatchesInput(in, record.offset, whole.data(), whole.size()));
        }
    }
    return 0;
}
