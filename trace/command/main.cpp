// serveur-trace: runs a command, or one scenario of the exchange, in private
// namespaces, records its queue calls with the kernel's tracepoints or
// strace, and shows the run: a summary with the queue's depth over time, a
// trace for Perfetto, and a picture.
//   serveur-trace [--scenario NAME] [--delay MS] [--programs DIR] [--output DIR]
//                 [--time-limit S] [--cpus LIST] [--recorder kernel|strace|auto]
//                 [--runs N [--traced]]
//   serveur-trace [--output DIR] [--time-limit S] [--cpus LIST] [--recorder R] -- COMMAND [ARG...]
// This file is the command line (its parsing, the usage and the help), the
// command found, and the choice of what to run: the repeated runs
// (command/runs.h) or a single traced run and its outputs
// (command/write_outputs.h).
#include <getopt.h>  // NOLINT(misc-include-cleaner): getopt_long and struct option
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/programs.h"
#include "command/runs.h"
#include "command/session.h"
#include "command/tool.h"
#include "command/write_outputs.h"
#include "record/kernel.h"

#ifndef SERVEUR_VERSION
#error "SERVEUR_VERSION must give the version"
#endif

namespace {

using trace::tool::Choice;
using trace::tool::kUsage;
using trace::tool::Options;
using trace::tool::flushed;
using trace::tool::refused;

constexpr const char* kVersion = SERVEUR_VERSION;

const char kUsageText[] =
    "usage: serveur-trace [--scenario launcher|producer-first|consumer-first] [--delay MS]\n"
    "                     [--programs DIR] [--output DIR] [--time-limit S] [--cpus LIST]\n"
    "                     [--recorder kernel|strace|auto] [--runs N [--traced]]\n"
    "       serveur-trace [--output DIR] [--time-limit S] [--cpus LIST] [--recorder R]\n"
    "                     -- COMMAND [ARG...]\n";

// --help: the usage, then each option with its default, and where to read
// more.
const char kHelpText[] =
    "       serveur-trace --help | --version\n"
    "Runs one scenario of the serveur exchange, or COMMAND, in private namespaces,\n"
    "records it with the kernel's tracepoints or strace, and writes a summary, a\n"
    "trace for Perfetto and a picture.\n"
    "  -- COMMAND ARG   run COMMAND (a path with a '/', else found on PATH) from the\n"
    "                   current directory in place of a scenario; not with --scenario,\n"
    "                   --delay, --programs or --runs\n"
    "  --scenario NAME  launcher: Quarel starts Fervane and Tolvisse (the default);\n"
    "                   producer-first, consumer-first: that program, then the other\n"
    "  --delay MS       between the two programs' starts, 0 to 60000 (default 50)\n"
    "  --programs DIR   the directory of Quarel, Fervane and Tolvisse\n"
    "                   (default: serveur-trace's own directory)\n"
    "  --output DIR     the directory to write, which must not exist yet\n"
    "                   (default: serveur-trace-NAME, after the scenario or COMMAND)\n"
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

// The options that take a number: into `o`, -1, or the usage's status.
int numbered(int c, const char* arg, Options& o) {
    long v = 0;
    switch (c) {
        case 'd':
            if (!number(arg, 0, 60000, v)) return usage(std::string("--delay takes milliseconds, 0 to 60000: ") + arg);
            o.setup.delay_ms = static_cast<int>(v);
            break;
        case 't':
            if (!number(arg, 1, 3600, v)) return usage(std::string("--time-limit takes seconds, 1 to 3600: ") + arg);
            o.setup.time_limit_s = static_cast<int>(v);
            break;
        default:
            if (!number(arg, 1, 100000, v)) return usage(std::string("--runs takes 1 to 100000: ") + arg);
            o.runs = v;
            break;
    }
    return -1;
}

// One option that getopt_long found, into `o`: -1, or the usage's status.
// `alone` is set by --help and --version, which take nothing else.
int take(int c, int argc, char** argv, Options& o, const char*& alone) {
    if ((c == 's' || c == 'd' || c == 'p') && o.scenario_option.empty()) {
        const std::string word = argv[optind - 1] == optarg ? argv[optind - 2] : argv[optind - 1];
        o.scenario_option = word.substr(0, word.find('='));
    }
    switch (c) {
        case 's':
            if (!trace::scenario_named(optarg, o.setup.scenario)) return usage(std::string("unknown scenario: ") + optarg);
            return -1;
        case 'd':
        case 't':
        case 'n': return numbered(c, optarg, o);
        case 'p': o.setup.programs = optarg; return -1;
        case 'o':
            if (*optarg == '\0') return usage("--output takes a directory name, not an empty one");
            o.output = optarg;
            // "out/" is "out": the name is what the directory is renamed to.
            while (o.output.size() > 1 && o.output.back() == '/') o.output.pop_back();
            return -1;
        case 'c': {
            const std::string why = cpus_chosen(optarg, o.setup.cpus);
            return why.empty() ? -1 : usage(why);
        }
        case 'T': o.traced = true; return -1;
        case 'r':
            o.recorder = optarg;
            if (o.recorder != "kernel" && o.recorder != "strace" && o.recorder != "auto") {
                return usage(std::string("--recorder takes kernel, strace or auto: ") + optarg);
            }
            return -1;
        case 'h':
        case 'V':
            alone = c == 'h' ? "--help" : "--version";
            return argc != 2 ? usage(std::string(alone) + " takes no other argument") : -1;
        case ':': return usage(std::string("option needs a value: ") + argv[optind - 1]);
        default: return usage(std::string("unknown option: ") + argv[optind - 1]);
    }
}

// The command line into `o`: -1 to run, or the status to end with (0 after
// --help or --version, the usage's on a fault).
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
    int c = 0;
    const char* alone = nullptr;  // --help or --version, which take nothing else
    const char* last_value = nullptr;  // the last option's value, which may be "--" itself
    // "+": the options end at the first word that is none, or at "--".
    while ((c = getopt_long(argc, argv, "+:", longs, nullptr)) != -1) {
        const int status = take(c, argc, argv, o, alone);
        if (status >= 0) return status;
        last_value = optarg;
    }
    const bool dashes = optind > 1 && std::strcmp(argv[optind - 1], "--") == 0 && argv[optind - 1] != last_value;
    if (dashes) {
        if (optind == argc) return usage("-- takes a command to run");
        o.setup.command.assign(argv + optind, argv + argc);
    } else if (optind < argc) {
        return usage(std::string("unexpected argument: ") + argv[optind]);
    }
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
    if (!o.setup.command.empty() && !o.scenario_option.empty()) {
        return usage(o.scenario_option + " is for the scenarios, not for a command");
    }
    if (!o.setup.command.empty() && o.runs > 0) {
        return usage("--runs samples the scenarios' queue only, not a command's");
    }
    return -1;
}

