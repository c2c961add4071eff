// One run in private namespaces, as session.h offers it: the scenarios,
// commands and CPU lists named, and the programs' narration and versions. The namespaces (namespaces.h), the driver (driver.h), the
// sampler (sampler.cpp) and the recorded runs with strace's command line
// (recorded.cpp) are units of their own. Uses the recorders and the base.
#include "command/session.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "command/namespaces.h"

namespace trace {

volatile std::sig_atomic_t interrupted = 0;

const char* scenario_name(Scenario s) {
    switch (s) {
        case Scenario::producer_first: return "producer-first";
        case Scenario::consumer_first: return "consumer-first";
        // Launcher leaves the switch for the return below it, so the function ends in a return for
        // any value, and without a default a compiler can warn of an enumerator not handled.
        case Scenario::launcher: break;
    }
    return "launcher";
}

bool scenario_named(const std::string& name, Scenario& s) {
    // Compares against scenario_name, so both directions share one spelling; a new scenario has to
    // be added to this list to be recognised. `s` is untouched when nothing matches.
    for (const Scenario c : {Scenario::launcher, Scenario::producer_first, Scenario::consumer_first}) {
        if (name == scenario_name(c)) {
            s = c;
            return true;
        }
    }
    return false;
}

std::string scenario_words(const Setup& s) {
    const std::string later = " started " + std::to_string(s.delay_ms) + " ms later";
    switch (s.scenario) {
        case Scenario::producer_first: return "Fervane alone, Tolvisse" + later;
        case Scenario::consumer_first: return "Tolvisse alone, Fervane" + later;
        case Scenario::launcher: break;
    }
    return "Quarel starts Fervane and Tolvisse";
}

std::string run_name(const Setup& s) {
    if (s.command.empty()) return scenario_name(s.scenario);
    const std::string& first = s.command.front();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole word. A
    // word ending in a slash leaves an empty name, replaced below by "command".
    std::string name = first.substr(first.rfind('/') + 1);
    for (char& c : name) {
        // Explicit ranges do not depend on the locale, and each byte of a multibyte character
        // becomes its own '-'.
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_' && c != '.') c = '-';
    }
    // "." and ".." name no new directory.
    return name.empty() || name == "." || name == ".." ? "command" : name;
}

std::string shell_quoted(const std::vector<std::string>& words) {
    static const char kBare[] = "_@%+=:,./-";
    std::string s;
    for (const std::string& w : words) {
        if (!s.empty()) s += ' ';
        // An empty word must be quoted as '' or the shell would drop it.
        bool bare = !w.empty();
        for (const char c : w) {
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && std::strchr(kBare, c) == nullptr) bare = false;
        }
        if (bare) {
            s += w;
            continue;
        }
        s += '\'';
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped one and reopens it: it's becomes 'it'\''s'.
        for (const char c : w) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
        s += '\'';
    }
    return s;
}

std::vector<std::string> programs_needed(Scenario s) {
    if (s == Scenario::launcher) return {"Quarel", "Fervane", "Tolvisse"};
    return {"Fervane", "Tolvisse"};
}

std::vector<int> usable_cpus() {
    std::vector<int> v;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the caller. An empty result therefore means the mask could not be read, not that
    // no CPU is usable.
    if (sched_getaffinity(0, sizeof set, &set) == -1) return v;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) v.push_back(c);
    }
    return v;
}

// Parses into a local list and assigns `cpus` only at the end, so a text that fails halfway
// changes nothing. Empty text fails at the first number.
bool cpus_named(const std::string& text, std::vector<int>& cpus) {
    std::vector<int> v;
    std::size_t i = 0;
    // A CPU number at i, below CPU_SETSIZE, without a sign or leading zero.
    const auto number = [&](int& n) {
        const std::size_t from = i;
        // The loop below stops once n reaches CPU_SETSIZE, so a long run of digits is refused
        // before it can overflow an int.
        n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < CPU_SETSIZE) n = n * 10 + (text[i++] - '0');
        // "0" passes because it is one digit long; "07" does not.
        return i > from && n < CPU_SETSIZE && (text[from] != '0' || i == from + 1);
    };
    for (;;) {
        int low = 0;
        if (!number(low)) return false;
        int high = low;
        if (i < text.size() && text[i] == '-') {
            ++i;
            if (!number(high) || high < low) return false;
        }
        for (int c = low; c <= high; ++c) v.push_back(c);
        if (i == text.size()) break;
        // The comma is consumed here and the loop then demands another number, so "0," is refused.
        if (text[i++] != ',') return false;
    }
    // Ranges may overlap or come in any order: "3,1-3" collects 3,1,2,3 and ends as 1,2,3.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    cpus = v;
    return true;
}

std::string cpus_text(const std::vector<int>& cpus) {
    std::string s;
    for (std::size_t i = 0; i < cpus.size();) {
        // Expects an ascending list without duplicates, as cpus_named and usable_cpus give. For
        // 0,1,2,5, j runs from 0 to 2 and writes "0-2", then i moves to 3 and writes "5".
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!s.empty()) s += ",";
        s += std::to_string(cpus[i]);
        if (j > i) s += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return s;
}

std::string pin(const std::vector<int>& cpus) {
    // Has to return before the call: the kernel refuses an empty mask with EINVAL.
    if (cpus.empty()) return "";
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(c, &set);
    // The mask is inherited across fork and exec, so it must be set before the programs are
    // started.
    if (sched_setaffinity(0, sizeof set, &set) == -1) {
        return "cannot keep the programs on CPUs " + cpus_text(cpus) + ": " + std::strerror(errno);
    }
    return "";
}

Narrated narrated(const std::string& output) {
    Narrated n;
    n.producer = output.find("'J'ai produit ") != std::string::npos;
    n.consumer = output.find("'J'ai consomme ") != std::string::npos;
    return n;
}

std::vector<std::string> strangers(Scenario s, const Narrated& n) {
    if (n.producer && n.consumer) return {};
    // Has to come before the separate checks: when the launcher's run shows neither narration, the
    // launcher alone is named, not the two programs it should have started.
    if (s == Scenario::launcher && !n.producer && !n.consumer) return {"Quarel"};
    std::vector<std::string> v;
    if (!n.producer) v.emplace_back("Fervane");
    if (!n.consumer) v.emplace_back("Tolvisse");
    return v;
}

std::string version_of(const std::string& program) {
    Setup s;
    s.time_limit_s = 1;
    std::string told;
    // The callback never returns: either execl replaces the process or _exit ends it. _exit also
    // skips the exit handlers and buffered output inherited from the tool.
    const Outcome o = session::in_namespaces(s, told, [&](int fd) {
        // dup2 does not copy the close-on-exec flag, so descriptor 0 stays open in the program
        // while the extra one closes at exec.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        const std::string name = program.substr(program.rfind('/') + 1);
        // The list is variadic, so its end must be passed as a typed null pointer.
        execl(program.c_str(), name.c_str(), "--version", static_cast<char*>(nullptr));
        _exit(127);
    }, [](pid_t) { return std::string(); });
    if (!o.ran) return "";
    // Without a newline find gives npos, and substr then takes all of the text.
    std::string first = told.substr(0, told.find('\n'));
    while (!first.empty() && (first.back() == ' ' || first.back() == '\r' || first.back() == '\t')) first.pop_back();
    return first.size() > 120 ? first.substr(0, 120) + "..." : first;
}

}  // namespace trace
