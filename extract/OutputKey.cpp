#include "extract/OutputKey.h"

#include "names/NameRules.h"

namespace qba {

namespace {

constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t Mix(std::uint64_t hash, unsigned char byte)
{
    return (hash ^ byte) * kFnvPrime;
}

} // namespace

void OutputKey::Assign(std::string_view name)
{
    depth_ = 0;
    whole_ = true;
    prefix_[0] = kFnvBasis;
    std::size_t i = 0;
    while (i < name.size()) {
        if (IsSeparator(name[i])) {
            ++i;
            continue;
        }
        // One component: folded, without what follows a ":" and without trailing dots and
        // spaces; a component of nothing else ("." and the like) names the folder itself.
        const std::size_t start = i;
        std::size_t kept = 0;   // folded bytes up to the last that is not a dot or a space
        std::size_t length = 0; // folded bytes before any ":"
        bool stream = false;
        bool any = false;
        for (; i < name.size() && !IsSeparator(name[i]); ++i) {
            const char c = name[i];
            if (static_cast<unsigned char>(c) >= 0x80 || c == '~')
                any = true;
            if (c == ':')
                stream = true;
            if (stream)
                continue;
            ++length;
            if (c != '.' && c != ' ')
                kept = length;
        }
        if (any || depth_ == kMaxDepth) {
            whole_ = false;
            return;
        }
        if (kept == 0)
            continue;
        std::uint64_t hash = prefix_[depth_];
        for (std::size_t k = 0; k < kept; ++k) {
            const char c = name[start + k];
            hash = Mix(hash, static_cast<unsigned char>(FoldCase(c)));
        }
        prefix_[++depth_] = Mix(hash, '/');
    }
}

OutputKeyIndex::OutputKeyIndex(std::size_t keys) : whole_(keys), leading_(keys * OutputKey::kMaxDepth) {}

void OutputKeyIndex::Add(const OutputKey& key)
{
    whole_.Add(key.prefix_[key.depth_]);
    for (std::size_t d = 0; d < key.depth_; ++d)
        leading_.Add(key.prefix_[d]);
}

void OutputKeyIndex::Remove(const OutputKey& key)
{
    whole_.Remove(key.prefix_[key.depth_]);
    for (std::size_t d = 0; d < key.depth_; ++d)
        leading_.Remove(key.prefix_[d]);
}

bool OutputKeyIndex::Meets(const OutputKey& key) const
{
    // A key no deeper than this one meets it when it is one of this key's prefixes; a deeper one
    // when this key is one of its prefixes.
    for (std::size_t d = 0; d <= key.depth_; ++d) {
        if (whole_.Has(key.prefix_[d]))
            return true;
    }
    return leading_.Has(key.prefix_[key.depth_]);
}

OutputKeyIndex::Counts::Counts(std::size_t most)
{
    // Room for a few keys to begin with; the table grows to what is really asked of it, which
    // is far below `most` when keys share their folders.
    std::size_t size = 16;
    while (size < most * 2 && size < kFirstSize)
        size *= 2;
    cells_.reset(new Cell[size]);
    mask_ = size - 1;
}

void OutputKeyIndex::Counts::Add(std::uint64_t hash)
{
    std::size_t at = Home(hash);
    while (cells_[at].count != 0 && cells_[at].hash != hash)
        at = (at + 1) & mask_;
    if (cells_[at].count == 0) {
        if ((used_ + 1) * 2 > mask_ + 1) {
            Grow();
            Add(hash);
            return;
        }
        ++used_;
        cells_[at].hash = hash;
    }
    ++cells_[at].count;
}

void OutputKeyIndex::Counts::Grow()
{
    const std::size_t size = (mask_ + 1) * 2;
    std::unique_ptr<Cell[]> old(new Cell[size]);
    old.swap(cells_);
    const std::size_t oldSize = mask_ + 1;
    mask_ = size - 1;
    for (std::size_t i = 0; i < oldSize; ++i) {
        if (old[i].count == 0)
            continue;
        std::size_t at = Home(old[i].hash);
        while (cells_[at].count != 0)
            at = (at + 1) & mask_;
        cells_[at] = old[i];
    }
}

void OutputKeyIndex::Counts::Remove(std::uint64_t hash)
{
    std::size_t at = Home(hash);
    while (cells_[at].count != 0 && cells_[at].hash != hash)
        at = (at + 1) & mask_;
    if (cells_[at].count == 0 || --cells_[at].count != 0)
        return;
    --used_;
    // The cell is free now: move back every later cell of the run that may live here.
    for (std::size_t next = (at + 1) & mask_; cells_[next].count != 0; next = (next + 1) & mask_) {
        const std::size_t home = Home(cells_[next].hash);
        // Whether `home` lies cyclically in (at, next]: then the cell stays where it is.
        const bool stays = at <= next ? (home > at && home <= next) : (home > at || home <= next);
        if (stays)
            continue;
        cells_[at] = cells_[next];
        cells_[next] = Cell{};
        at = next;
    }
}

bool OutputKeyIndex::Counts::Has(std::uint64_t hash) const
{
    for (std::size_t at = Home(hash); cells_[at].count != 0; at = (at + 1) & mask_) {
        if (cells_[at].hash == hash)
            return true;
    }
    return false;
}

} // namespace qba
