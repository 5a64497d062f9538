// Each scrubbing rule alone on 200 KB lines built to make a backtracking
// engine work hardest for that rule: the time per line should grow with the
// line's length, not with its square. Each long line is followed by a short
// one holding every character the rules need to finish a match, so that the
// engine cannot rule the long line out by looking for them first. The
// counter "unscrubbed" counts the markers a rule wrote because the engine
// gave up; it should stay 0.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "feedback/scrub.h"

namespace {

using vesk_lib::feedback::k_unscrubbed_marker;
using vesk_lib::feedback::replace_matches;
using vesk_lib::feedback::scrub_rules;

constexpr std::size_t k_line_bytes = 200 * 1024;

// The short line after each long one.
constexpr std::string_view k_closing_line = "\n\"\" “” a@b.co eyJa.b. : =";

std::string repeat(std::string_view piece, std::size_t bytes = k_line_bytes) {
    std::string line;
    line.reserve(bytes + piece.size());
    while (line.size() < bytes) line += piece;
    return line;
}

// The worst lines of each rule, in the rules' order.
std::vector<std::string> worst_lines(std::size_t rule) {
    switch (rule) {
        case 0: return {"bearer" + repeat(" "), repeat("basic ")};
        case 1: return {repeat("eyJ-"), repeat("eyJabcd.")};
        case 2: return {repeat("sk-abc "), "ghp_" + repeat("a-")};
        case 3: return {"token" + repeat(" "), repeat("password :")};
        case 4: return {"\"" + repeat("word "), "\"" + repeat("a") + "\"", repeat("\"a b ")};
        case 5: return {"„" + repeat("word "), "“" + repeat("a") + "”", repeat("„a b ")};
        case 6: return {repeat("a"), repeat("a@"), "a@" + repeat("a.")};
        case 7: return {repeat("1."), repeat("1.1.1")};
        case 8: return {"/home/" + repeat("a"), repeat("/home/")};
        case 9: return {repeat(std::string(39, 'a') + " "), repeat("a-")};
        default: return {};
    }
}

void BM_ScrubRuleWorstLine(benchmark::State& state) {
    const auto rule_index = static_cast<std::size_t>(state.range(0));
    const auto& rule = scrub_rules().at(rule_index);
    auto lines = worst_lines(rule_index);
    for (auto& line : lines) line += k_closing_line;
    std::size_t bytes = 0;
    std::size_t unscrubbed = 0;
    for (auto _ : state) {
        for (const auto& line : lines) {
            const std::string out = replace_matches(rule, line);
            if (out.find(k_unscrubbed_marker) != std::string::npos) ++unscrubbed;
            bytes += line.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["unscrubbed"] = static_cast<double>(unscrubbed);
}
BENCHMARK(BM_ScrubRuleWorstLine)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

}  // namespace
