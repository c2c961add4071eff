// What the summary's units share (summary_parts.h): its numbers and words,
// the picture of a depth over time, lines broken to 80 columns, the
// failures a whole run expects. Uses the model only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "output/summary_parts.h"

namespace trace {

namespace summary_parts {

std::string format(const char* fmt, double v) {
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string ms(std::int64_t ns) { return format("%.3f ms", static_cast<double>(ns) / 1e6); }

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string us(std::int64_t ns) { return format("%.0f us", static_cast<double>(ns) / 1e3); }

std::string program_of(const Model& m, int pid) {
    const Process* p = find_process(m, pid);
    return p != nullptr && !p->program.empty() ? p->program : "process " + std::to_string(pid);
}

std::string text_shown(const std::string& text, bool quoted) {
    constexpr std::size_t kLongest = 40;
    const std::string q = quoted ? "'" : "";
    if (text.size() <= kLongest) return q + text + q;
    return q + text.substr(0, kLongest) + "..." + q + " (" + std::to_string(text.size()) + " bytes)";
}

std::string told_apart(const Model& m, int pid) {
    const Process* p = find_process(m, pid);
    if (p == nullptr || p->program.empty()) return "process " + std::to_string(pid);
    const auto same = std::count_if(m.processes.begin(), m.processes.end(),
                                    [p](const Process& o) { return o.program == p->program; });
    return same > 1 ? named(m, pid) : p->program;
}

std::string named(const Model& m, int pid) {
    const Process* p = find_process(m, pid);
    return (p != nullptr && !p->program.empty() ? p->program : "process") + " pid " + std::to_string(pid);
}

// The depth over time: one column per slice of the run, '#' up to the
// largest depth reached in that slice.
std::string depth_picture(const Model& m, const std::vector<Step>& steps, int capacity, const std::string& title) {
    constexpr int kColumns = 74;
    const std::int64_t span = std::max<std::int64_t>(m.finish - m.origin, 1);
    std::vector<int> top(kColumns, 0);
    int depth = 0;
    std::size_t next = 0;
    for (int col = 0; col < kColumns; ++col) {
        const std::int64_t to = m.origin + span * (col + 1) / kColumns;
        int high = depth;
        while (next < steps.size() && steps[next].at <= to) {
            depth = steps[next++].depth;
            high = std::max(high, depth);
        }
        top[static_cast<std::size_t>(col)] = high;
    }
    const int rows = std::max(capacity, *std::max_element(top.begin(), top.end()));
    std::string out = wrapped(title + " (a column is " + format("%.3f", static_cast<double>(span) / kColumns / 1e6) +
                              " ms; # = depth reached then)");
    for (int level = rows; level >= 1; --level) {
        out += format("%2.0f |", level);
        for (const int h : top) out += h >= level ? '#' : (level == capacity ? '.' : ' ');
        out += '\n';
    }
    out += "   +" + std::string(kColumns, '-') + "\n";
    const std::string right = format("%.1f ms", static_cast<double>(span) / 1e6);
    out += "   0" + std::string(static_cast<std::size_t>(kColumns) + 1 - right.size(), ' ') + right + "\n";
    return out;
}

// Lines longer than 80 columns go on under the labels' column, broken at
// blanks.
std::string wrapped(const std::string& text) {
    constexpr std::size_t kWidth = 80;
    constexpr std::size_t kIndent = 12;
    std::string out;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t nl = text.find('\n', from);
        std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        from = nl == std::string::npos ? text.size() : nl + 1;
        while (line.size() > kWidth) {
            // After a semicolon near the end of the line, else at a blank.
            constexpr std::size_t kNearEnd = 56;
            std::size_t cut = line.rfind("; ", kWidth - 1);
            if (cut != std::string::npos && cut >= kNearEnd) {
                ++cut;
            } else {
                cut = line.rfind(' ', kWidth);
            }
            if (cut == std::string::npos || cut <= kIndent) cut = line.find(' ', kWidth);
            if (cut == std::string::npos) break;
            out += line.substr(0, cut) + "\n";
            line = std::string(kIndent, ' ') + line.substr(cut + 1);
        }
        out += line + "\n";
    }
    return out;
}

std::string times(std::size_t n) { return n > 1 ? ", " + std::to_string(n) + " times" : std::string(); }

std::string error_of(const Call& c) { return c.error_text.empty() ? c.error : c.error + " (" + c.error_text + ")"; }

// The failures a whole run expects, apart: the exclusive create of the
// program that comes second to the queue finds it made, and its next open
// takes it as it stands.
std::string expected_lines(const Trace& t, const Model& m) {
    std::map<std::string, std::size_t> expected;  // "Tolvisse's exclusive mq_open EEXIST (File exists)": count
    for (const std::size_t i : m.failures) {
        if (!expected_failure(m, i)) continue;
        const Call& c = t.calls[i];
        std::string key = program_of(m, c.pid);
        ++expected[key.append("'s exclusive ").append(c.name).append(" ").append(error_of(c))];
    }
    std::string s;
    for (const auto& [what, n] : expected) {
        s += "expected    " + what + times(n) +
             ": the queue was made first by the other program; the next open took it as it stands\n";
    }
    return s;
}

}  // namespace summary_parts

}  // namespace trace
