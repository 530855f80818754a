// Exchanges pairs of names in one step (renameat2 with RENAME_EXCHANGE), round after round,
// until it is told to stop with SIGTERM: the attacker beside a qba that walks or fills a tree.
//   swapper A1 B1 [A2 B2 ...]
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <cstdio>

namespace {

volatile sig_atomic_t stop = 0;

void Stop(int)
{
    stop = 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: swapper A B [A B ...]\n");
        return 2;
    }
    signal(SIGTERM, Stop);
    while (!stop)
        for (int i = 1; i + 1 < argc && !stop; i += 2)
            renameat2(AT_FDCWD, argv[i], AT_FDCWD, argv[i + 1], RENAME_EXCHANGE);
    return 0;
}
