// The seed of a random test: QBA_SEED when it is set, else a fresh one; printed either way, so
// that a failure can be run again with the same archives (QBA_SEED=N).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace qba::test {

inline unsigned Seed()
{
    unsigned seed;
    if (const char* given = std::getenv("QBA_SEED"); given && *given)
        seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    else
        seed = std::random_device{}();
    std::printf("random test seed: %u (QBA_SEED=%u runs it again)\n", seed, seed);
    std::fflush(stdout);
    return seed;
}

} // namespace qba::test
