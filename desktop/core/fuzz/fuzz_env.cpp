#include "fuzz/fuzz_env.h"

#include <cstdlib>
#include <string>

#include "logging.h"

namespace vesk_fuzz {
namespace {

// Made before main, so that LLVMFuzzerInitialize and every input see it.
// The fuzzer's fork server copies the process after this: the folder is
// shared by all its runs and is not removed here (scripts/fuzz points
// TMPDIR at a folder of its own and removes that).
struct PrivateHome {
    std::filesystem::path path;
    PrivateHome() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) return;
        std::string pattern = (base / "vesk-fuzz-home-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        path = pattern;
        setenv("HOME", path.c_str(), 1);
        setenv("XDG_DATA_HOME", (path / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (path / ".cache").c_str(), 1);
        if (!std::getenv("VESK_TEST_LOG_STDOUT")) vesk_lib::log::shutdown();
    }
};

PrivateHome& private_home() {
    static PrivateHome home;
    return home;
}

[[maybe_unused]] const bool made_at_start = (private_home(), true);

}  // namespace

const std::filesystem::path& home() { return private_home().path; }

}  // namespace vesk_fuzz
