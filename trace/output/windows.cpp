// The picture's close-ups: the windows of a run where the queues' depths
// change quickly, each drawn again at a scale of its own. Uses the model
// only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "model/model.h"
#include "output/outputs.h"
#include "output/plot_data.h"

namespace trace {

namespace {

using picture::at_ms;

// The depth's changes after its first step, of every queue drawn, in the
// order of time: when (ms) and to what.
struct Changes {
    std::vector<double> at;
    std::vector<int> depth;
};

Changes changes_of(const Model& m) {
    std::vector<std::pair<std::int64_t, int>> all;
    const picture::Depths queues = picture::depths(m);
    for (const picture::Depth& d : queues.drawn) {
        for (std::size_t k = 1; k < d.steps->size(); ++k) all.emplace_back((*d.steps)[k].at, (*d.steps)[k].depth);
    }
    // (Stable: one queue's steps at one time stay in their order.)
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Changes c;
    for (const auto& [at, depth] : all) {
        c.at.push_back(at_ms(m, at));
        c.depth.push_back(depth);
    }
    return c;
}

// The window around changes [first, end), padded on both sides within the
// run's `span`, with the depths within it (and the one it starts from).
Window window_of(const Changes& c, std::size_t first, std::size_t end, double usual, double span) {
    Window w;
    const double pad = std::max({(c.at[end - 1] - c.at[first]) * 0.08, usual, span / 100});
    w.from = std::max(0.0, c.at[first] - pad);
    w.to = std::min(span, c.at[end - 1] + pad);
    w.changes = static_cast<int>(end - first);
    w.low = *std::min_element(c.depth.begin() + static_cast<std::ptrdiff_t>(first),
                              c.depth.begin() + static_cast<std::ptrdiff_t>(end));
    w.high = *std::max_element(c.depth.begin() + static_cast<std::ptrdiff_t>(first),
                               c.depth.begin() + static_cast<std::ptrdiff_t>(end));
    w.low = std::min(w.low, first > 0 ? c.depth[first - 1] : 0);
    return w;
}

// At most the three windows with the most changes, in the order of time.
void keep_busiest(std::vector<Window>& out) {
    constexpr std::size_t kMost = 3;
    if (out.size() <= kMost) return;
    std::stable_sort(out.begin(), out.end(), [](const Window& x, const Window& y) { return x.changes > y.changes; });
    out.resize(kMost);
    std::sort(out.begin(), out.end(), [](const Window& x, const Window& y) { return x.from < y.from; });
}

}  // namespace

std::vector<Window> busy_windows(const Model& m) {
    const double span = std::max(at_ms(m, m.finish), 0.001);
    const Changes c = changes_of(m);
    std::vector<Window> out;
    if (c.at.size() < 2) return out;
    std::vector<double> gaps;
    for (std::size_t k = 1; k < c.at.size(); ++k) gaps.push_back(c.at[k] - c.at[k - 1]);
    std::vector<double> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double usual = sorted[sorted.size() / 2];
    // Runs of changes split where two lie further apart than this.
    const double split = std::max(8 * usual, span / 10);
    std::size_t first = 0;
    for (std::size_t k = 1; k <= c.at.size(); ++k) {
        if (k < c.at.size() && gaps[k - 1] <= split) continue;
        // A few changes at once (a record in and out) are no busy moment.
        constexpr std::size_t kFewest = 4;
        if (k - first >= kFewest) out.push_back(window_of(c, first, k, usual, span));
        first = k;
    }
    keep_busiest(out);
    return out;
}

}  // namespace trace
