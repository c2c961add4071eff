// Reads strace's text into the event list: each line's call, its times,
// result and arguments, and the processes' ends; what the model reads of
// each call's arguments is in strace_text.cpp. Uses the event list only.
#include "record/strace_reader.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/events.h"
#include "record/strace_text.h"

namespace trace {

namespace strace_text {

// An empty string is not a number here, so a caller that cuts out a missing field gets a refusal
// without testing for it. The cast matters: isdigit is undefined for a negative char, which bytes
// above 127 may be.
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

// Position just past a quoted string that opens at `at` (s[at] == '"'), or npos.
std::size_t skip_string(const std::string& s, std::size_t at) {
    // A backslash takes the next character with it, so an escaped quote does not end the string:
    // for "a\"b" opening at 0 the result is 6, just past the last quote.
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return std::string::npos;
}

}  // namespace strace_text

namespace {

using strace_text::all_digits;
using strace_text::skip_string;


// `at` must not lie past the end of `s`, or compare throws; a string shorter than the prefix just
// compares unequal.
bool starts_with(const std::string& s, std::size_t at, const char* prefix) {
    return s.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test comes first because the subtraction after it would wrap round for a suffix
    // longer than `s`.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])) != 0) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])) != 0) --e;
    return s.substr(b, e - b);
}

// A hexadecimal digit's value, or -1.
int hex_digit(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isxdigit(u) == 0) return -1;
    return std::isdigit(u) != 0 ? c - '0' : std::tolower(u) - 'a' + 10;
}

// "1798010958.397956" (or with nine decimals) as nanoseconds.
bool parse_seconds(const std::string& s, std::int64_t& ns) {
    const std::size_t dot = s.find('.');
    const std::string whole = s.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    // A point needs digits after it ("5" is taken, "5." is not), and more than nine decimals are
    // refused rather than rounded.
    if (!all_digits(whole) || (dot != std::string::npos && !all_digits(frac)) || frac.size() > 9 ||
        whole.size() > 12) {
        return false;
    }
    std::int64_t v = 0;
    for (const char c : whole) v = v * 10 + (c - '0');
    std::int64_t f = 0;
    // Pads the fraction with zeros to nine digits, so that it counts nanoseconds whatever its
    // length: "0.000038" gives 000038000, that is 38000.
    for (std::size_t i = 0; i < 9; ++i) f = f * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    ns = v * 1000000000 + f;
    return true;
}

// Splits `args` at its top-level commas (outside strings, brackets, braces
// and parentheses). Returns false when the brackets do not balance.
bool split_args(const std::string& args, std::vector<std::string>& out) {
    // One depth counts all three kinds of bracket. `3, {a, b}, "x,y"` gives three arguments, since
    // the inner commas lie at depth 1 or within a string. Parts are appended to `out` as they are
    // found, so a false return can leave some there.
    int depth = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const char c = args[i];
        if (c == '"') {
            const std::size_t past = skip_string(args, i);
            if (past == std::string::npos) return false;
            // Stops on the closing quote, as the loop's own step then moves past it.
            i = past - 1;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth < 0) return false;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(args.substr(from, i - from)));
            from = i + 1;
        }
    }
    const std::string last = trim(args.substr(from));
    // Empty text gives no argument at all, as for a call with "()", but after a comma an empty
    // last part is kept, so that positions still match the commas.
    if (!last.empty() || !out.empty()) out.push_back(last);
    return depth == 0;
}

// Position of the parenthesis that closes a call's arguments, in `body`
// (what follows the opening parenthesis), or npos.
std::size_t closing_paren(const std::string& body) {
    int depth = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '"') {
            const std::size_t past = skip_string(body, i);
            if (past == std::string::npos) return std::string::npos;
            i = past - 1;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            // The opening parenthesis is not in `body`, so the closer met at depth 0 is the call's
            // own; another kind of bracket there means the text is malformed.
            if (depth == 0) return c == ')' ? i : std::string::npos;
            --depth;
        }
    }
    return std::string::npos;
}

