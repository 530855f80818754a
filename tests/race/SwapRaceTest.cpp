// qba against a tree that changes under it: a background process swaps a folder or a file for
// a link to elsewhere, again and again, while qba packs the tree or extracts into it. In no
// round may a byte from outside reach the archive, nor a file be written outside the
// destination; a pack that is refused leaves the old archive whole. Each test runs many rounds
// within a time budget (QBA_RACE_ROUNDS, QBA_RACE_SECONDS).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/QbaProcess.h"
#include "tests/support/ArchiveBuilder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qba::test;

using SwapRace = QbaCommand;

int EnvNumber(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The rounds a test runs: as many as asked for, or fewer when its time is up.
class Rounds {
public:
    Rounds()
        : wanted_(EnvNumber("QBA_RACE_ROUNDS", 300)),
          end_(std::chrono::steady_clock::now() + std::chrono::seconds(EnvNumber("QBA_RACE_SECONDS", 12)))
    {}
    bool Next()
    {
        if (done_ >= wanted_ || (done_ > 0 && std::chrono::steady_clock::now() > end_))
            return false;
        ++done_;
        return true;
    }
    int Done() const { return done_; }

private:
    int wanted_;
    std::chrono::steady_clock::time_point end_;
    int done_ = 0;
};

// The swapping process, running until the object goes; Pause and Resume hold it while a round
// puts the tree back.
class Swapper {
public:
    explicit Swapper(const std::vector<fs::path>& pairs)
    {
        std::vector<std::string> args{SWAPPER_EXE};
        for (const auto& path : pairs)
            args.push_back(path.string());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, SWAPPER_EXE, nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~Swapper()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool Running() const { return pid_ > 0; }
    void Pause() const
    {
        kill(pid_, SIGSTOP);
        // Stopped for certain before the tree is touched.
        int status = 0;
        waitpid(pid_, &status, WUNTRACED);
    }
    void Resume() const { kill(pid_, SIGCONT); }

private:
    pid_t pid_ = -1;
};

bool Holds(const std::string& bytes, const std::string& what)
{
    return bytes.find(what) != std::string::npos;
}

std::string Filled(const std::string& word, std::size_t size)
{
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = word[i % word.size()];
    return bytes;
}

TEST_F(SwapRace, PackNeverReadsOutsideItsFolder)
{
    // in/sub and in/zfile are swapped for links to a folder and a file of the same sizes that
    // lie outside; outside/ also holds a name that in/sub lacks.
    const fs::path in = Temp() / "in", outside = Temp() / "outside";
    fs::create_directories(in / "sub");
    fs::create_directories(outside);
    for (int i = 0; i < 8; ++i) {
        const std::string name = std::string("f").append(std::to_string(i));
        WriteBytesToFile((in / "sub" / name).string(), Filled("inside.", 3000 + i));
        WriteBytesToFile((outside / name).string(), Filled("OUTSIDE", 3000 + i));
    }
    WriteBytesToFile((outside / "only-outside.txt").string(), "x");
    WriteBytesToFile((in / "zfile").string(), Filled("inside.", 5000));
    WriteBytesToFile((Temp() / "outside-file").string(), Filled("OUTSIDE", 5000));
    fs::create_directory_symlink(outside, in / "sublink");
    std::vector<fs::path> pairs{in / "sub", in / "sublink"};
    // Wine shows a symbolic link that the host made for a file as the file it leads to, even to
    // calls that follow no link: qba.exe cannot tell it from a file there. Folders it can.
    if (!kWindowsExe) {
        fs::create_symlink(Temp() / "outside-file", in / "zlink");
        pairs.insert(pairs.end(), {in / "zfile", in / "zlink"});
    }
    const std::string old = BuildArchive({{"old.txt", "the old archive"}});
    const fs::path out = Temp() / "out.qba";

    const Swapper swapper(pairs);
    ASSERT_TRUE(swapper.Running());
    Rounds rounds;
    int written = 0, refused = 0;
    while (rounds.Next()) {
        WriteBytesToFile(out.string(), old);
        const Result result = Run({"pack", "in", "-o", "out.qba"});
        const std::string archive = ReadAll(out);
        SCOPED_TRACE("round " + std::to_string(rounds.Done()) + ": " + result.err);
        ASSERT_TRUE(result.status == 0 || result.status == 1);
        ASSERT_FALSE(Holds(archive, "OUTSIDE"));
        ASSERT_FALSE(Holds(archive, "only-outside"));
        if (result.status == 0) {
            ++written;
        } else {
            ++refused;
            ASSERT_EQ(archive, old);
        }
    }
    swapper.Pause();
    for (const auto& entry : fs::directory_iterator(Temp()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    std::printf("%d rounds: %d archives written, %d refused\n", rounds.Done(), written, refused);
}

TEST_F(SwapRace, ExtractionNeverWritesOutsideTheDestination)
{
    // dest/__a.qba/sub is swapped for a link to victim/ while qba fills it.
    std::vector<StoredFile> entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back({std::string("sub\\f").append(std::to_string(i)), "data"});
    const std::string archive = Archive("a.qba", BuildArchive(entries));
    const fs::path tree = Temp() / "dest/__a.qba", victim = Temp() / "victim";
    fs::create_directories(victim);

    const auto reset = [&] {
        fs::remove_all(tree);
        fs::create_directories(tree / "sub");
        fs::create_directory_symlink(victim, tree / "sublink");
    };
    reset();
    const Swapper swapper({tree / "sub", tree / "sublink"});
    ASSERT_TRUE(swapper.Running());
    Rounds rounds;
    while (rounds.Next()) {
        const Result result =
            Run({"extract", "-j", rounds.Done() % 2 ? "1" : "8", "-o", "dest", archive});
        SCOPED_TRACE("round " + std::to_string(rounds.Done()) + ": " + result.err);
        ASSERT_TRUE(result.status == 0 || result.status == 1);
        ASSERT_TRUE(fs::is_empty(victim)) << *fs::directory_iterator(victim);
        swapper.Pause();
        reset();
        swapper.Resume();
    }
    std::printf("%d rounds\n", rounds.Done());
}

} // namespace
