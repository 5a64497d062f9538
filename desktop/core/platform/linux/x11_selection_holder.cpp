#include "platform/linux/x11_selection_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/linux/posix_program_starter.h"
#include "platform/linux/x11_clipboard.h"
#include "util/clock.h"

namespace vesk::platform {
namespace {

namespace clk = vesk_lib::clock;

// How long a spawner waits for the holder to start, read the content and
// answer; a cold start of the binary under load stays well inside it.
constexpr std::int64_t k_holder_answer_ms = 5000;

constexpr char k_text_tag = 'T';
constexpr char k_files_tag = 'F';
constexpr char k_image_tag = 'I';

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

// Bytes before the body: the format's tag and the body's length.
constexpr std::size_t k_header_bytes = 1 + 8;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

int left_ms(std::int64_t deadline) {
    return static_cast<int>(std::max<std::int64_t>(0, deadline - clk::monotonic_ms()));
}

// Sends every byte before the deadline; the socket does not block.
bool send_all(int fd, std::string_view bytes, std::int64_t deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, left_ms(deadline)) <= 0) return false;
    }
    return true;
}

// The holder's one line, or what came before the end or the deadline.
std::string read_answer(int fd, std::int64_t deadline) {
    std::string line;
    char buf[256];
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    return line;
}

// Writes the answer line on standard input's socket and lets it go, so
// the spawner's read ends even while this process lives on.
void answer_spawner(std::string_view answer) {
    std::string line(answer);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::send(STDIN_FILENO, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::close(null_fd);
    } else {
        ::close(STDIN_FILENO);
    }
}

}  // namespace

std::string encode_holder_content(const ClipboardContent& content) {
    char tag = k_text_tag;
    std::string body;
    switch (content.format) {
        case ClipboardContent::Format::Text: body = content.text; break;
        case ClipboardContent::Format::Files:
            tag = k_files_tag;
            for (const auto& path : content.files) {
                body += path;
                body.push_back('\0');
            }
            break;
        case ClipboardContent::Format::Image:
            tag = k_image_tag;
            put_u32(body, content.image.width);
            put_u32(body, content.image.height);
            body.append(reinterpret_cast<const char*>(content.image.rgba.data()), content.image.rgba.size());
            break;
    }
    std::string out(1, tag);
    const auto length = static_cast<std::uint64_t>(body.size());
    put_u32(out, static_cast<std::uint32_t>(length & 0xFFFFFFFFu));
    put_u32(out, static_cast<std::uint32_t>(length >> 32));
    return out + body;
}

std::optional<ClipboardContent> decode_holder_content(std::string_view bytes) {
    // A spawner that ended part-way leaves a short body: holding that
    // would put a clipboard the user never copied on the desktop.
    if (bytes.size() < k_header_bytes) return std::nullopt;
    const char tag = bytes.front();
    const std::uint64_t length = get_u32(bytes.substr(1)) | (std::uint64_t(get_u32(bytes.substr(5))) << 32);
    bytes.remove_prefix(k_header_bytes);
    if (length != bytes.size()) return std::nullopt;
    ClipboardContent content;
    switch (tag) {
        case k_text_tag:
            content.format = ClipboardContent::Format::Text;
            content.text = std::string(bytes);
            return content;
        case k_files_tag:
            content.format = ClipboardContent::Format::Files;
            while (!bytes.empty()) {
                const auto end = bytes.find('\0');
                if (end == std::string_view::npos) return std::nullopt;
                content.files.emplace_back(bytes.substr(0, end));
                bytes.remove_prefix(end + 1);
            }
            return content;
        case k_image_tag: {
            if (bytes.size() < 8) return std::nullopt;
            content.format = ClipboardContent::Format::Image;
            content.image.width = get_u32(bytes);
            content.image.height = get_u32(bytes.substr(4));
            bytes.remove_prefix(8);
            if (std::uint64_t(content.image.width) * content.image.height * 4 != bytes.size()) return std::nullopt;
            content.image.rgba.assign(bytes.begin(), bytes.end());
            return content;
        }
        default: return std::nullopt;
    }
}

HolderResult spawn_selection_holder(const std::vector<std::string>& command, const HolderRequest& request) {
    auto failed = [](std::string why) { return HolderResult{HolderAnswer::Failed, std::move(why)}; };
    if (command.empty()) return failed("no holder program");

    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return failed(fmt::format("socketpair: {}", std::strerror(errno)));
    Fd ours(pair[0]);
    Fd theirs(pair[1]);

    // The holder keeps nothing of ours but the socket as its standard
    // input; it outlives us, so it must not hold our output open either.
    // Its failures come back as its answer.
    std::vector<std::string> args = command;
    args.push_back(request.selection);
    args.push_back(fmt::format("{:x}", request.only_from));
    args.push_back(request.display);
    SpawnOptions options;
    options.stdin_fd = theirs.get();
    const auto spawned = spawn_detached_process(args.front(), args, options);
    if (!spawned) return failed(fmt::format("cannot start {}: {}", args.front(), std::strerror(spawned.error())));
    const pid_t pid = *spawned;
    theirs.reset();

    const std::int64_t deadline = clk::monotonic_ms() + k_holder_answer_ms;
    ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    const bool sent = send_all(ours.get(), encode_holder_content(request.content), deadline);
    ::shutdown(ours.get(), SHUT_WR);
    const std::string answer = sent ? read_answer(ours.get(), deadline) : std::string();
    ours.reset();

    // The process we started only forks the holder and ends; reaping it
    // leaves no zombie behind. One that hangs is left to the system.
    for (int i = 0; i < 100; ++i) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        ::usleep(10'000);
    }

    if (!sent) return failed("the holder did not take the content");
    if (answer == k_holder_held) return {HolderAnswer::Held, {}};
    if (answer == k_holder_taken) return {HolderAnswer::Taken, {}};
    return failed(answer.empty() ? std::string("the holder did not answer") : answer);
}

int run_selection_holder(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s %s CLIPBOARD|PRIMARY ONLY_FROM DISPLAY\n", argv[0], k_selection_holder_flag);
        return 2;
    }
    const std::string_view name = argv[2];
    if (name != "CLIPBOARD" && name != "PRIMARY") {
        std::fprintf(stderr, "%s: unknown selection %s\n", argv[0], argv[2]);
        return 2;
    }
    const X11Selection selection = name == "PRIMARY" ? X11Selection::Primary : X11Selection::Clipboard;
    const std::uint64_t only_from = std::strtoull(argv[3], nullptr, 16);
    const std::string display = argv[4];

    // The spawner waits for this first process only: the holder proper is
    // its child, which the system adopts once this one has ended.
    const pid_t child = ::fork();
    if (child < 0) {
        answer_spawner(fmt::format("error: fork: {}", std::strerror(errno)));
        return 1;
    }
    if (child > 0) ::_exit(0);

    ::signal(SIGPIPE, SIG_IGN);
    // Keeps no folder of the user's busy (an unmount, a removed work folder).
    if (::chdir("/") != 0) {
        // The working folder stays; nothing depends on it.
    }

    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    const auto content = decode_holder_content(bytes);
    if (!content) {
        answer_spawner("error: the content could not be read");
        return 1;
    }
    return hold_x11_selection(selection, display, *content, only_from, answer_spawner);
}

}  // namespace vesk::platform