void on_signal(int) { trace::interrupted = 1; }

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// The programs' directory made whole (the programs run from it), and each
// program the scenario runs found there: -1, or the tool's status.
int find_programs(Options& o) {
    if (o.setup.programs.empty()) o.setup.programs = trace::dir_of(trace::self_path());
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
    return -1;
}

// The command's file found before anything runs (a name with a '/' from
// the current directory, else along PATH), and the current directory it
// runs from: -1, or the tool's status.
int find_command(Options& o) {
    char* here = realpath(".", nullptr);
    if (here == nullptr) return refused(std::string("the current directory: ") + std::strerror(errno));
    o.setup.directory = here;
    std::free(here);
    const std::string& name = o.setup.command.front();
    if (name.find('/') == std::string::npos) {
        o.setup.command_file = trace::on_path(name);
        if (o.setup.command_file.empty()) return refused(name + ": " + std::strerror(ENOENT));
        return -1;
    }
    o.setup.command_file = name[0] == '/' ? name : o.setup.directory + "/" + name;
    struct stat st {};
    if (stat(name.c_str(), &st) == -1 || access(name.c_str(), X_OK) == -1) {
        return refused(name + ": " + std::strerror(errno));
    }
    // A directory passes access(X_OK), yet exec refuses it as it refuses a
    // file without the right to run.
    if (!S_ISREG(st.st_mode)) return refused(name + ": " + std::strerror(EACCES));
    return -1;
}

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

// The recorder of a traced run chosen, its instance opened where it is the
// kernel, and strace found where it is strace: -1, or the tool's status.
int recorder_ready(const Options& o, Choice& choice, trace::kernel::Recorder& recorder, std::string& strace) {
    const std::string no = choose(o, choice);
    if (!no.empty()) return refused(no);
    const std::string not_open = choice.kernel ? recorder.open() : "";
    if (!not_open.empty() && o.recorder == "kernel") return refused("the kernel recorder: " + not_open);
    if (!not_open.empty()) choice = {false, "the tracing instance cannot be made: " + not_open};
    if (choice.kernel && !recorder.note().empty()) {
        (void)std::fprintf(stderr, "serveur-trace: the kernel recorder: %s\n", recorder.note().c_str());
    }
    if (!choice.kernel) {
        strace = trace::on_path("strace");
        if (strace.empty()) return refused("strace not found on PATH (Debian package strace)");
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--driver") == 0) return trace::drive(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--pair") == 0) return trace::pair(argc, argv);
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed >= 0) return flushed(parsed);
    int status = o.setup.command.empty() ? find_programs(o) : find_command(o);
    if (status >= 0) return status;
    catch_signals();
    Choice choice;
    // Open before anything runs, so that auto can still take strace where the
    // instance cannot be made; one for all the runs, removed on every way
    // out of main.
    trace::kernel::Recorder recorder;
    std::string strace;
    if (o.runs == 0 || o.traced) {
        status = recorder_ready(o, choice, recorder, strace);
        if (status >= 0) return status;
    }
    if (o.runs > 0) return trace::tool::repeated(o, choice, recorder, strace);
    const std::string gnuplot = trace::on_path("gnuplot");
    if (gnuplot.empty()) return refused("gnuplot not found on PATH (Debian package gnuplot-nox)");
    return trace::tool::traced_once(o, choice, recorder, strace, gnuplot, kVersion);
}
