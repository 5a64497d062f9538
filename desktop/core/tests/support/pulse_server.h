#pragma once
// A private PulseAudio server for one test: its own runtime folder, home and
// socket, two null sinks and a microphone fed by one of them.
//
//   sink   "speakers"  ("Speakers"), the default output; what is played to it
//                      can be recorded from "speakers.monitor"
//   sink   "micfeed"   ("Mic feed"); whatever is played to it...
//   source "mic"       ("Microphone"), the default input, ...is what this hears
//
// start() points this process at the server (PULSE_SERVER), so a host made
// afterwards talks to it; the destructor stops the server and puts the
// variable back. Tests that start one skip when pulseaudio is not installed.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk_test {

inline constexpr const char* k_pulse_speakers = "speakers";
inline constexpr const char* k_pulse_speakers_name = "Speakers";
inline constexpr const char* k_pulse_mic_feed = "micfeed";
inline constexpr const char* k_pulse_mic = "mic";
inline constexpr const char* k_pulse_mic_name = "Microphone";

// A program running in the background with its standard output in a file;
// destroying it (or stop()) ends it with SIGINT, then SIGKILL.
class BackgroundTool {
public:
    BackgroundTool(pid_t pid) : m_pid(pid) {}
    ~BackgroundTool() { stop(); }
    BackgroundTool(const BackgroundTool&) = delete;
    BackgroundTool& operator=(const BackgroundTool&) = delete;
    // Waits for it to end by itself; its exit code, or -1 after the time-out.
    int wait(int timeout_ms);
    void stop();
    // The running program's process id; -1 once it has ended or been stopped.
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

class PulseServer {
public:
    static bool installed();
    // Starts the server with the devices above plus any extra "-L" module
    // lines, and waits until it answers.
    static std::expected<std::unique_ptr<PulseServer>, std::string> start(
        const std::vector<std::string>& extra_modules = {});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "unix:<socket>", as PULSE_SERVER holds it.
    const std::string& address() const { return m_address; }
    const std::filesystem::path& dir() const { return m_dir.path(); }

    // Runs pactl against this server; its standard output, or the failure
    // with its standard error.
    std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;
    // The index of the first loaded module with this name, such as
    // "module-remap-source".
    std::optional<int> module_index(const std::string& module) const;
    // Runs a client program (paplay, parec, ...) in the background against
    // this server, its standard output going to `output` when given.
    std::unique_ptr<BackgroundTool> spawn(const std::vector<std::string>& argv,
                                          const std::optional<std::filesystem::path>& output = {}) const;
    // Stops the server now, as a crash would; the destructor still cleans up.
    void stop();

private:
    PulseServer() = default;

    TempDir m_dir;
    std::string m_address;
    pid_t m_pid = -1;
    std::optional<std::string> m_previous_server;
};

// A 16-bit PCM WAV file of a sine tone, mono, for paplay.
void write_tone_wav(const std::filesystem::path& path, double frequency_hz, double seconds, int sample_rate,
                    double amplitude);

}  // namespace vesk_test
