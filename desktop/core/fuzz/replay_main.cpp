// Runs a fuzz target over files once, without the fuzzer: each file named on
// the command line, and each regular file of each folder named, in name
// order. Before each input it writes "input: PATH" to standard error, so the
// last such line names the input of a crash, a sanitizer report or a hang
// (an input that runs longer than VESK_FUZZ_INPUT_SECONDS, default 20, ends
// the run). Under LeakSanitizer the heap is checked for leaks after every
// input. Exit status 0 if every input passed.
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The input being run, for the last words of a crash.
const char* current_input = nullptr;

void name_failed_input() {
    static bool named = false;
    if (!current_input || named) return;
    named = true;
    static const char before[] = "the input that failed: ";
    [[maybe_unused]] auto n = write(2, before, sizeof before - 1);
    n = write(2, current_input, __builtin_strlen(current_input));
    n = write(2, "\n", 1);
}

void on_fatal_signal(int signal) {
    name_failed_input();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void on_alarm(int) {
    static const char message[] = "an input ran too long: a hang\n";
    [[maybe_unused]] auto n = write(2, message, sizeof message - 1);
    name_failed_input();
    _exit(3);
}

bool leak_check_available() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg = argv[i];
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            std::vector<std::filesystem::path> in_folder;
            for (const auto& entry : std::filesystem::directory_iterator(arg, ec))
                if (entry.is_regular_file()) in_folder.push_back(entry.path());
            std::sort(in_folder.begin(), in_folder.end());
            inputs.insert(inputs.end(), in_folder.begin(), in_folder.end());
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            inputs.push_back(arg);
        } else {
            std::fprintf(stderr, "not a file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 2;
    }
    unsigned seconds = 20;
    if (const char* s = std::getenv("VESK_FUZZ_INPUT_SECONDS")) seconds = static_cast<unsigned>(std::atoi(s));
    std::signal(SIGALRM, on_alarm);
    // A sanitizer's report ends the process through its death callback (the
    // sanitizers handle the faults themselves), an abort of the target's own
    // check or of the standard library through the signal.
    __sanitizer_set_death_callback(name_failed_input);
    for (int fatal : {SIGABRT, SIGILL}) std::signal(fatal, on_fatal_signal);
    int leaks = 0;
    for (const auto& path : inputs) {
        std::fprintf(stderr, "input: %s\n", path.c_str());
        current_input = path.c_str();
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 2;
        }
        alarm(seconds);
        // The fuzzer's driver never hands over a null pointer; neither do we.
        std::uint8_t none = 0;
        LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
        alarm(0);
        current_input = nullptr;
        if (leak_check_available() && __lsan_do_recoverable_leak_check() != 0) {
            std::fprintf(stderr, "leak after the input %s\n", path.c_str());
            ++leaks;
        }
    }
    std::error_code ec;
    if (!vesk_fuzz::home().empty()) std::filesystem::remove_all(vesk_fuzz::home(), ec);
    std::fprintf(stderr, "%zu inputs, %d with leaks\n", inputs.size(), leaks);
    return leaks ? 1 : 0;
}
