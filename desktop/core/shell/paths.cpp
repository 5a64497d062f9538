#include "shell/paths.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>

namespace vesk::shell {
namespace fs = std::filesystem;
namespace {

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    return home && *home ? fs::path(home) : fs::path("/tmp");
}

// An XDG variable counts only when it holds an absolute path.
fs::path xdg(const char* var, const fs::path& fallback) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return fs::path(v);
    return fallback;
}

}  // namespace

Paths Paths::for_identifier(const std::string& identifier) {
    Paths p;
    const fs::path home = home_dir();
    const fs::path data_home = xdg("XDG_DATA_HOME", home / ".local/share");
    const fs::path cache_home = xdg("XDG_CACHE_HOME", home / ".cache");
    p.data_dir = data_home / identifier;
    p.local_data_dir = xdg("XDG_STATE_HOME", home / ".local/state") / identifier;
    p.log_dir = p.local_data_dir / "logs";
    p.cache_dir = cache_home / identifier;
    p.config_dir = xdg("XDG_CONFIG_HOME", home / ".config") / identifier;
    // The web engine names its folders after the program, which the GTK
    // desktop takes from the name of the file it was started from.
    p.web_data_dir = data_home / program_invocation_short_name;
    p.web_cache_dir = cache_home / program_invocation_short_name;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    p.runtime_dir = runtime && *runtime == '/' ? fs::path(runtime)
                                                : fs::temp_directory_path() / ("vesk-" + std::to_string(::getuid()));
    return p;
}

}  // namespace vesk::shell
