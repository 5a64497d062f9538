#pragma once
// Processes as /proc shows them: who started whom, every descendant of a
// program, what each one runs, and the memory each one holds as its
// proportional share (PSS), which adds up to what the program costs the
// machine without counting a shared library twice.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_test {

// The executable's file name ("WebKitWebProcess"); empty once it is gone.
inline std::string executable_name(pid_t pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : exe.filename().string();
}

// Every process, zombies included, under its parent's id.
inline std::multimap<pid_t, pid_t> children_by_parent() {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

// Every process below `root`, children before grandchildren.
inline std::vector<pid_t> descendants(pid_t root) {
    const auto children = children_by_parent();
    std::vector<pid_t> out;
    std::vector<pid_t> level{root};
    while (!level.empty()) {
        std::vector<pid_t> next;
        for (pid_t p : level)
            for (auto [it, end] = children.equal_range(p); it != end; ++it) next.push_back(it->second);
        out.insert(out.end(), next.begin(), next.end());
        level = std::move(next);
    }
    return out;
}

// The descendants of `root` that run the executable `name`.
inline std::vector<pid_t> descendants_running(pid_t root, const std::string& name) {
    std::vector<pid_t> out;
    for (pid_t p : descendants(root))
        if (executable_name(p) == name) out.push_back(p);
    return out;
}

// Fields of the process's memory summary in KiB, summed; none once it is gone.
inline std::optional<std::int64_t> rollup_kib(pid_t pid, std::initializer_list<std::string_view> fields) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::optional<std::int64_t> total;
    for (std::string line; std::getline(rollup, line);) {
        for (std::string_view field : fields) {
            if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
            std::int64_t kib = 0;
            if (std::istringstream(line.substr(field.size() + 1)) >> kib) total = total.value_or(0) + kib;
        }
    }
    return total;
}

// The process's proportional set size in KiB; none once it is gone.
inline std::optional<std::int64_t> pss_kib(pid_t pid) { return rollup_kib(pid, {"Pss"}); }

// The memory no other process maps at this moment (clean and dirty), in
// KiB. A library page another process has touched too is shared, not
// private, so the figure falls while other programs of the same libraries run.
inline std::optional<std::int64_t> private_kib(pid_t pid) {
    return rollup_kib(pid, {"Private_Clean", "Private_Dirty"});
}

// The memory the process has written and holds alone (its heap, stacks,
// relocated library data), in KiB: the same whatever else runs.
inline std::optional<std::int64_t> dirty_kib(pid_t pid) { return rollup_kib(pid, {"Private_Dirty"}); }

// The processes running the executable `name` anywhere on the machine.
inline std::vector<pid_t> processes_running(const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& [parent, child] : children_by_parent())
        if (executable_name(child) == name) out.push_back(child);
    return out;
}

}  // namespace vesk_test