// The part after the arguments: " = RESULT [ERROR (TEXT)] [<DURATION>]".
bool parse_outcome(const std::string& tail, Call& c) {
    // `c.start` must be set already, as the end is reckoned from it. Trimming allows for any
    // blanks that pad the gap before the equals sign.
    std::string t = trim(tail);
    if (!starts_with(t, 0, "= ")) return false;
    t = trim(t.substr(2));
    // The duration comes last: <0.000038>, or <unavailable> for a call the
    // process did not return from.
    std::int64_t dur = 0;
    bool have_dur = false;
    if (!t.empty() && t.back() == '>') {
        // Searches from the right, so only the last bracketed part is taken. In "? <unavailable>"
        // the blank is at 1, the bracket at 2, and what remains for the value is "?".
        const std::size_t lt = t.rfind(" <");
        const std::size_t open = lt == std::string::npos ? (t[0] == '<' ? 0 : std::string::npos) : lt + 1;
        if (open == std::string::npos) return false;
        const std::string d = t.substr(open + 1, t.size() - open - 2);
        if (d != "unavailable") {
            if (!parse_seconds(d, dur)) return false;
            have_dur = true;
        }
        t = trim(t.substr(0, open));
    }
    const std::size_t sp = t.find(' ');
    const std::string value = t.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : trim(t.substr(sp + 1));
    // No value was returned; the 0 is only a filler, and `finished` below tells whether the call
    // ended.
    if (value == "?") {
        c.result = 0;
    } else {
        const bool negative = !value.empty() && value[0] == '-';
        const std::string digits = negative ? value.substr(1) : value;
        long long v = 0;
        if (starts_with(digits, 0, "0x")) {
            for (std::size_t i = 2; i < digits.size(); ++i) {
                const int h = hex_digit(digits[i]);
                if (h < 0) return false;
                v = v * 16 + h;
            }
        } else {
            // Eighteen decimal digits always fit a long long, so the sum below cannot overflow.
            if (!all_digits(digits) || digits.size() > 18) return false;
            for (const char ch : digits) v = v * 10 + (ch - '0');
        }
        c.result = negative ? -v : v;
    }
    // An error name (upper case, from E...) and its text in parentheses, or
    // strace's reading of the value in parentheses ("= 0x1 (flags
    // FD_CLOEXEC)" of an fcntl); nothing else may follow the value.
    if (!value.empty() && value[0] != '-' && rest.size() >= 2 && rest[0] == '(' && rest.back() == ')') {
        // Returns before the error is looked for, so the reading in parentheses is not taken for
        // one: "0x1 (flags FD_CLOEXEC)" gives result 1 and no error.
        c.failed = false;
        c.finished = true;
        c.end = c.start + (have_dur ? dur : 0);
        return true;
    }
    if (!rest.empty() && rest[0] != 'E') return false;
    if (!rest.empty()) {
        const std::size_t paren = rest.find(" (");
        // "ENOENT (No such file or directory)" is split at 6: the name before it, and the text
        // from 8 on, 34 - 6 - 3 = 25 characters, without the closing parenthesis.
        c.error = rest.substr(0, paren);
        if (paren != std::string::npos && rest.back() == ')') {
            c.error_text = rest.substr(paren + 2, rest.size() - paren - 3);
        }
    }
    // The error name counts by itself, because a "?" with an error has the result 0 and would
    // otherwise pass for a success.
    c.failed = c.result == -1 || !c.error.empty();
    // A lone "?" without a measured duration leaves the call unfinished, and its end then equals
    // its start.
    c.finished = value != "?" || !c.error.empty() || have_dur;
    c.end = c.start + (have_dur ? dur : 0);
    return true;
}

