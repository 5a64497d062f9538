/*
 * Keeps one running instance per user and identifier through a Unix socket in the runtime folder.
 * setup() first tries to hand its arguments and working directory to whoever answers on that
 * socket; if that works it ends this process, otherwise it binds the socket itself and starts a
 * listening thread. The thread reads one JSON line per connection, confirms it and passes the
 * launch to the callback on the main thread.
 */
#include "shell/plugins/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "logging.h"
#include "shell/process_args.h"

namespace vesk::shell::plugins {
namespace fs = std::filesystem;
namespace log = vesk_lib::log;
namespace {

constexpr std::string_view k_single_instance_log_target = "vesk::shell::single_instance";
constexpr std::size_t k_max_message = 256 * 1024;

bool make_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    // sun_path must also hold the closing zero, so with the 108 bytes Linux gives it a path may
    // have at most 107.
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

bool write_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that
        // hung up into an error instead of a SIGPIPE.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to a newline (not included); nothing on error or oversize.
std::optional<std::string> read_line(int fd, int timeout_ms) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
        if (out.size() > k_max_message) return std::nullopt;
    }
}

// The runtime folder must be ours alone: another user could otherwise
// answer for us or read what we hand over.
bool private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link in the folder's place fails here, as does
    // another owner or any group or other permission.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

SingleInstance::SingleInstance(Callback on_second_instance, Ender end_process)
    : m_callback(std::move(on_second_instance)), m_end(std::move(end_process)) {
    if (!m_end) m_end = [] { std::exit(0); };
}

SingleInstance::~SingleInstance() {
    // The flag is set first so that the loop, once woken by shutdown(), sees it and ends. The
    // descriptor is closed only after the join, because the thread polls and accepts on it until
    // then.
    m_stop = true;
    if (m_listen_fd >= 0) ::shutdown(m_listen_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_listen_fd >= 0) {
        ::close(m_listen_fd);
        std::error_code ec;
        fs::remove(m_socket, ec);
    }
}

fs::path SingleInstance::socket_path(const Paths& paths, const std::string& identifier) {
    return paths.runtime_dir / (identifier + ".sock");
}

bool SingleInstance::hand_over(const fs::path& socket, const std::vector<std::string>& args, const std::string& cwd) {
    sockaddr_un addr{};
    if (!make_address(socket, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        Json msg = {{"args", args}, {"cwd", cwd}};
        // JSON escapes line ends inside strings, so the newline added here can mark the end of the
        // message. The replace handler keeps arguments that are not valid UTF-8 from throwing.
        ok = write_all(fd, msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
        // Wait for the running instance to take it, so the launch is not lost.
        ok = ok && read_line(fd, 5000).has_value();
    }
    ::close(fd);
    return ok;
}

vesk_lib::Status SingleInstance::setup(const AppHandle& app) {
    const auto& identifier = app.context().identity.identifier;
    if (!private_dir(app.paths().runtime_dir))
        return vesk_lib::fail("runtime folder is not private: " + app.paths().runtime_dir.string());
    m_socket = socket_path(app.paths(), identifier);

    std::error_code ec;
    char cwd_buf[4096];
    const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
    auto args = process_args();
    if (fs::exists(m_socket, ec) && hand_over(m_socket, args, cwd)) {
        log::info(k_single_instance_log_target, "[single-instance] handed the launch to the running instance");
        // A custom ender may return, so setup() still fails afterwards and no second listener
        // starts.
        m_end();
        return vesk_lib::fail("another instance is running");
    }

    // Nobody answered: a socket left by a crashed run is stale.
    fs::remove(m_socket, ec);
    sockaddr_un addr{};
    if (!make_address(m_socket, addr)) return vesk_lib::fail("socket path too long: " + m_socket.string());
    m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) return vesk_lib::fail(std::string("socket: ") + std::strerror(errno));
    // bind() creates the socket file under the umask, so 077 keeps others out from the start. The
    // mask belongs to the whole process and is put back at once.
    mode_t old = ::umask(077);
    int rc = ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(m_listen_fd, 8) != 0) {
        // Saved before close(), which may change errno.
        std::string err = std::strerror(errno);
        ::close(m_listen_fd);
        // Keeps the destructor from closing the descriptor again and from removing the socket
        // path.
        m_listen_fd = -1;
        return vesk_lib::fail("single-instance socket: " + err);
    }
    m_thread = std::thread([this, app] { listen_loop(app); });
    return {};
}

void SingleInstance::listen_loop(AppHandle app) {
    while (!m_stop) {
        // The destructor's shutdown() of the socket ends the wait.
        pollfd p{m_listen_fd, POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r <= 0) continue;
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred peer{};
        socklen_t len = sizeof peer;
        // The kernel supplies the peer's user id, so it does not depend on what the message says.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
            log::warn(k_single_instance_log_target, "[single-instance] refused a launch from another user");
            ::close(fd);
            continue;
        }
        auto line = read_line(fd, 2000);
        if (line) {
            // With exceptions off, bad input gives a discarded value, which is not an object. The
            // connection then closes without a confirmation, and hand_over() at the other end
            // returns false.
            Json msg = Json::parse(*line, nullptr, false);
            if (msg.is_object() && msg.contains("args") && msg["args"].is_array()) {
                std::vector<std::string> args;
                for (auto& a : msg["args"])
                    if (a.is_string()) args.push_back(a.get<std::string>());
                std::string cwd = msg.value("cwd", "");
                // Confirms receipt only: the launching process need not wait for the callback on
                // the main thread.
                write_all(fd, "ok\n");
                if (m_callback)
                    app.run_on_main([cb = m_callback, app, args = std::move(args), cwd] { cb(app, args, cwd); });
            }
        }
        ::close(fd);
    }
}

}  // namespace vesk::shell::plugins
