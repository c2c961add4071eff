// The command stage end to end: serveur-trace's command line. --help and
// --version, and every refusal, of the arguments or of what the run needs
// (the programs or the command, strace, gnuplot, the output's directory,
// the namespaces), each with its message and exit status, and nothing
// written.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <ostream>
#include <string>
#include <vector>

#include "command/session.h"
#include "sandbox.h"
#include "tool_run.h"

#ifndef SERVEUR_VERSION
#error "SERVEUR_VERSION must give the version"
#endif

using namespace sandbox;
using namespace tool_run;
using trace::usable_cpus;

namespace {

// The version comes from the build through SERVEUR_VERSION, so the expected text of --version
// needs no change at a new version.
constexpr const char* kVersion = SERVEUR_VERSION;

// Both the start of what --help prints and the end of each refused command line (status 2),
// compared byte for byte: a change to the tool's usage has to be made here too. Refusals of what
// the run needs (status 3) do not show it.
const char kUsage[] =
    "usage: serveur-trace [--scenario launcher|producer-first|consumer-first] [--delay MS]\n"
    "                     [--programs DIR] [--output DIR] [--time-limit S] [--cpus LIST]\n"
    "                     [--recorder kernel|strace|auto] [--runs N [--traced]]\n"
    "       serveur-trace [--output DIR] [--time-limit S] [--cpus LIST] [--recorder R]\n"
    "                     -- COMMAND [ARG...]\n";

// --help: the usage, then each option with its default (those of the
// manual page), the rule of --output, and the manual page to read.
TEST(TraceTool, HelpGivesTheDefaultsAndTheManualPage) {
    const ToolRun t = run_tool({"--help"}, "");
    SKIP_UNLESS_RAN(t);
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(t.err, "");
    // rfind with position 0 can match only at the start, so the output has to begin with the
    // usage; having it further on is not enough.
    EXPECT_EQ(t.out.rfind(kUsage, 0), 0U) << t.out;
    // The newlines at both ends pin each text to whole lines: a default with other words before or
    // after it on its line is not found.
    for (const char* line : {"\n  --scenario NAME  launcher: Quarel starts Fervane and Tolvisse (the default);\n",
                             "\n  --delay MS       between the two programs' starts, 0 to 60000 (default 50)\n",
                             "\n                   (default: serveur-trace's own directory)\n",
                             "\n  --output DIR     the directory to write, which must not exist yet\n",
                             "\n                   (default: serveur-trace-NAME, after the scenario or COMMAND)\n",
                             "\n                   (default 10); then it is killed and shown as far as it went\n"}) {
        EXPECT_NE(t.out.find(line), std::string::npos) << line << "\n" << t.out;
    }
    const std::string last = "\nSee the manual page serveur-trace(1).\n";
    // The length is cut to that of the output: for an output shorter than the last line the
    // subtraction would otherwise wrap round and substr would throw, instead of the comparison
    // failing and showing the text.
    EXPECT_EQ(t.out.substr(t.out.size() - std::min(t.out.size(), last.size())), last) << t.out;
}

// Refusals: a message, a status, and nothing written.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    // Sets up the case, or is null where nothing is needed. It gets the run's directory, the
    // arguments, to which it may add, and the Spawn, whose before hook it may set; it returns
    // false when a step fails.
    Prepare prepare;
    // 2 for a refused command line, 3 when something the run needs is missing or fails, 130 for an
    // interruption, which is 128 + 2, the number of SIGINT.
    int code;
    std::string err;  // "@" stands for the run's directory, "%V" for what /bin/true --version says first
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// PATH is a directory holding only the named tool.
Prepare only_on_path(const char* tool) {
    // The lambda keeps the pointer, not a copy of the text, so the name has to outlive it; the
    // callers pass string literals.
    return [tool](const std::string& dir, std::vector<std::string>&, Spawn& s) {
        const std::string bin = dir + "/bin";
        if (mkdir(bin.c_str(), 0755) == -1) return false;
        std::string link = bin;
        link.append("/").append(tool);
        if (!link_to(std::string("/usr/bin/").append(tool), link)) return false;
        // PATH is replaced, not extended, so a strace or gnuplot installed on the machine is not
        // found unless it was linked. bin is copied into the hook, which runs after this function
        // has returned.
        s.before = [bin] { setenv("PATH", bin.c_str(), 1); };
        return true;
    };
}

// PATH holds the real `real` and, as `tool`, a shell script: one that tells
// its version (`version_option` prints `version`) and otherwise runs `body`.
Prepare stand_in(const char* real, const char* tool, const char* version_option, const char* version,
                 const char* body) {
    return [=](const std::string& dir, std::vector<std::string>& args, Spawn& s) {
        // Called first, for it makes bin, links the real tool into it and sets PATH; the script
        // then only has to be put beside that link.
        if (!only_on_path(real)(dir, args, s)) return false;
        const std::string path = dir + "/bin/" + tool;
        // For gnuplot the script's condition reads [ "$1" = --version ]: asked so, it prints the
        // version and ends with 0 before body is reached. The version stands in single quotes and
        // may hold none itself. The stream is a temporary, closed at the end of the statement, so
        // the file is complete before chmod and the run.
        std::ofstream(path) << "#!/bin/sh\n"
                            << "if [ \"$1\" = " << version_option << " ]; then echo '" << version << "'; exit 0; fi\n"
                            << body;
        return chmod(path.c_str(), 0755) == 0;
    };
}

// A gnuplot that, asked to draw, does as `body` says.
Prepare gnuplot_that(const char* body) { return stand_in("strace", "gnuplot", "--version", "gnuplot stand-in", body); }

// A strace that tells its version and, asked to trace, fails at once.
Prepare strace_that_fails() {
    // The message goes to the standard error with status 1, and the tool's refusal is expected to
    // repeat it after "strace traced nothing: ". The gnuplot beside it is the real one.
    return stand_in("gnuplot", "strace", "-V", "strace -- version 6.1",
                    "echo 'strace: ptrace(PTRACE_SEIZE, 5): Operation not permitted' >&2; exit 1\n");
}

class TraceRefusal : public ::testing::TestWithParam<Refusal> {};

// Runs the tool once on the case's arguments, after its set-up, and compares the error output, the
// status, the standard output and the working directory. The expected text is finished first,
// since it can depend on the run's directory and on the machine's /bin/true.
TEST_P(TraceRefusal, SaysWhyAndWritesNothing) {
    const Refusal& c = GetParam();
    const ToolRun t = run_tool(c.args, "", c.prepare);
    SKIP_UNLESS_RAN(t);
    std::string want = c.err;
    // The search goes on from where the path was put in, so the path itself must hold no "@".
    for (std::size_t at = want.find('@'); at != std::string::npos; at = want.find('@', at)) {
        want.replace(at, 1, t.dir);
    }
    // The programs of the NotServeurs cases are copies of /bin/true, whose answer to --version
    // differs between systems, so it is asked here rather than written in the table. Cases without
    // %V start no second program.
    if (want.find("%V") != std::string::npos) {
        Spawn v;
        v.path = "/bin/true";
        v.args = {"--version"};
        const Capture out;
        v.out = out.fd();
        ASSERT_EQ(exit_code(wait_for(spawn(v))), 0);
        // Only the first line is wanted; where there is no newline, find gives npos and substr
        // takes the whole text.
        const std::string version = out.text().substr(0, out.text().find('\n'));
        for (std::size_t at = want.find("%V"); at != std::string::npos; at = want.find("%V", at)) {
            want.replace(at, 2, version);
        }
    }
    // The whole text must be equal: one more line, such as a warning, fails the case as surely as
    // a missing one.
    EXPECT_EQ(t.err, want);
    EXPECT_EQ(t.code, c.code);
    EXPECT_EQ(t.out, "");
    // This holds also for the cases that get as far as drawing, such as GnuplotFails and
    // InterruptedWhileDrawing: their output directory "out" must not be left behind, not even half
    // filled.
    EXPECT_EQ(t.after, t.before) << "the working directory changed";
}

// --help and --version answer on the standard output with status 0, and
// run nothing: the version as it is, the help from the usage on (what
// follows is checked above).
TEST(TraceTool, HelpAndVersionAnswerOnTheStandardOutput) {
    for (const char* option : {"--help", "--version"}) {
        const ToolRun t = run_tool({option}, "");
        SKIP_UNLESS_RAN(t);
        EXPECT_EQ(t.code, 0) << option;
        if (std::string(option) == "--version") {
            EXPECT_EQ(t.out, std::string("serveur-trace ") + kVersion + "\n");
        } else {
            EXPECT_EQ(t.out.rfind(kUsage, 0), 0U) << t.out;
        }
        EXPECT_EQ(t.err, "") << option;
        EXPECT_EQ(t.after, t.before) << option << ": the working directory changed";
    }
}

// Standard output on /dev/full: every write to it fails with ENOSPC.
bool output_on_a_full_device(const std::string&, std::vector<std::string>&, Spawn& s) {
    s.before = [] {
        // dup2 puts the device in place of descriptor 1. That copy does not take over O_CLOEXEC
        // and stays open in the tool, while the first descriptor closes at exec.
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        // If the device cannot be put in place, the process ends with 99, a status no case
        // expects, rather than run with the ordinary output.
        if (full < 0 || dup2(full, 1) == -1) _exit(99);
    };
    return true;
}

// Copies of /bin/true as Fervane, Tolvisse and Quarel: programs that are not
// serveur's.
bool true_programs(const std::string& dir, std::vector<std::string>& args, Spawn&) {
    const std::string progs = dir + "/progs";
    if (mkdir(progs.c_str(), 0755) == -1) return false;
    // The bytes are copied, so each program answers --version with what /bin/true says, the text
    // %V stands for. Run otherwise it ends at once with status 0 and prints nothing, which is why
    // the tool finds no narration.
    const std::string program = read_all("/bin/true");
    for (const char* name : {"Fervane", "Tolvisse", "Quarel"}) {
        const std::string copy = progs + "/" + name;
        std::ofstream(copy, std::ios::binary) << program;
        if (chmod(copy.c_str(), 0755) == -1) return false;
    }
    args.insert(args.end(), {"--programs", progs});
    return true;
}

// The first line of the three NotServeurs refusals. After it the expected text names Quarel alone
// under the launcher scenario, and both Fervane and Tolvisse under producer-first.
const char kNotServeurs[] = "serveur-trace: the run ended by itself without a word of Fervane's or Tolvisse's "
                            "narration: not serveur's programs\n";

// Makes a programs' directory with links for Fervane and Tolvisse and no Quarel. With no scenario
// given the tool takes the launcher, which needs Quarel, so LauncherMissing is refused for that
// one file.
const auto kFervaneAndTolvisse = [](const std::string& dir, std::vector<std::string>& args, Spawn&) {
    const std::string progs = dir + "/progs";
    if (mkdir(progs.c_str(), 0755) == -1) return false;
    args.insert(args.end(), {"--programs", progs});
    return link_to(producer(), progs + "/Fervane") && link_to(consumer(), progs + "/Tolvisse");
};

// The analyzer loses track of the table's lambdas and sees a leak.
// NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceRefusal,
    ::testing::Values(
        Refusal{"UnknownScenario", {"--scenario", "both"}, nullptr, 2,
                std::string("serveur-trace: unknown scenario: both\n") + kUsage},
        Refusal{"UnknownOption", {"--fast"}, nullptr, 2, std::string("serveur-trace: unknown option: --fast\n") + kUsage},
        Refusal{"StrayArgument", {"launcher"}, nullptr, 2,
                std::string("serveur-trace: unexpected argument: launcher\n") + kUsage},
        Refusal{"DelayWithAUnit", {"--delay", "50ms"}, nullptr, 2,
                std::string("serveur-trace: --delay takes milliseconds, 0 to 60000: 50ms\n") + kUsage},
        Refusal{"DelayNegative", {"--delay", "-1"}, nullptr, 2,
                std::string("serveur-trace: --delay takes milliseconds, 0 to 60000: -1\n") + kUsage},
        Refusal{"DelayFractional", {"--delay", "2.5"}, nullptr, 2,
                std::string("serveur-trace: --delay takes milliseconds, 0 to 60000: 2.5\n") + kUsage},
        Refusal{"DelayWithoutValue", {"--delay"}, nullptr, 2,
                std::string("serveur-trace: option needs a value: --delay\n") + kUsage},
        Refusal{"DelayAboveItsRange", {"--delay", "60001"}, nullptr, 2,
                std::string("serveur-trace: --delay takes milliseconds, 0 to 60000: 60001\n") + kUsage},
        Refusal{"TimeLimitZero", {"--time-limit", "0"}, nullptr, 2,
                std::string("serveur-trace: --time-limit takes seconds, 1 to 3600: 0\n") + kUsage},
        Refusal{"TimeLimitAboveItsRange", {"--time-limit", "3601"}, nullptr, 2,
                std::string("serveur-trace: --time-limit takes seconds, 1 to 3600: 3601\n") + kUsage},
        Refusal{"RunsZero", {"--runs", "0"}, nullptr, 2, std::string("serveur-trace: --runs takes 1 to 100000: 0\n") + kUsage},
        Refusal{"RunsAboveItsRange", {"--runs", "100001"}, nullptr, 2,
                std::string("serveur-trace: --runs takes 1 to 100000: 100001\n") + kUsage},
        Refusal{"RunsWithOutput", {"--runs", "1", "--output", "out"}, nullptr, 2,
                std::string("serveur-trace: --runs writes no files: no --output\n") + kUsage},
        // The bounds themselves are taken: the refusal comes later, from the
        // programs' directory.
        Refusal{"LowestBoundsTaken", {"--delay", "0", "--time-limit", "1", "--runs", "1", "--programs", "none"},
                nullptr, 3, "serveur-trace: none: No such file or directory\n"},
        Refusal{"HighestBoundsTaken",
                {"--delay", "60000", "--time-limit", "3600", "--runs", "100000", "--programs", "none"}, nullptr, 3,
                "serveur-trace: none: No such file or directory\n"},
        Refusal{"TracedWithoutRuns", {"--traced"}, nullptr, 2,
                std::string("serveur-trace: --traced goes with --runs N\n") + kUsage},
        Refusal{"CpusEmpty", {"--cpus", ""}, nullptr, 2,
                std::string("serveur-trace: --cpus takes CPU numbers and ranges such as 0 or 0,2-3: \n") + kUsage},
        Refusal{"CpusRangeBackwards", {"--cpus", "3-1"}, nullptr, 2,
                std::string("serveur-trace: --cpus takes CPU numbers and ranges such as 0 or 0,2-3: 3-1\n") + kUsage},
        Refusal{"CpusTrailingComma", {"--cpus", "0,"}, nullptr, 2,
                std::string("serveur-trace: --cpus takes CPU numbers and ranges such as 0 or 0,2-3: 0,\n") + kUsage},
        Refusal{"CpusNotANumber", {"--cpus", "0,x"}, nullptr, 2,
                std::string("serveur-trace: --cpus takes CPU numbers and ranges such as 0 or 0,2-3: 0,x\n") + kUsage},
        Refusal{"CpusBeyondWhatTheKernelNumbers", {"--cpus", "1024"}, nullptr, 2,
                std::string("serveur-trace: --cpus takes CPU numbers and ranges such as 0 or 0,2-3: 1024\n") + kUsage},
        // The tool kept on one CPU may not put the programs on another.
        Refusal{"CpusNotTheToolsOwn", {"--cpus", "0-1023"},
                [](const std::string&, std::vector<std::string>&, Spawn& s) {
                    // Leaves the tool only the last CPU it could use, while the arguments ask for
                    // 0-1023. The expected message names the lowest CPU refused: with CPUs 0 to 3
                    // the tool is kept on 3 and CPU 0 is named; where the last one is 0, it is CPU
                    // 1.
                    s.before = [] {
                        cpu_set_t one;
                        CPU_ZERO(&one);
                        CPU_SET(usable_cpus().back(), &one);
                        // Process 0 means the caller itself, and the mask is kept across exec, so
                        // the tool starts with it.
                        if (sched_setaffinity(0, sizeof one, &one) == -1) _exit(99);
                    };
                    return true;
                },
                2,
                "serveur-trace: --cpus 0-1023: CPU " + std::to_string(usable_cpus().back() == 0 ? 1 : 0) +
                    " is not one this tool may use (" + std::to_string(usable_cpus().back()) + ")\n" + kUsage},
        Refusal{"OutputEmpty", {"--output", ""}, nullptr, 2,
                std::string("serveur-trace: --output takes a directory name, not an empty one\n") + kUsage},
        Refusal{"HelpWithAnArgument", {"--help", "launcher"}, nullptr, 2,
                std::string("serveur-trace: --help takes no other argument\n") + kUsage},
        Refusal{"VersionWithAnOption", {"--runs", "3", "--version"}, nullptr, 2,
                std::string("serveur-trace: --version takes no other argument\n") + kUsage},
        Refusal{"SummaryOnAFullDevice", {"--output", "out"}, output_on_a_full_device, 3,
                "serveur-trace: cannot write on standard output: No space left on device\n"},
        Refusal{"RunsOnAFullDevice", {"--runs", "1"}, output_on_a_full_device, 3,
                "serveur-trace: cannot write on standard output: No space left on device\n"},
        Refusal{"VersionOnAFullDevice", {"--version"}, output_on_a_full_device, 3,
                "serveur-trace: cannot write on standard output: No space left on device\n"},
        Refusal{"ScratchDirectoryUnwritable", {"--runs", "1", "--traced"},
                [](const std::string& dir, std::vector<std::string>&, Spawn& s) {
                    // TMPDIR names a directory that the set-up does not make, so the refusal gives
                    // its path and the system's reason. dir is copied because the hook runs after
                    // the set-up has returned.
                    s.before = [dir] { setenv("TMPDIR", (dir + "/none").c_str(), 1); };
                    return true;
                },
                3,
                "serveur-trace: cannot make a scratch directory in @/none: No such file or directory; set TMPDIR "
                "to a directory you can write in\n"},
        Refusal{"NotServeursLauncher", {"--output", "out"}, true_programs, 3,
                std::string(kNotServeurs) + "serveur-trace: @/progs/Quarel: not serveur's Quarel? asked --version, it says: %V\n"},
        Refusal{"NotServeursUntracedRuns", {"--runs", "2"}, true_programs, 3,
                std::string(kNotServeurs) + "serveur-trace: @/progs/Quarel: not serveur's Quarel? asked --version, it says: %V\n"},
        Refusal{"NotServeursTracedRuns", {"--scenario", "producer-first", "--runs", "2", "--traced"}, true_programs, 3,
                std::string(kNotServeurs) +
                    "serveur-trace: @/progs/Fervane: not serveur's Fervane? asked --version, it says: %V\n"
                    "serveur-trace: @/progs/Tolvisse: not serveur's Tolvisse? asked --version, it says: %V\n"},
        Refusal{"StraceMissing", {"--recorder", "strace"}, only_on_path("gnuplot"), 3,
                "serveur-trace: strace not found on PATH (Debian package strace)\n"},
        Refusal{"GnuplotMissing", {}, only_on_path("strace"), 3,
                "serveur-trace: gnuplot not found on PATH (Debian package gnuplot-nox)\n"},
        // Interrupted as a terminal's Ctrl-C would: SIGINT to the tool and
        // to gnuplot.
        Refusal{"InterruptedWhileDrawing", {"--output", "out"}, gnuplot_that("kill -INT $PPID\nkill -INT $$\n"),
                130, "serveur-trace: interrupted: nothing written\n"},
        // gnuplot fails by itself: the tool was not interrupted, and the
        // outputs without their picture are not written.
        Refusal{"GnuplotFails", {"--output", "out"},
                gnuplot_that("echo >&2; echo '\"plot.gp\" line 2: invalid command' >&2; echo >&2; exit 1\n"), 3,
                "serveur-trace: gnuplot could not draw the picture (status 1): \"plot.gp\" line 2: invalid command\n"},
        Refusal{"GnuplotKilled", {"--output", "out"}, gnuplot_that("kill -TERM $$\n"), 3,
                "serveur-trace: gnuplot could not draw the picture (status 143)\n"},
        // strace fails before it traces anything, in a single run or in
        // traced runs.
        Refusal{"StraceFails", {"--recorder", "strace", "--output", "out"}, strace_that_fails(), 3,
                "serveur-trace: strace traced nothing: strace: ptrace(PTRACE_SEIZE, 5): Operation not permitted\n"},
        Refusal{"StraceFailsInTracedRuns", {"--recorder", "strace", "--runs", "2", "--traced"},
                strace_that_fails(), 3,
                "serveur-trace: strace traced nothing: strace: ptrace(PTRACE_SEIZE, 5): Operation not permitted\n"},
        Refusal{"LauncherMissing", {}, kFervaneAndTolvisse, 3,
                "serveur-trace: @/progs/Quarel: No such file or directory; give the programs' directory with "
                "--programs DIR\n"},
        Refusal{"OutputExists",
                {"--output", "out"},
                [](const std::string& dir, std::vector<std::string>&, Spawn&) {
                    const std::string out = dir + "/out";
                    // A file is put in the directory so that a tool that emptied or replaced it
                    // would be caught by the comparison of the working directory.
                    return mkdir(out.c_str(), 0755) == 0 && std::ofstream(out + "/kept").good();
                },
                3, "serveur-trace: out: already exists; give a new --output\n"},
        Refusal{"OutputUnderAMissingDirectory", {"--output", "no/out"}, nullptr, 3,
                "serveur-trace: cannot write in no: No such file or directory\n"},
        Refusal{"OutputOnAReadOnlyFileSystem",
                {"--output", "ro/out"},
                [](const std::string& dir, std::vector<std::string>&, Spawn&) {
                    const std::string ro = dir + "/ro";
                    // A read-only mount refuses writes with EROFS to root too, whom permission
                    // bits alone would not stop. Mounting needs privilege; where it fails, so does
                    // the set-up.
                    return mkdir(ro.c_str(), 0755) == 0 && mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
                },
                3, "serveur-trace: cannot write in @/ro: Read-only file system\n"},
        // No CAP_SYS_ADMIN, and no user namespace may be made: the tool
        // stops before anything runs.
        Refusal{"NamespacesRefused",
                {},
                [](const std::string&, std::vector<std::string>&, Spawn& s) {
                    // Closes both ways to private namespaces: directly, with CAP_SYS_ADMIN, and
                    // through a user namespace of the tool's own. Dropping the capability from the
                    // bounding set keeps exec from giving it back to a process with user ID 0.
                    s.before = [] {
                        // The order matters. The new user namespace comes first, so that the limit
                        // applies inside it and not to the whole machine. setgroups must be denied
                        // before gid_map, or the kernel refuses the map to a writer without
                        // privilege in the parent namespace. With the limit at 0 a further user
                        // namespace fails with ENOSPC, the "No space left on device" of the
                        // expected message.
                        if (unshare(CLONE_NEWUSER) == -1 || !write_proc("/proc/self/setgroups", "deny") ||
                            !write_proc("/proc/self/uid_map", "0 0 1") || !write_proc("/proc/self/gid_map", "0 0 1") ||
                            !write_proc("/proc/sys/user/max_user_namespaces", "0") ||
                            prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) == -1) {
                            // The chain stops at the first step that fails; 99 keeps a half-made
                            // set-up from passing for the tool's own refusal, whose status is 3.
                            _exit(99);
                        }
                    };
                    return true;
                },
                3,
                "serveur-trace: no private namespaces: unshare with a user namespace: No space left on device\n"
                "serveur-trace: this user may create no user namespace: user.max_user_namespaces is 0 (or its "
                "limit is used up); run as root, or raise it: sysctl -w user.max_user_namespaces=10000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// In the run's directory, `plain`, a file no one may run, and `sub`, a
// directory.
bool plain_file_and_directory(const std::string& dir, std::vector<std::string>&, Spawn&) {
    const std::string plain = dir + "/plain";
    // Were the script run all the same, its "ran" would show on the standard output, which the
    // test requires to be empty.
    std::ofstream(plain) << "#!/bin/sh\necho ran\n";
    const std::string sub = dir + "/sub";
    // Mode 0644 has no execute bit, so running plain is refused with EACCES even to root; a
    // directory is refused with the same error, though its own bits allow entering it. chmod sets
    // the mode whatever the umask.
    return chmod(plain.c_str(), 0644) == 0 && mkdir(sub.c_str(), 0755) == 0;
}

// A command's refusals: the scenarios' options and --runs with it, no
// command after "--", and a command not found or that cannot be run, found
// before anything runs.
// NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
INSTANTIATE_TEST_SUITE_P(
    Commands, TraceRefusal,
    ::testing::Values(
        Refusal{"WithAScenario", {"--scenario", "launcher", "--", "true"}, nullptr, 2,
                std::string("serveur-trace: --scenario is for the scenarios, not for a command\n") + kUsage},
        Refusal{"WithADelay", {"--delay=5", "--", "true"}, nullptr, 2,
                std::string("serveur-trace: --delay is for the scenarios, not for a command\n") + kUsage},
        Refusal{"WithProgramsAfterOtherOptions", {"--time-limit", "2", "--programs", "x", "--", "true"}, nullptr, 2,
                std::string("serveur-trace: --programs is for the scenarios, not for a command\n") + kUsage},
        Refusal{"WithRuns", {"--runs", "3", "--", "true"}, nullptr, 2,
                std::string("serveur-trace: --runs samples the scenarios' queue only, not a command's\n") + kUsage},
        Refusal{"WithTracedRuns", {"--runs", "3", "--traced", "--", "true"}, nullptr, 2,
                std::string("serveur-trace: --runs samples the scenarios' queue only, not a command's\n") + kUsage},
        Refusal{"DashesAlone", {"--recorder", "strace", "--"}, nullptr, 2,
                std::string("serveur-trace: -- takes a command to run\n") + kUsage},
        Refusal{"ArgumentBeforeTheDashes", {"true", "--", "x"}, nullptr, 2,
                std::string("serveur-trace: unexpected argument: true\n") + kUsage},
        Refusal{"NotOnPath", {"--", "no-such-command-here", "-x"}, nullptr, 3,
                "serveur-trace: no-such-command-here: No such file or directory\n"},
        Refusal{"NoSuchPath", {"--", "./missing"}, nullptr, 3, "serveur-trace: ./missing: No such file or directory\n"},
        Refusal{"NotExecutable", {"--", "./plain"}, plain_file_and_directory, 3,
                "serveur-trace: ./plain: Permission denied\n"},
        Refusal{"ADirectory", {"--", "./sub"}, plain_file_and_directory, 3,
                "serveur-trace: ./sub: Permission denied\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
