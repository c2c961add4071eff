// serveur-trace: runs one scenario of the exchange in private namespaces,
// traces its queue calls with strace, and shows the run: a summary with the
// queue's depth over time, a trace for Perfetto, and a picture.
//   serveur-trace [--scenario NAME] [--delay MS] [--programs DIR] [--output DIR]
//                 [--time-limit S] [--cpus LIST] [--recorder kernel|strace|auto]
//                 [--runs N [--traced]]
#include <fcntl.h>
#include <getopt.h>  // NOLINT(misc-include-cleaner): getopt_long and struct option
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "model/events.h"
#include "isolation.h"
#include "record/kernel.h"
#include "model/model.h"
#include "output/outputs.h"
#include "record/strace_reader.h"
#include "command/session.h"

#ifndef SERVEUR_VERSION
#error "SERVEUR_VERSION must give the version"
#endif

namespace {

using trace::Setup;

constexpr const char* kVersion = SERVEUR_VERSION;
constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kInterrupted = 130;

const char kUsageText[] =
    "usage: serveur-trace [--scenario launcher|producer-first|consumer-first] [--delay MS]\n"
    "                     [--programs DIR] [--output DIR] [--time-limit S] [--cpus LIST]\n"
    "                     [--recorder kernel|strace|auto] [--runs N [--traced]]\n";

// --help: the usage, then each option with its default, and where to read
// more.
const char kHelpText[] =
    "       serveur-trace --help | --version\n"
    "Runs one scenario of the serveur exchange in private namespaces, records it with\n"
    "the kernel's tracepoints or strace, and writes a summary, a trace for Perfetto\n"
    "and a picture.\n"
    "  --scenario NAME  launcher: Quarel starts Fervane and Tolvisse (the default);\n"
    "                   producer-first, consumer-first: that program, then the other\n"
    "  --delay MS       between the two programs' starts, 0 to 60000 (default 50)\n"
    "  --programs DIR   the directory of Quarel, Fervane and Tolvisse\n"
    "                   (default: serveur-trace's own directory)\n"
    "  --output DIR     the directory to write, which must not exist yet\n"
    "                   (default: serveur-trace-NAME, after the scenario)\n"
    "  --time-limit S   the seconds a run may last, delay included, 1 to 3600\n"
    "                   (default 10); then it is killed and shown as far as it went\n"
    "  --cpus LIST      the CPUs the programs run on, such as 0 or 0,2-3 (default:\n"
    "                   any serveur-trace may run on)\n"
    "  --recorder R     kernel, strace, or auto (the default): the kernel where its\n"
    "                   tracing file system can be used, strace otherwise\n"
    "  --runs N         N runs, 1 to 100000, untraced: only how they spread is\n"
    "                   printed, and nothing written\n"
    "  --traced         with --runs: each run recorded, by the recorder --recorder\n"
    "                   chooses\n"
    "See the manual page serveur-trace(1).\n";

int usage(const std::string& why) {
    if (!why.empty()) (void)std::fprintf(stderr, "serveur-trace: %s\n", why.c_str());
    (void)std::fputs(kUsageText, stderr);
    return kUsage;
}

int refused(const std::string& why) {
    (void)std::fprintf(stderr, "serveur-trace: %s\n", why.c_str());
    return kRefused;
}

// Stopped by a signal: the run is killed and nothing is written.
int interrupted() {
    (void)std::fprintf(stderr, "serveur-trace: interrupted: nothing written\n");
    return kInterrupted;
}

// Standard output written out, or a failure: a summary that cannot be
// printed is not a success.
int flushed(int status) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
    const int e = errno;
    (void)std::fprintf(stderr, "serveur-trace: cannot write on standard output: %s\n", std::strerror(e));
    return status == kInterrupted ? status : kRefused;
}

