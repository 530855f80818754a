// key_check MODE KEYS
//
// What the writer pool pays to ask whether an entry meets one being written, without the disk:
// bench/'s W1 names (20,000 files in 320 folders) pass through a window of KEYS keys in flight
// (the oldest leaves as a new one comes), and each new key is asked about before it goes in.
//   index  the pool's OutputKeyIndex
//   scan   every key in the window asked in turn, as a ring of slots would be
//   none   the keys made and nothing asked: the baseline to subtract
// Counted with callgrind, so that a busy machine does not matter:
//   g++ -std=c++20 -O2 -I. bench/KeyCheck.cpp extract/OutputKey.cpp -o /tmp/key_check
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null /tmp/key_check index 95
// (instructions per entry: the difference from "none", divided by 20,000).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "extract/OutputKey.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: key_check index|scan|none KEYS\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::size_t window = std::max<std::size_t>(std::strtoul(argv[2], nullptr, 10), 1);
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "area%02d/zone%02d%s/file%05d.dat", (i / 15) % 20, i % 15,
                      i % 10 == 0 ? "/extra" : "", i);
        names.push_back(name);
    }
    std::vector<qba::OutputKey> ring(window);
    qba::OutputKeyIndex index(window);
    std::size_t met = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        qba::OutputKey& key = ring[i % window];
        if (mode == "index" && i >= window)
            index.Remove(key);
        key.Assign(names[i]);
        if (mode == "index") {
            met += index.Meets(key) ? 1 : 0;
            index.Add(key);
        } else if (mode == "scan") {
            for (std::size_t k = 0, n = std::min(i, window); k < n; ++k) {
                if (&ring[k] != &key && ring[k].Meets(key)) {
                    ++met;
                    break;
                }
            }
        }
    }
    std::printf("%s, %zu keys: %zu met\n", mode.c_str(), window, met); // W1's names never meet
    return 0;
}
