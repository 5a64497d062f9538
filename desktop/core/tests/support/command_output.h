#pragma once
// Small readers for tests that drive other programs: a whole file, a shell
// command's standard output, and an Ogg Opus file decoded by opusdec.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk_test {

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string output_of(const std::string& cmd) {
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// The file's samples, mono floats at `rate`; empty when it does not decode.
inline std::vector<float> decode_opus(const std::filesystem::path& file, int rate) {
    const std::string out = output_of("opusdec --quiet --rate " + std::to_string(rate) + " --float '" + file.string() +
                                      "' - 2>/dev/null");
    std::vector<float> pcm(out.size() / sizeof(float));
    std::memcpy(pcm.data(), out.data(), pcm.size() * sizeof(float));
    return pcm;
}

}  // namespace vesk_test
