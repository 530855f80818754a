// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the test. Header-only; works natively and under Wine.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace qba::test {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "qba-test-")
    {
        std::random_device random;
        do
            path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
        while (!std::filesystem::create_directory(path_));
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // A path below the folder as the file system interface takes it.
    std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

private:
    std::filesystem::path path_;
};

} // namespace qba::test
