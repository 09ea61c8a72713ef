// Order statistics over samples: medians and percentiles rather than means, because a shared
// machine adds rare long delays that would swamp a mean.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

// The p-th percentile (0..100) by linear interpolation between the nearest ranks.
inline double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const double rank = p / 100.0 * static_cast<double>(samples.size() - 1);
    const auto below = static_cast<std::size_t>(rank);
    const std::size_t above = std::min(below + 1, samples.size() - 1);
    return samples[below] + (rank - static_cast<double>(below)) * (samples[above] - samples[below]);
}

inline double Median(const std::vector<double>& samples) { return Percentile(samples, 50); }

struct Interval {
    double low = 0;
    double high = 0;
};

// A 95 % bootstrap interval for median(a) / median(b), resampling each side on its own.
inline Interval RatioOfMediansInterval(const std::vector<double>& a, const std::vector<double>& b,
                                       int resamples = 2000) {
    if (a.empty() || b.empty()) return {};
    std::mt19937_64 random(20240601);  // fixed: the same samples give the same interval
    auto resampledMedian = [&](const std::vector<double>& s, std::vector<double>& scratch) {
        std::uniform_int_distribution<std::size_t> pick(0, s.size() - 1);
        scratch.resize(s.size());
        for (double& x : scratch) x = s[pick(random)];
        auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
        std::nth_element(scratch.begin(), middle, scratch.end());
        return *middle;
    };
    std::vector<double> ratios;
    std::vector<double> scratch;
    ratios.reserve(static_cast<std::size_t>(resamples));
    for (int i = 0; i < resamples; ++i) {
        const double numerator = resampledMedian(a, scratch);
        ratios.push_back(numerator / resampledMedian(b, scratch));
    }
    return {Percentile(ratios, 2.5), Percentile(ratios, 97.5)};
}

}  // namespace bench