// Why the namespaces were refused, and what to do where the answer is known.
std::string no_namespaces(const std::string& why) {
    std::string s = isolation::refusal(why);
    if (why == std::string("unshare with a user namespace: ") + std::strerror(ENOSPC)) {
        s += "\nserveur-trace: this user may create no user namespace: user.max_user_namespaces is 0 "
             "(or its limit is used up); run as root, or raise it: sysctl -w user.max_user_namespaces=10000";
    }
    return s;
}

// A whole decimal number within [low, high].
bool number(const char* text, long low, long high, long& v) {
    if (text == nullptr || *text == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    errno = 0;
    char* end = nullptr;
    v = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && v >= low && v <= high;
}

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// The file a program name leads to along PATH, or "".
std::string on_path(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::istringstream dirs(env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        const std::string f = (d.empty() ? "." : d) + "/" + name;
        struct stat st {};
        if (stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(f.c_str(), X_OK) == 0) return f;
    }
    return "";
}

// Runs a program in `dir`, its standard output and error kept in `log`;
// returns its exit status (128 + the signal that killed it), or -1.
int run_in(const std::string& dir, const std::vector<std::string>& command, std::string& log) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == -1) return -1;
    std::vector<std::string> words = command;
    const std::vector<char*> argv = trace::argv_of(words);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        if (chdir(dir.c_str()) == 0) execv(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    char buf[512];
    ssize_t n = 0;
    while ((n = read(p[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The first line a program prints (standard output and error), or "".
std::string first_line_of(const std::vector<std::string>& command) {
    std::string out;
    (void)run_in(".", command, out);
    return out.substr(0, out.find('\n'));
}

// A program's messages without the blank lines and spaces around them.
std::string trimmed(const std::string& text) {
    const std::size_t from = text.find_first_not_of(" \t\n");
    if (from == std::string::npos) return "";
    return text.substr(from, text.find_last_not_of(" \t\n") + 1 - from);
}

// A directory of this run's own files, removed unless kept: the outputs are
// written there, and it takes the output's name only once they are whole.
// It is named ".STEM-NS-PID-START.XXXXXX" after this process, its PID
// namespace (the inode of /proc/self/ns/pid) and when it started, as the
// tracing instances are: one that a killed tool left is known as such, and
// removed by the next tool of the same PID namespace that makes one there
// (a pid means nothing in another: tools in namespaces of their own share
// a /tmp).
class Scratch {
public:
    bool make(const std::string& near, const std::string& stem) {
        const std::string ns = pid_namespace();
        remove_stale(near, stem, ns);
        std::string pattern = near + "/." + stem + "-" + ns + "-" + std::to_string(getpid()) + "-" +
                              trace::kernel::started(getpid()) + ".XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) return false;
        path_ = buf.data();
        return true;
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void keep() { path_.clear(); }
    ~Scratch() { trace::files::remove_tree(path_); }
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // The number of this process's PID namespace ("4026531836"), "0" when
    // it cannot be read.
    static std::string pid_namespace() {
        char buf[64];
        const ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
        if (n <= 0) return "0";
        const std::string link(buf, static_cast<std::size_t>(n));  // "pid:[4026531836]"
        const std::size_t open = link.find('[');
        const std::size_t close = link.find(']');
        if (open == std::string::npos || close == std::string::npos || close <= open + 1) return "0";
        return link.substr(open + 1, close - open - 1);
    }

    // The scratch directories in `near` of tools of PID namespace `ns` that
    // no longer run (or are zombies); those of running tools stay.
    static void remove_stale(const std::string& near, const std::string& stem, const std::string& ns) {
        const std::string prefix = "." + stem + "-" + ns + "-";
        std::vector<std::string> names;
        std::vector<std::string> stale;
        if (!trace::files::names(near, names)) return;
        for (const std::string& name : names) {
            if (ns == "0" || name.compare(0, prefix.size(), prefix) != 0) continue;
            // PID-START.XXXXXX
            const std::size_t dash = name.find('-', prefix.size());
            const std::size_t dot = name.find('.', prefix.size());
            const auto digits = [&name](std::size_t from, std::size_t to) {
                return to != std::string::npos && to > from && name.find_first_not_of("0123456789", from) == to;
            };
            if (dash == std::string::npos || dot == std::string::npos || dash > dot || !digits(prefix.size(), dash) ||
                !digits(dash + 1, dot) || name.size() != dot + 7) {
                continue;
            }
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (trace::kernel::started(static_cast<pid_t>(pid)) != name.substr(dash + 1, dot - dash - 1)) {
                std::string entry = near;
                stale.push_back(entry.append("/").append(name));
            }
        }
        for (const std::string& dir : stale) trace::files::remove_tree(dir);
    }

private:
    std::string path_;
};

void on_signal(int) { trace::interrupted = 1; }

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

std::string kernel() {
    struct utsname u {};
    if (uname(&u) == -1) return "an unknown kernel";
    return std::string(u.sysname) + " " + u.release;
}

struct Options {
    Setup setup;
    std::string recorder = "auto";
    std::string output;  // "": not given
    long runs = 0;
    bool traced = false;
};

// "6 %", or "0.3 %" where a whole number would hide a few runs.
std::string percent(long part, long whole) {
    char buf[32];
    const double p = whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    (void)std::snprintf(buf, sizeof buf, whole > 0 && part * 100 % whole == 0 ? "%.0f %%" : "%.1f %%", p);
    return buf;
}

// `recorder`: what recorded the traced runs, in words, and `chosen`, for
// auto, why.
void print_distribution(const Options& o, const std::vector<trace::Sampled>& runs, int capacity,
                        const std::string& recorder, const std::string& chosen) {
    const long n = static_cast<long>(runs.size());
    const std::string on = o.setup.cpus.empty() ? "" : ", on CPUs " + trace::cpus_text(o.setup.cpus) + " only";
    std::printf("serveur-trace: %ld %s runs of scenario %s: %s%s\n", n, o.traced ? "traced" : "untraced",
                trace::scenario_name(o.setup.scenario), trace::scenario_words(o.setup).c_str(), on.c_str());
    if (o.traced) {
        std::printf("(each %s, as a traced run;\n depths and waits read off each record)\n", recorder.c_str());
        if (!chosen.empty()) std::printf("auto took %s\n", chosen.c_str());
    } else {
        std::printf("(no tracer: the queue's depth sampled with mq_getattr and the programs' states\n"
                    " read from /proc/PID/syscall, all through each run, at the idle priority)\n");
    }
    if (n == 0) return;
    std::map<int, long> by_depth;
    long full = 0;
    long send = 0;
    long receive = 0;
    std::vector<int> largest;
    std::vector<double> ms;
    std::vector<long> samples;
    for (const trace::Sampled& s : runs) {
        ++by_depth[s.largest];
        largest.push_back(s.largest);
        ms.push_back(s.ms);
        samples.push_back(s.samples);
        if (capacity > 0 && s.largest >= capacity) ++full;
        if (s.send_blocked) ++send;
        if (s.receive_blocked) ++receive;
    }
    std::printf("\nlargest depth  runs\n");
    long most = 0;
    for (const auto& [d, k] : by_depth) most = std::max(most, k);
    // Up to the capacity, or the largest depth seen where it is not known.
    int rows = capacity;
    for (const trace::Sampled& s : runs) rows = std::max(rows, s.largest);
    for (int d = 0; d <= rows; ++d) {
        const long k = by_depth.count(d) != 0 ? by_depth[d] : 0;
        const long bar = most > 0 ? (k * 50 + most - 1) / most : 0;
        std::printf("%13d  %4ld  %s\n", d, k, std::string(static_cast<std::size_t>(bar), '#').c_str());
    }
    std::sort(largest.begin(), largest.end());
    std::sort(ms.begin(), ms.end());
    std::sort(samples.begin(), samples.end());
    const std::size_t mid = runs.size() / 2;
    if (capacity > 0) {
        std::printf("\nlargest depth: median %d, from %d to %d; the queue was full (%d) in %ld of %ld runs (%s)\n",
                    largest[mid], largest.front(), largest.back(), capacity, full, n, percent(full, n).c_str());
    } else {
        std::printf("\nlargest depth: median %d, from %d to %d; the queue's capacity is not known: no record "
                    "shows it\n",
                    largest[mid], largest.front(), largest.back());
    }
    std::printf("Fervane %s blocked in a send (queue full) in %ld runs (%s)\n", o.traced ? "was" : "was seen",
                send, percent(send, n).c_str());
    std::printf("Tolvisse %s blocked in a receive (queue empty) in %ld runs (%s)\n",
                o.traced ? "was" : "was seen", receive, percent(receive, n).c_str());
    std::printf("a run took %.2f ms (median; from %.2f to %.2f)", ms[mid], ms.front(), ms.back());
    if (!o.traced) std::printf(", %ld samples (median)", samples[mid]);
    std::printf("\n");
    const long unseen = static_cast<long>(std::count(samples.begin(), samples.end(), 0L));
    if (!o.traced && unseen > 0) {
        std::printf("the sampler got no processor before the end of %ld runs: for those, only the looks\n"
                    "taken as each program started count\n",
                    unseen);
    }
    if (!o.traced) {
        std::printf("traced runs are slower at every queue call and fill the queue differently:\n"
                    "compare with serveur-trace --runs N --traced\n");
    }
}

// The CPUs a --cpus list names, each one this tool may run on; returns ""
// or what is wrong with the list.
std::string cpus_chosen(const char* text, std::vector<int>& cpus) {
    if (!trace::cpus_named(text, cpus)) {
        return std::string("--cpus takes CPU numbers and ranges such as 0 or 0,2-3: ") + text;
    }
    const std::vector<int> usable = trace::usable_cpus();
    for (const int c : cpus) {
        if (!std::binary_search(usable.begin(), usable.end(), c)) {
            return "--cpus " + std::string(text) + ": CPU " + std::to_string(c) + " is not one this tool may use (" +
                   trace::cpus_text(usable) + ")";
        }
    }
    return "";
}

int parse(int argc, char** argv, Options& o) {
    static const option longs[] = {{"scenario", required_argument, nullptr, 's'},
                                   {"delay", required_argument, nullptr, 'd'},
                                   {"programs", required_argument, nullptr, 'p'},
                                   {"output", required_argument, nullptr, 'o'},
                                   {"time-limit", required_argument, nullptr, 't'},
                                   {"cpus", required_argument, nullptr, 'c'},
                                   {"runs", required_argument, nullptr, 'n'},
                                   {"traced", no_argument, nullptr, 'T'},
                                   {"recorder", required_argument, nullptr, 'r'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    opterr = 0;
    long v = 0;
    int c = 0;
    const char* alone = nullptr;  // --help or --version, which take nothing else
    while ((c = getopt_long(argc, argv, ":", longs, nullptr)) != -1) {
        switch (c) {
            case 's':
                if (!trace::scenario_named(optarg, o.setup.scenario)) {
                    return usage(std::string("unknown scenario: ") + optarg);
                }
                break;
            case 'd':
                if (!number(optarg, 0, 60000, v)) {
                    return usage(std::string("--delay takes milliseconds, 0 to 60000: ") + optarg);
                }
                o.setup.delay_ms = static_cast<int>(v);
                break;
            case 'p': o.setup.programs = optarg; break;
            case 'o':
                if (*optarg == '\0') return usage("--output takes a directory name, not an empty one");
                o.output = optarg;
                // "out/" is "out": the name is what the directory is renamed to.
                while (o.output.size() > 1 && o.output.back() == '/') o.output.pop_back();
                break;
            case 't':
                if (!number(optarg, 1, 3600, v)) {
                    return usage(std::string("--time-limit takes seconds, 1 to 3600: ") + optarg);
                }
                o.setup.time_limit_s = static_cast<int>(v);
                break;
            case 'c': {
                const std::string why = cpus_chosen(optarg, o.setup.cpus);
                if (!why.empty()) return usage(why);
                break;
            }
            case 'n':
                if (!number(optarg, 1, 100000, v)) return usage(std::string("--runs takes 1 to 100000: ") + optarg);
                o.runs = v;
                break;
            case 'T': o.traced = true; break;
            case 'r':
                o.recorder = optarg;
                if (o.recorder != "kernel" && o.recorder != "strace" && o.recorder != "auto") {
                    return usage(std::string("--recorder takes kernel, strace or auto: ") + optarg);
                }
                break;
            case 'h':
            case 'V':
                alone = c == 'h' ? "--help" : "--version";
                if (argc != 2) return usage(std::string(alone) + " takes no other argument");
                break;
            case ':': return usage(std::string("option needs a value: ") + argv[optind - 1]);
            default: return usage(std::string("unknown option: ") + argv[optind - 1]);
        }
    }
    if (optind < argc) return usage(std::string("unexpected argument: ") + argv[optind]);
    if (alone != nullptr) {
        if (std::strcmp(alone, "--help") == 0) {
            (void)std::fputs(kUsageText, stdout);
            (void)std::fputs(kHelpText, stdout);
        } else {
            std::printf("serveur-trace %s\n", kVersion);
        }
        return 0;
    }
    if (o.traced && o.runs == 0) return usage("--traced goes with --runs N");
    if (o.runs > 0 && !o.output.empty()) return usage("--runs writes no files: no --output");
    return -1;
}

// Which recorder makes the run, and why.
struct Choice {
    bool kernel = false;
    std::string why;  // for auto: why this one
};

// "" when the recorder asked for can run, else the refusal.
std::string choose(const Options& o, Choice& c) {
    if (o.recorder == "strace") return "";
    const std::string missing = trace::kernel::unavailable();
    if (o.recorder == "kernel") {
        c.kernel = missing.empty();
        return missing.empty() ? "" : "the kernel recorder cannot run: " + missing;
    }
    c.kernel = missing.empty();
    c.why = c.kernel ? "the kernel's tracing file system can be used" : missing;
    return "";
}

trace::About about(const Options& o, const Choice& c, const std::string& strace, const std::string& gnuplot) {
    trace::About a;
    a.recorder = c.kernel ? "the kernel" : "strace";
    a.chosen = o.recorder == "auto" ? "auto: " + c.why : "asked for";
    a.scenario = trace::scenario_name(o.setup.scenario);
    a.how = trace::scenario_words(o.setup);
    a.programs = o.setup.programs;
    a.version = std::string("serveur ") + kVersion;
    a.own_programs = o.setup.programs == dir_of(self_path());
    a.strace = c.kernel ? "the kernel's tracepoints (" + trace::kernel::libraries() + ")" : first_line_of({strace, "-V"});
    if (!gnuplot.empty()) a.gnuplot = first_line_of({gnuplot, "--version"});
    a.kernel = kernel();
    a.time_limit_s = o.setup.time_limit_s;
    a.cpus = trace::cpus_text(o.setup.cpus);
    return a;
}

// Why a traced run in `dir` shows nothing: strace's own words.
std::string traced_nothing(const std::string& dir) {
    const std::string err = trimmed(trace::files::read(dir + "/strace.err"));
    return "strace traced nothing" + (err.empty() ? std::string() : ": " + err);
}

// One traced run in `dir`, read back into its model: "", or why it could
// not be made or read. With the kernel, in `recorder`'s instance, open and
// reused run after run; the caller removes it.
std::string trace_into(const Options& o, const Choice& c, const std::string& strace, const std::string& dir,
                       trace::Trace& t, trace::Model& m, trace::Outcome& out, trace::kernel::Recorder& recorder) {
    if (!c.kernel) {
        out = trace::traced_run(o.setup, strace, self_path(), dir);
        if (!out.ran) return no_namespaces(out.why);
        std::istringstream in(trace::files::read(dir + "/run.strace"));
        t = trace::read(in);
        m = trace::build(t);
        return "";
    }
    out = trace::kernel_run(o.setup, recorder, self_path(), dir);
    // A single run saved, its instance goes while the record is read too.
    if (o.runs == 0) recorder.remove_meanwhile();
    if (!out.ran) {
        // A refusal of the namespaces, or of the recorder once they were made.
        return out.by_recorder ? "the kernel recorder: " + out.why : no_namespaces(out.why);
    }
    std::string text;
    const std::string unread = trace::kernel::read(dir + "/run.raw", trace::files::read(dir + "/run.out"), t, text);
    if (!unread.empty()) return "the kernel's record cannot be read: " + unread;
    if (!trace::files::write_new(dir + "/run.events", text)) return dir + "/run.events: " + std::strerror(errno);
    m = trace::build(t);
    return "";
}

// Where a run that ended by itself did not narrate as serveur's programs
// do, what it lacked and what each program it blames says of its version.
std::string not_serveurs(const Options& o, const trace::Narrated& said) {
    const char* missing = "Tolvisse's";
    if (!said.producer) missing = said.consumer ? "Fervane's" : "Fervane's or Tolvisse's";
    std::string s = std::string("the run ended by itself without a word of ") + missing +
                    " narration: not serveur's programs";
    for (const std::string& p : trace::strangers(o.setup.scenario, said)) {
        const std::string f = o.setup.programs + "/" + p;
        const std::string v = trace::version_of(f);
        s.append("\nserveur-trace: ").append(f).append(": not serveur's ").append(p).append("? asked --version, it says");
        s += v.empty() ? std::string(" nothing") : ": " + v;
    }
    return s;
}

// The runs one after the other, and how they spread. When they stop early
// (a run cut short by the time limit, an interruption, a refusal), what the
// runs done showed is printed all the same, followed by why they stopped.
int repeated(const Options& o, const Choice& c, trace::kernel::Recorder& recorder, const std::string& strace) {
    std::vector<trace::Sampled> runs;
    // The queue's capacity: untraced, as the queue itself gave it to the
    // sampler; traced, as the records show it (0 while none does).
    int capacity = 0;
    std::string stop;  // why the runs stopped early
    int status = 0;
    const std::string of = " of " + std::to_string(o.runs);
    for (long i = 0; i < o.runs && stop.empty(); ++i) {
        const std::string which = "run " + std::to_string(i + 1) + of;
        trace::Sampled s;
        trace::Outcome out;
        trace::Narrated said;
        long lost = 0;        // events the kernel lost of the run
        std::string nothing;  // why a traced run shows nothing
        if (o.traced) {
            Scratch scratch;
            const char* env = std::getenv("TMPDIR");
            const std::string tmp = env != nullptr && *env != '\0' ? env : "/tmp";
            if (!scratch.make(tmp, "serveur-trace-runs")) {
                stop = "cannot make a scratch directory in " + tmp + ": " + std::strerror(errno) +
                       "; set TMPDIR to a directory you can write in";
                status = kRefused;
                break;
            }
            trace::Trace t;
            trace::Model m;
            const std::string failed = trace_into(o, c, strace, scratch.path(), t, m, out, recorder);
            // The recorder refused, or its record could not be read.
            if (!failed.empty() && (out.ran || out.by_recorder)) {
                stop = failed;
                status = kRefused;
                break;
            }
            if (failed.empty()) {
                lost = t.lost;
                if (t.lines == 0) {
                    nothing = c.kernel ? "the kernel recorded nothing of the run" : traced_nothing(scratch.path());
                }
                said = trace::narrated(trace::files::read(scratch.file("run.out")));
                if (m.capacity_known) capacity = m.capacity;
                s.largest = trace::largest_depth(m).depth;
                for (const trace::Interval& iv : m.intervals) {
                    const trace::Process* p = trace::find_process(m, iv.pid);
                    if (p == nullptr) continue;
                    if (iv.state == trace::State::blocked_send && p->role == trace::Role::producer) s.send_blocked = true;
                    if (iv.state == trace::State::blocked_receive && p->role == trace::Role::consumer) {
                        s.receive_blocked = true;
                    }
                }
                s.ms = static_cast<double>(m.finish - m.origin) / 1e6;
            }
        } else {
            out = trace::sampled_run(o.setup, s);
            said = s.said;
            if (s.capacity > 0) capacity = s.capacity;
        }
        if (!out.ran) {
            stop = no_namespaces(out.why);
            status = kRefused;
        } else if (trace::interrupted != 0) {
            stop = "interrupted in " + which;
            status = kInterrupted;
        } else if (!nothing.empty()) {
            stop = nothing;
            status = kRefused;
        } else if (out.cut_short) {
            stop = which + " was cut short by the time limit of " + std::to_string(o.setup.time_limit_s) + " s";
            status = 1;
        } else if (lost > 0) {
            stop = which + ": the kernel lost " + std::to_string(lost) + " events of it";
            status = 1;
        } else if (!trace::strangers(o.setup.scenario, said).empty()) {
            stop = not_serveurs(o, said);
            status = kRefused;
        } else {
            runs.push_back(s);
        }
    }
    // The runs done, the instance goes (its syscall events first) while the
    // figures are made; main's end waits for that.
    recorder.remove_meanwhile();
    const std::string recorded = c.kernel ? "recorded by the kernel's tracepoints" : "under strace";
    const std::string chosen = o.recorder == "auto" ? std::string(c.kernel ? "the kernel" : "strace") + ": " + c.why : "";
    if (!runs.empty()) print_distribution(o, runs, capacity, recorded, chosen);
    if (!stop.empty()) {
        const std::string done = std::to_string(runs.size());
        if (status == 1 || status == kInterrupted) {
            stop += runs.empty() ? ": no run ended before it" : ": the figures above are of the " + done + " runs before it";
        }
        (void)std::fprintf(stderr, "serveur-trace: %s\n", stop.c_str());
    }
    return flushed(status);
}

int traced_once(const Options& o, const Choice& c, trace::kernel::Recorder& recorder, const std::string& strace,
                const std::string& gnuplot) {
    const std::string output = o.output.empty() ? std::string("serveur-trace-") + trace::scenario_name(o.setup.scenario)
                                                : o.output;
    struct stat st {};
    if (lstat(output.c_str(), &st) == 0) return refused(output + ": already exists; give a new --output");
    // The scratch directory lies beside the output, so that it can take the
    // output's name; its path is made whole, as the run changes directory.
    char* parent = realpath(dir_of(output).c_str(), nullptr);
    if (parent == nullptr) return refused("cannot write in " + dir_of(output) + ": " + std::strerror(errno));
    const std::string near = parent;
    std::free(parent);
    Scratch scratch;
    if (!scratch.make(near, "serveur-trace")) {
        return refused("cannot write in " + near + ": " + std::strerror(errno));
    }
    trace::About a = about(o, c, strace, gnuplot);
    trace::Trace t;
    trace::Model m;
    trace::Outcome out;
    const std::string failed = trace_into(o, c, strace, scratch.path(), t, m, out, recorder);
    // The run recorded, the instance goes while its record is read and
    // drawn; main's end waits for that.
    recorder.remove_meanwhile();
    if (trace::interrupted != 0) return interrupted();
    if (!failed.empty()) return refused(failed);
    if (t.lines == 0) return refused(c.kernel ? "the kernel recorded nothing of the run" : traced_nothing(scratch.path()));
    const trace::Narrated said = trace::narrated(trace::files::read(scratch.file("run.out")));
    if (!out.cut_short && !trace::strangers(o.setup.scenario, said).empty()) return refused(not_serveurs(o, said));
    a.cut_short = out.cut_short;
    const std::string text = trace::summary(t, m, a);
    if (!trace::files::write_new(scratch.file("summary.txt"), text) || !trace::files::write_new(scratch.file("run.json"), trace::chrome_json(t, m, a))) {
        return refused("cannot write in " + scratch.path() + ": " + std::strerror(errno));
    }
    // The picture, drawn by gnuplot from data files of its own.
    const std::string plot_dir = scratch.file("plot");
    if (mkdir(plot_dir.c_str(), 0700) == -1) return refused(plot_dir + ": " + std::strerror(errno));
    const trace::Plot p = trace::plot(t, m, a, "../run.svg");
    bool ok = trace::files::write_new(plot_dir + "/plot.gp", p.script);
    for (const trace::Plot::File& f : p.data) ok = ok && trace::files::write_new(plot_dir + "/" + f.name, f.text);
    if (!ok) return refused("cannot write in " + plot_dir + ": " + std::strerror(errno));
    std::string log;
    const int drawn = run_in(plot_dir, {gnuplot, "plot.gp"}, log);
    // A Ctrl-C reaches gnuplot too: that is an interruption, not gnuplot's
    // failure. The last look before the outputs take their name.
    if (trace::interrupted != 0) return interrupted();
    if (drawn != 0) {
        log = trimmed(log);
        return refused("gnuplot could not draw the picture (status " + std::to_string(drawn) + ")" +
                       (log.empty() ? "" : ": " + log));
    }
    trace::files::remove_tree(plot_dir);
    (void)unlink(scratch.file("strace.err").c_str());
    (void)unlink(scratch.file("driver.err").c_str());
    // Printed before the outputs take their name: a summary that cannot be
    // printed leaves nothing behind.
    (void)std::fputs(text.c_str(), stdout);
    std::printf("\n%s", trace::written(output, c.kernel).c_str());
    if (flushed(0) != 0) return kRefused;
    // The directory gets the mode mkdir would have given it.
    const mode_t mask = umask(0);
    umask(mask);
    if (chmod(scratch.path().c_str(), 0777 & ~mask) == -1 ||
        renameat2(AT_FDCWD, scratch.path().c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) == -1) {
        return refused(output + ": " + std::strerror(errno));
    }
    scratch.keep();
    // A run cut short, or one whose record lost events, is not whole.
    return out.cut_short || t.lost > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--driver") == 0) return trace::drive(argc, argv);
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed >= 0) return flushed(parsed);
    if (o.setup.programs.empty()) o.setup.programs = dir_of(self_path());
    // The programs run from their own directory: a relative name is made
    // whole first.
    char* whole = realpath(o.setup.programs.c_str(), nullptr);
    if (whole == nullptr) return refused(o.setup.programs + ": " + std::strerror(errno));
    o.setup.programs = whole;
    std::free(whole);
    for (const std::string& prog : trace::programs_needed(o.setup.scenario)) {
        const std::string f = o.setup.programs + "/" + prog;
        if (access(f.c_str(), X_OK) == -1) {
            return refused(f + ": " + std::strerror(errno) + "; give the programs' directory with --programs DIR");
        }
    }
    catch_signals();
    Choice choice;
    // Open before anything runs, so that auto can still take strace where the
    // instance cannot be made; one for all the runs, removed on every way
    // out of main.
    trace::kernel::Recorder recorder;
    const bool traced = o.runs == 0 || o.traced;
    if (traced) {
        const std::string no = choose(o, choice);
        if (!no.empty()) return refused(no);
        const std::string not_open = choice.kernel ? recorder.open() : "";
        if (!not_open.empty() && o.recorder == "kernel") return refused("the kernel recorder: " + not_open);
        if (!not_open.empty()) choice = {false, "the tracing instance cannot be made: " + not_open};
    }
    std::string strace;
    if (traced && !choice.kernel) {
        strace = on_path("strace");
        if (strace.empty()) return refused("strace not found on PATH (Debian package strace)");
    }
    if (o.runs > 0) return repeated(o, choice, recorder, strace);
    const std::string gnuplot = on_path("gnuplot");
    if (gnuplot.empty()) return refused("gnuplot not found on PATH (Debian package gnuplot-nox)");
    return traced_once(o, choice, recorder, strace, gnuplot);
}
