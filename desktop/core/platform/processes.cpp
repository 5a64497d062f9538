#include "platform/processes.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace vesk::platform {

namespace {

// The kernel keeps a command name of at most this many bytes.
constexpr std::size_t k_comm_limit = 15;

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The file name of the process's executable; nothing when its link cannot be read.
std::optional<std::string> exe_name_of(const std::filesystem::path& dir) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(dir / "exe", error);
    if (error) return std::nullopt;
    // A deleted executable reads as "<path> (deleted)"; its name is still the path's.
    std::string name = exe.filename().string();
    if (constexpr std::string_view deleted = " (deleted)"; name.ends_with(deleted))
        name.resize(name.size() - deleted.size());
    return name;
}

}  // namespace

std::optional<std::string> process_name(std::uint32_t pid, const std::filesystem::path& proc) {
    const auto dir = proc / std::to_string(pid);
    std::ifstream comm_file(dir / "comm");
    std::string comm;
    if (comm_file) std::getline(comm_file, comm);
    const std::string exe_name = exe_name_of(dir).value_or(std::string());
    if (comm.empty()) {
        if (exe_name.empty()) return std::nullopt;
        return lower_ascii(exe_name);
    }
    if (comm.size() == k_comm_limit && exe_name.size() > comm.size() && exe_name.starts_with(comm))
        return lower_ascii(exe_name);
    return lower_ascii(comm);
}

bool process_runs(std::uint32_t pid, std::string_view binary, const std::filesystem::path& proc) {
    const auto dir = proc / std::to_string(pid);
    if (const auto exe = exe_name_of(dir)) return *exe == binary;
    std::ifstream comm_file(dir / "comm");
    std::string comm;
    if (!comm_file || !std::getline(comm_file, comm)) return false;
    return comm == binary.substr(0, k_comm_limit);
}

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace vesk::platform