// A process end: "exited with 0" or "killed by SIGKILL (core dumped)".
bool parse_exit(const std::string& what, Exit& e) {
    if (starts_with(what, 0, "exited with ")) {
        const std::string code = trim(what.substr(12));
        // At most three digits, which also keeps stoi from throwing.
        if (!all_digits(code) || code.size() > 3) return false;
        e.code = std::stoi(code);
        return true;
    }
    if (starts_with(what, 0, "killed by ")) {
        e.killed = true;
        const std::string rest = what.substr(10);
        // Takes the first word only, so "SIGKILL (core dumped)" gives "SIGKILL".
        e.signal = rest.substr(0, rest.find(' '));
        return !e.signal.empty();
    }
    return false;
}

// Turns lines into calls and exits of the Trace it refers to, which must outlive it. A call gets
// its place in the list on the line where it begins; if another process's output cuts it short,
// its text waits in pending_ until the same pid resumes it.
class Reader {
public:
    explicit Reader(Trace& t) : t_(t) {}

    // Returns false for a line it cannot read, which the caller notes by number; blank lines and
    // signals are accepted and leave no event.
    bool line(const std::string& raw, std::size_t number) {
        std::string s = raw;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (trim(s).empty()) return true;
        // PID, blanks, time stamp, one blank, the rest.
        std::size_t i = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0) ++i;
        // Nine digits at most keep the pid within an int, so stoi cannot throw.
        if (i == 0 || i > 9 || i >= s.size() || s[i] != ' ') return false;
        const int pid = std::stoi(s.substr(0, i));
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t ts_end = s.find(' ', i);
        if (ts_end == std::string::npos) return false;
        std::int64_t at = 0;
        if (!parse_seconds(s.substr(i, ts_end - i), at)) return false;
        const std::string rest = s.substr(ts_end + 1);
        if (starts_with(rest, 0, "+++ ") && ends_with(rest, " +++")) {
            Exit e;
            e.pid = pid;
            e.at = at;
            if (!parse_exit(rest.substr(4, rest.size() - 8), e)) return false;
            t_.exits.push_back(e);
            // A call still open when its process ends will not resume; dropping it keeps a later
            // process with the same pid from continuing it. The call itself stays in the list.
            pending_.erase(pid);
            return true;
        }
        if (starts_with(rest, 0, "--- ")) return true;  // a signal delivered
        if (starts_with(rest, 0, "<... ")) return resumed(pid, rest);
        return begun(pid, at, rest, number);
    }

private:
    static constexpr const char* kUnfinished = " <unfinished ...>";

    bool begun(int pid, std::int64_t at, const std::string& rest, std::size_t number) {
        const std::size_t paren = rest.find('(');
        if (paren == std::string::npos || paren == 0) return false;
        Call c;
        c.pid = pid;
        c.name = rest.substr(0, paren);
        // Only letters, digits and underscores make a call's name, so other text that happens to
        // hold a parenthesis is refused.
        for (const char ch : c.name) {
            if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && ch != '_') return false;
        }
        c.start = at;
        c.end = at;
        c.line = number;
        // Stored before the rest is parsed, since an unfinished call is later found by its index.
        // If carry_on then refuses the line, the call remains, with its end equal to its start.
        t_.calls.push_back(c);
        return carry_on(pid, t_.calls.size() - 1, rest.substr(paren + 1));
    }

    bool resumed(int pid, const std::string& rest) {
        const std::size_t close = rest.find(" resumed>");
        const auto p = pending_.find(pid);
        if (close == std::string::npos || p == pending_.end()) return false;
        const std::string name = rest.substr(5, close - 5);
        const std::size_t index = p->second.first;
        // The name must match the call left open by this pid; on a mismatch the pending entry is
        // kept.
        if (t_.calls[index].name != name) return false;
        // Joins the halves as if strace had written one line: "3," and ` "ab", 2) = 2` become `3,
        // "ab", 2) = 2`. The copy is made before the erase, which destroys the first half.
        const std::string body = p->second.second + rest.substr(close + 9);
        pending_.erase(p);
        return carry_on(pid, index, body);
    }

    // `body` follows the call's opening parenthesis: either it stops short
    // (the call is unfinished) or it holds the arguments and the outcome.
    bool carry_on(int pid, std::size_t index, const std::string& body) {
        // Tested before any parsing, as a cut line has no closing parenthesis. A resumed call may
        // be cut again and simply goes back to pending_ with the longer text.
        if (ends_with(body, kUnfinished)) {
            pending_[pid] = {index, body.substr(0, body.size() - std::string(kUnfinished).size())};
            return true;
        }
        const std::size_t close = closing_paren(body);
        if (close == std::string::npos) return false;
        Call& c = t_.calls[index];
        if (!split_args(body.substr(0, close), c.args)) return false;
        if (!parse_outcome(body.substr(close + 1), c)) return false;
        // Comes last, when the arguments and the outcome are both in place.
        strace_text::decode(c);
        return true;
    }

    Trace& t_;
    // Holds an index, not a pointer, because the vector of calls may move as it grows. A pid has
    // one open call at most.
    std::map<int, std::pair<std::size_t, std::string>> pending_;  // pid: call, arguments so far
};

}  // namespace

