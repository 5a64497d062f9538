// Every test run gets its own home and XDG folders so nothing touches the
// real ones, and the log stays off standard output unless asked for.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "logging.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "vesk-home-XXXXXX").string();
    if (mkdtemp(pattern.data())) {
        std::filesystem::path home = pattern;
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    }
    if (!std::getenv("VESK_TEST_LOG_STDOUT")) vesk_lib::log::shutdown();
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    if (!pattern.empty()) std::filesystem::remove_all(pattern, ec);
    return rc;
}
