// The picture's data thinned where a run has more than a viewer can draw:
// of the marks, one of each lane and series per pixel column of the
// picture's finest section; the bars of a series less than a column apart
// joined; of the records' lines and the wake-ups'
// arrows, at most so many of each pair of lanes, an even share of them.
// Runs of the size of the scenarios keep every row. Works on the data
// files' rows (plot_data.h); uses the model only.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "output/plot_data.h"

namespace trace {
namespace picture {

namespace {

// The rows of a text, each without its newline.
std::vector<std::string> rows_of(const std::string& text) {
    std::vector<std::string> rows;
    std::size_t from = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        rows.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return rows;
}

// A row's first number, and the rest of it after that number.
std::pair<double, std::string> split(const std::string& row) {
    const std::size_t space = row.find(' ');
    return {std::strtod(row.c_str(), nullptr), space == std::string::npos ? std::string() : row.substr(space)};
}

// Of a series of "x y" marks, the first of each y in each column of
// `column` ms. True where any was left out.
bool thin_marks(Series& s, double column) {
    std::set<std::pair<std::string, long>> seen;
    std::string kept;
    bool thinned = false;
    for (const std::string& row : rows_of(s.text)) {
        const auto [x, y] = split(row);
        if (seen.insert({y, static_cast<long>(x / column)}).second) {
            kept += row + "\n";
        } else {
            thinned = true;
        }
    }
    s.text = kept;
    return thinned;
}

// Of the records' lines (two rows and a blank one each), one in `step` of
// each pair of lanes (the rows' y), the first of them included.
void thin_records(Series& s, std::size_t step) {
    const std::vector<std::string> rows = rows_of(s.text);
    std::map<std::pair<std::string, std::string>, std::size_t> seen;
    std::string kept;
    for (std::size_t i = 0; i + 1 < rows.size(); i += 3) {
        const std::pair<std::string, std::string> pair{split(rows[i]).second, split(rows[i + 1]).second};
        if (seen[pair]++ % step == 0) kept += rows[i] + "\n" + rows[i + 1] + "\n\n";
    }
    s.text = kept;
}

// The most lines of any one pair of lanes.
std::size_t most_of_a_pair(const Series& s) {
    const std::vector<std::string> rows = rows_of(s.text);
    std::map<std::pair<std::string, std::string>, std::size_t> count;
    std::size_t most = 0;
    for (std::size_t i = 0; i + 1 < rows.size(); i += 3) {
        most = std::max(most, ++count[{split(rows[i]).second, split(rows[i + 1]).second}]);
    }
    return most;
}

// A bar's row, "x y from to rest...": its lane `y`, its ends, and where the
// rest begins (past the blanks after `to`); false for any other row.
bool bar_row(const std::string& row, std::string& y, double& from, double& to, std::size_t& rest) {
    const char* const blanks = " \t\n\v\f\r";
    const std::size_t x = row.find_first_not_of(blanks);
    const std::size_t past_x = x == std::string::npos ? x : row.find_first_of(blanks, x);
    const std::size_t at_y = past_x == std::string::npos ? past_x : row.find_first_not_of(blanks, past_x);
    const std::size_t past_y = at_y == std::string::npos ? at_y : row.find_first_of(blanks, at_y);
    if (past_y == std::string::npos || past_y - at_y > 31) return false;
    y = row.substr(at_y, past_y - at_y);
    const char* const begin = row.c_str();
    char* past = nullptr;
    from = std::strtod(begin + past_y, &past);
    if (past == begin + past_y) return false;
    const char* const after_from = past;
    to = std::strtod(after_from, &past);
    if (past == after_from) return false;
    const std::size_t q = row.find_first_not_of(blanks, static_cast<std::size_t>(past - begin));
    rest = q == std::string::npos ? row.size() : q;
    return true;
}

// Of the arrows ("x y dx dy", a row each), one in so many of each pair of
// lanes (y and dy), such that none has more than kMostRecordLines; the
// step, 1 where every arrow is kept.
std::size_t thin_arrows(Series& s) {
    const std::vector<std::string> rows = rows_of(s.text);
    const auto pair_of = [](const std::string& row) {
        // x, y, dx, dy: strtod reads each in turn (0 where there is none).
        const char* at = row.c_str();
        char* past = nullptr;
        double v[4] = {0, 0, 0, 0};
        for (double& one : v) {
            one = std::strtod(at, &past);
            if (past == at) break;
            at = past;
        }
        return std::make_pair(v[1], v[3]);
    };
    std::map<std::pair<double, double>, std::size_t> count;
    std::size_t most = 0;
    for (const std::string& row : rows) most = std::max(most, ++count[pair_of(row)]);
    if (most <= kMostRecordLines) return 1;
    const std::size_t step = (most + kMostRecordLines - 1) / kMostRecordLines;
    count.clear();
    std::string kept;
    for (const std::string& row : rows) {
        if (count[pair_of(row)]++ % step == 0) kept += row + "\n";
    }
    s.text = kept;
    return step;
}

// Of a series of bars ("x y xlow xhigh ylow yhigh"), those of one lane that
// lie less than `column` ms apart joined into one, from the first's start
// to the last's end. True where any were.
bool join_bars(Series& s, double column) {
    struct Open {
        double from;
        double to;
        std::string y;       // as written
        std::string heights; // " ylow yhigh", as written
    };
    std::map<std::string, Open> open;  // by lane and height
    std::string kept;
    bool joined = false;
    const auto close = [&kept](const Open& b) {
        kept += num((b.from + b.to) / 2) + " " + b.y + " " + num(b.from) + " " + num(b.to) + b.heights + "\n";
    };
    for (const std::string& row : rows_of(s.text)) {
        std::string y;
        double from = 0;
        double to = 0;
        std::size_t heights = 0;
        if (!bar_row(row, y, from, to, heights)) {
            kept += row + "\n";
            continue;
        }
        const std::string tail = " " + row.substr(heights);
        const auto at = open.find(y + tail);
        if (at != open.end() && from - at->second.to < column) {
            at->second.to = std::max(at->second.to, to);
            joined = true;
            continue;
        }
        if (at != open.end()) close(at->second);
        open[y + tail] = {from, to, y, tail};
    }
    for (const auto& [lane, b] : open) close(b);
    s.text = kept;
    return joined;
}

std::size_t rows_in(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += c == '\n' ? 1 : 0;
    return n;
}

}  // namespace

std::string thin_depth(const std::string& text, double column, bool& thinned) {
    const std::vector<std::string> rows = rows_of(text);
    if (rows.size() <= kMostMarks || column <= 0) return text;
    // Of each column's rows: its first, its least, its most and its last,
    // in the order of time.
    std::string kept;
    std::size_t first = 0;
    const auto close = [&](std::size_t end) {
        std::size_t low = first;
        std::size_t high = first;
        for (std::size_t i = first; i < end; ++i) {
            const double v = std::strtod(split(rows[i]).second.c_str(), nullptr);
            if (v < std::strtod(split(rows[low]).second.c_str(), nullptr)) low = i;
            if (v > std::strtod(split(rows[high]).second.c_str(), nullptr)) high = i;
        }
        const std::set<std::size_t> chosen = {first, low, high, end - 1};
        thinned = thinned || chosen.size() < end - first;
        for (const std::size_t i : chosen) kept += rows[i] + "\n";
    };
    for (std::size_t i = 1; i <= rows.size(); ++i) {
        if (i == rows.size() || static_cast<long>(split(rows[i]).first / column) !=
                                    static_cast<long>(split(rows[first]).first / column)) {
            close(i);
            first = i;
        }
    }
    return kept;
}

std::vector<std::string> thin(Drawing& d, double column) {
    std::vector<std::string> said;
    bool marks = false;
    for (Series* s : {&d.send_marks, &d.receive_marks, &d.moves}) {
        if (rows_in(s->text) > kMostMarks && column > 0) marks = thin_marks(*s, column) || marks;
    }
    if (marks) said.emplace_back("marks: one per pixel column");
    bool bars = false;
    for (Series* s : {&d.running, &d.runnable, &d.calls, &d.send, &d.receive, &d.pausing, &d.waits}) {
        if (rows_in(s->text) > kMostMarks && column > 0) bars = join_bars(*s, column) || bars;
    }
    if (bars) said.emplace_back("bars less than a pixel apart: joined");
    const std::size_t most = most_of_a_pair(d.records);
    if (most > kMostRecordLines) {
        const std::size_t step = (most + kMostRecordLines - 1) / kMostRecordLines;
        thin_records(d.records, step);
        said.push_back("records drawn: 1 in " + std::to_string(step));
    }
    const std::size_t wakes = thin_arrows(d.wakes);
    if (wakes > 1) said.push_back("wake-ups drawn: 1 in " + std::to_string(wakes));
    return said;
}

}  // namespace picture
}  // namespace trace
