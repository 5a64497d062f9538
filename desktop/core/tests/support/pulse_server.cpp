/*
 * Runs a private PulseAudio daemon and its client tools as child processes. Children are started
 * by spawn_process; run collects the output of short commands, and end_child follows an ignored
 * signal with SIGKILL. PulseServer::start lays out the folders, launches the daemon, points this
 * process's PULSE_SERVER at it and then polls with pactl until it answers. That variable is
 * process-wide state, so servers whose lifetimes overlap must be destroyed in reverse order for
 * the first value to come back.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vesk_test {

namespace {

constexpr auto k_start_timeout = std::chrono::seconds(15);
constexpr int k_stop_timeout_ms = 5000;

// This process's environment with some variables replaced.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // The match includes the equals sign, so replacing HOME drops "HOME=/x" but keeps
        // "HOMEDIR=/y".
        for (const auto& [key, value] : overrides)
            if (entry.starts_with(key + "=")) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
    return env;
}

// The result borrows the strings' buffers and ends with the null pointer the spawn call expects,
// so the strings must stay alive and unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts argv with stdout and stderr going to the given descriptors (-1:
// /dev/null). Answers the pid, or -1.
pid_t spawn_process(std::vector<std::string> argv, std::vector<std::string> env, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child; its exit code, or -1 after the time-out.
int wait_child(pid_t pid, int timeout_ms) {
    // The child is polled every 10 ms, and before the deadline is checked, so even a time-out of 0
    // notices one that has already ended.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // A death by signal follows the shell's convention: SIGTERM, 15, gives 143.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void end_child(pid_t pid, int signal_number) {
    // kill takes 0 as the whole process group and -1 as every process it may signal, so the -1 of
    // an ended child must stop here.
    if (pid <= 0) return;
    kill(pid, signal_number);
    if (wait_child(pid, k_stop_timeout_ms) == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Reads until end of file or an error. End of file comes only when every copy of the pipe's write
// end is closed, so the caller must close its own first.
std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Runs a program to its end; its stdout, or its stderr on failure.
std::expected<std::string, std::string> run(std::vector<std::string> argv, std::vector<std::string> env) {
    int out[2], err[2];
    if (pipe(out) != 0) return std::unexpected(std::string("pipe failed"));
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return std::unexpected(std::string("pipe failed"));
    }
    std::string name = argv[0];
    pid_t pid = spawn_process(std::move(argv), std::move(env), out[1], err[1]);
    // The child holds its own copies now. Left open here, these two would keep read_all from ever
    // seeing end of file.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return std::unexpected("cannot start " + name);
    }
    // Both pipes are small in practice; a thread keeps a chatty stderr from
    // blocking the child while stdout is read.
    std::string errors;
    std::thread err_reader([&] { errors = read_all(err[0]); });
    std::string output = read_all(out[0]);
    err_reader.join();
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(name + " failed: " + errors);
    return output;
}

}  // namespace

int BackgroundTool::wait(int timeout_ms) {
    if (m_pid <= 0) return -1;
    int rc = wait_child(m_pid, timeout_ms);
    // Once the child is reaped, the system may reuse its pid, so it is forgotten and a later
    // stop() signals nothing. After a time-out it is kept, and wait() can be called again.
    if (rc != -1) m_pid = -1;
    return rc;
}

void BackgroundTool::stop() {
    end_child(m_pid, SIGINT);
    m_pid = -1;
}

bool PulseServer::installed() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((std::filesystem::path(dir) / "pulseaudio").c_str(), X_OK) == 0) return true;
    return false;
}

std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start(
    const std::vector<std::string>& extra_modules) {
    // The object owns the folder and the pid from here on, so an early return below destroys it
    // and ends a daemon that is already running.
    std::unique_ptr<PulseServer> server(new PulseServer());
    auto runtime = server->dir() / "run";
    auto home = server->dir() / "home";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(home);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto socket = runtime / "pulse.sock";
    server->m_address = "unix:" + socket.string();

    // With -n the daemon skips its default script and loads just the modules named here and the
    // extra ones. The order matters: mic remaps micfeed.monitor, which exists only once the
    // micfeed sink is loaded.
    std::vector<std::string> argv = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
        // The socket is private to the test, so any client of it may talk.
        "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
        "-L", "module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
        "-L", "module-null-sink sink_name=micfeed sink_properties=device.description=Mic_feed",
        "-L", "module-remap-source master=micfeed.monitor source_name=mic source_properties=device.description=Microphone"};
    for (const auto& m : extra_modules) {
        argv.push_back("-L");
        argv.push_back(m);
    }
    auto env = environment_with({{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", home.string()}});
    // environment_with can replace a variable but not remove one, so an inherited PULSE_SERVER is
    // erased separately.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("PULSE_SERVER="); });
    auto log_path = server->dir() / "pulseaudio.log";
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    server->m_pid = spawn_process(argv, env, log_fd, log_fd);
    if (log_fd >= 0) close(log_fd);
    if (server->m_pid < 0) return std::unexpected(std::string("cannot start pulseaudio"));

    // Saved before it is overwritten; the optional tells an unset variable from an empty one for
    // the destructor.
    if (const char* previous = std::getenv("PULSE_SERVER")) server->m_previous_server = previous;
    setenv("PULSE_SERVER", server->m_address.c_str(), 1);

    auto until = std::chrono::steady_clock::now() + k_start_timeout;
    for (;;) {
        if (server->pactl({"info"})) break;
        // An early end of the daemon is noticed here instead of after the full 15 seconds. It has
        // been reaped by then, so m_pid is cleared before the destructor can signal it.
        if (wait_child(server->m_pid, 0) != -1) {
            server->m_pid = -1;
            return std::unexpected("pulseaudio ended at start: " + read_file(log_path));
        }
        if (std::chrono::steady_clock::now() > until)
            return std::unexpected("pulseaudio did not answer: " + read_file(log_path));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto step : {std::vector<std::string>{"set-default-source", k_pulse_mic},
                      std::vector<std::string>{"set-default-sink", k_pulse_speakers}}) {
        auto done = server->pactl(step);
        if (!done) return std::unexpected(done.error());
    }
    return server;
}

PulseServer::~PulseServer() {
    stop();
    if (m_previous_server) setenv("PULSE_SERVER", m_previous_server->c_str(), 1);
    else unsetenv("PULSE_SERVER");
}

// PULSE_SERVER still names the dead socket afterwards, so new clients fail to connect until the
// object is destroyed. A second call does nothing, as m_pid is -1.
void PulseServer::stop() {
    end_child(m_pid, SIGTERM);
    m_pid = -1;
}

std::expected<std::string, std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, environment_with({{"PULSE_SERVER", m_address}}));
}

// The short listing puts index and name first on each line, so "7 module-null-sink sink_name=x"
// yields 7. No match and a failing pactl both give nullopt.
std::optional<int> PulseServer::module_index(const std::string& module) const {
    auto listing = pactl({"list", "short", "modules"});
    if (!listing) return std::nullopt;
    std::istringstream lines(*listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int index = -1;
        std::string name;
        if (fields >> index >> name && name == module) return index;
    }
    return std::nullopt;
}

std::unique_ptr<BackgroundTool> PulseServer::spawn(const std::vector<std::string>& argv,
                                                   const std::optional<std::filesystem::path>& output) const {
    int out_fd = -1;
    if (output) out_fd = open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn_process(argv, environment_with({{"PULSE_SERVER", m_address}}), out_fd, -1);
    if (out_fd >= 0) close(out_fd);
    if (pid < 0) return nullptr;
    return std::make_unique<BackgroundTool>(pid);
}

void write_tone_wav(const std::filesystem::path& path, double frequency_hz, double seconds, int sample_rate,
                    double amplitude) {
    const auto frames = static_cast<std::uint32_t>(seconds * sample_rate);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts what follows it: 36 header bytes plus two per sample. One second at
    // 48000 Hz has 96000 data bytes, so 96036 is written here.
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(static_cast<std::uint32_t>(sample_rate));
    u32(static_cast<std::uint32_t>(sample_rate) * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // An amplitude of 1.0 peaks at 32767 and 0.5 at 16384 after rounding; it must not exceed
        // 1.0, or the sample no longer fits in 16 bits.
        double v = amplitude * std::sin(2.0 * M_PI * frequency_hz * i / sample_rate);
        auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
        out.write(reinterpret_cast<const char*>(&s), 2);
    }
}

}  // namespace vesk_test
