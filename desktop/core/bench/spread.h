#pragma once
// What the benchmarks of the real application print of a figure measured
// several times: the least, the middle and the most.

#include <algorithm>
#include <chrono>
#include <vector>

namespace vesk_bench {

struct Spread {
    double min = 0, median = 0, max = 0;
};

// Of an even count the median is the mean of the two middle values; of no
// values at all every figure is 0.
inline Spread spread_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

inline double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace vesk_bench
