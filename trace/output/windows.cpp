// The picture's close-ups: the windows of a run where the queue's depth
// changes quickly, each drawn again at a scale of its own. Uses the model
// only.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "model/model.h"
#include "output/outputs.h"
#include "output/plot_data.h"

namespace trace {

std::vector<Window> busy_windows(const Model& m) {
    using picture::at_ms;
    const double span = std::max(at_ms(m, m.finish), 0.001);
    std::vector<double> at;
    std::vector<int> depth;
    for (std::size_t k = 1; k < m.depth.size(); ++k) {
        at.push_back(at_ms(m, m.depth[k].at));
        depth.push_back(m.depth[k].depth);
    }
    std::vector<Window> out;
    if (at.size() < 2) return out;
    std::vector<double> gaps;
    for (std::size_t k = 1; k < at.size(); ++k) gaps.push_back(at[k] - at[k - 1]);
    std::vector<double> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double usual = sorted[sorted.size() / 2];
    const double split = std::max(8 * usual, span / 10);
    std::size_t first = 0;
    for (std::size_t k = 1; k <= at.size(); ++k) {
        if (k < at.size() && gaps[k - 1] <= split) continue;
        // A few changes at once (a record in and out) are no busy moment.
        constexpr std::size_t kFewest = 4;
        if (k - first >= kFewest) {
            Window w;
            const double pad = std::max({(at[k - 1] - at[first]) * 0.08, usual, span / 100});
            w.from = std::max(0.0, at[first] - pad);
            w.to = std::min(span, at[k - 1] + pad);
            w.changes = static_cast<int>(k - first);
            w.low = *std::min_element(depth.begin() + static_cast<std::ptrdiff_t>(first),
                                      depth.begin() + static_cast<std::ptrdiff_t>(k));
            w.high = *std::max_element(depth.begin() + static_cast<std::ptrdiff_t>(first),
                                       depth.begin() + static_cast<std::ptrdiff_t>(k));
            w.low = std::min(w.low, first > 0 ? depth[first - 1] : 0);
            out.push_back(w);
        }
        first = k;
    }
    constexpr std::size_t kMost = 3;
    if (out.size() > kMost) {
        std::stable_sort(out.begin(), out.end(), [](const Window& x, const Window& y) { return x.changes > y.changes; });
        out.resize(kMost);
        std::sort(out.begin(), out.end(), [](const Window& x, const Window& y) { return x.from < y.from; });
    }
    return out;
}

}  // namespace trace