Trace read(std::istream& in) {
    Trace t;
    Reader r(t);
    std::string line;
    while (std::getline(in, line)) {
        ++t.lines;
        // An unreadable line does not stop the reading; its number, counted from 1, is kept.
        if (!r.line(line, t.lines)) t.unread.push_back(t.lines);
    }
    // Runs after the last line, when the list of calls is complete.
    strace_text::join_restarted(t);
    return t;
}

// Returns false for an argument that is not a quoted string, such as NULL or an address; `bytes`
// may then hold what was decoded before the failure.
bool unquote(const std::string& arg, std::string& bytes, bool& truncated) {
    bytes.clear();
    truncated = false;
    if (arg.empty() || arg[0] != '"') return false;
    const std::size_t past = skip_string(arg, 0);
    if (past == std::string::npos) return false;
    const std::string after = arg.substr(past);
    // Three dots after the closing quote are strace's sign that it printed only the start of the
    // string.
    if (after == "...") {
        truncated = true;
    } else if (!after.empty()) {
        return false;
    }
    for (std::size_t i = 1; i + 1 < past; ++i) {
        const char c = arg[i];
        if (c != '\\') {
            bytes.push_back(c);
            continue;
        }
        // There is always a character to take: skip_string stepped over each escaped pair, so a
        // backslash never stands just before the closing quote.
        const char e = arg[++i];
        switch (e) {
            case 'n': bytes.push_back('\n'); break;
            case 't': bytes.push_back('\t'); break;
            case 'r': bytes.push_back('\r'); break;
            case 'v': bytes.push_back('\v'); break;
            case 'f': bytes.push_back('\f'); break;
            case 'a': bytes.push_back('\a'); break;
            case 'b': bytes.push_back('\b'); break;
            case 'x': {
                int v = 0;
                int n = 0;
                // Takes up to two digits and stops short of the closing quote: \x41 gives 4 * 16 +
                // 1 = 65, the letter A.
                while (n < 2 && i + 1 + 1 < past && hex_digit(arg[i + 1]) >= 0) {
                    v = v * 16 + hex_digit(arg[++i]);
                    ++n;
                }
                if (n == 0) return false;
                bytes.push_back(static_cast<char>(v));
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    int v = e - '0';
                    // An octal escape has one to three digits, the first already in `v`: \101
                    // gives 65, and a fourth digit would be a character of its own.
                    for (int n = 1; n < 3 && i + 1 + 1 < past && arg[i + 1] >= '0' && arg[i + 1] <= '7';
                         ++n) {
                        v = v * 8 + (arg[++i] - '0');
                    }
                    bytes.push_back(static_cast<char>(v));
                } else {
                    bytes.push_back(e);  // \" and \\ stand for themselves
                }
        }
    }
    return true;
}

// Cuts at the first null byte, as C reads a string; without one, find gives npos and the whole is
// returned.
std::string text_of(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

}  // namespace trace
