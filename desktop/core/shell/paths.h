#pragma once
// The per-user folders of the application. The Windows folders of the
// original design map to XDG base directories under the application id:
// Roaming application data -> $XDG_DATA_HOME/<id>, Local application data
// -> $XDG_STATE_HOME/<id>, whose "logs" folder holds the log.
//
// Threading: plain values.

#include <filesystem>
#include <string>

namespace vesk::shell {

struct Paths {
    std::filesystem::path data_dir;        // config.db, recordings, meetings, markers
    std::filesystem::path local_data_dir;  // machine-local data
    std::filesystem::path log_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path config_dir;
    std::filesystem::path runtime_dir;     // sockets; may be a fallback under /tmp
    // The web engine keeps its storage and cache in folders named after the
    // program, not the identifier: $XDG_DATA_HOME/<program> and
    // $XDG_CACHE_HOME/<program>.
    std::filesystem::path web_data_dir;
    std::filesystem::path web_cache_dir;

    // Resolves the folders from the environment (HOME and the XDG variables).
    static Paths for_identifier(const std::string& identifier);
};

}  // namespace vesk::shell
