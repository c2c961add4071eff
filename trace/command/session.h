// Running one command, or one scenario of the exchange, in private
// namespaces, traced or (a scenario only) sampled untraced, so that its
// queues start empty, the machine's own queues are never reached, and
// nothing of the run outlives it.
#ifndef TRACE_SESSION_H
#define TRACE_SESSION_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "base/programs.h"  // argv_of, for the exec calls of a run
#include "record/kernel.h"

namespace trace {

enum class Scenario : std::uint8_t { launcher, producer_first, consumer_first };

struct Setup {
    Scenario scenario = Scenario::launcher;
    std::string programs;      // directory of Fervane, Tolvisse and Quarel
    // A command of the user's own, in place of the scenario: its words as
    // given, the file its first word leads to, and the directory it runs
    // from. Empty: the scenario runs.
    std::vector<std::string> command;
    std::string command_file;
    std::string directory;
    int delay_ms = 50;         // before the second program starts
    int time_limit_s = 10;     // then every process of the run is killed
    std::vector<int> cpus;     // the CPUs the programs run on; empty: any the tool may use
};

const char* scenario_name(Scenario s);
bool scenario_named(const std::string& name, Scenario& s);
// What the run is called in the output directory's default name: the
// scenario's name, or the file name of the command's first word with any
// character but letters, digits, '-', '_' and '.' made a '-'.
std::string run_name(const Setup& s);
// "Fervane alone, Tolvisse started 50 ms later"...
std::string scenario_words(const Setup& s);
// The program files the scenario runs.
std::vector<std::string> programs_needed(Scenario s);

// The CPUs this process may run on, in order.
std::vector<int> usable_cpus();
// A list of CPUs as the kernel writes one ("0-2,5"): numbers and ranges
// joined by commas. False, with `cpus` unchanged, for anything else or a
// CPU beyond what the kernel can number.
bool cpus_named(const std::string& text, std::vector<int>& cpus);
// The same list, in order, ranges joined: "0-2,5".
std::string cpus_text(const std::vector<int>& cpus);
// Keeps this process, and what it starts from now on, on `cpus` (none: left
// as it is). Returns "" or why the kernel refused.
std::string pin(const std::vector<int>& cpus);

// strace's command line: every process followed, stopped only at the
// queue calls, at the starts, forks and waits of programs, and at the calls
// that close or copy a descriptor; nanosecond time stamps and durations,
// record texts in full.
std::vector<std::string> strace_command(const std::string& strace, const std::string& output,
                                        const std::vector<std::string>& command);

// What a run execs, as the file to run, then its words from the first:
// the command itself; for the launcher, DIR/Quarel; for the two programs
// one after the other, the tool's own hidden pair mode (see `pair`).
std::vector<std::string> run_argv(const Setup& s, const std::string& self);

// The words as a shell would take them back: each word bare where it holds
// only letters, digits and "_@%+=:,./-", else in single quotes.
std::string shell_quoted(const std::vector<std::string>& words);

// The tool's hidden driver mode's command line (see `drive`), which runs
// run_argv from the run's directory with its output on `dir`/run.out.
std::vector<std::string> driver_command(const Setup& s, const std::string& self, const std::string& dir);

// Set by the tool's signal handlers: stop the run and clean up.
extern volatile std::sig_atomic_t interrupted;

struct Outcome {
    bool ran = false;          // false: the namespaces were refused, or the run could not start
    std::string why;           // what was refused
    bool cut_short = false;    // the time limit (or an interruption) ended it
    bool by_recorder = false;  // refused by the kernel recorder, not by the namespaces
};

// Traces one run: strace writes `dir`/run.strace, the programs' output goes
// to `dir`/run.out, strace's own messages to `dir`/strace.err. `self` is this
// tool's own file, which drives the two-program scenarios.
Outcome traced_run(const Setup& s, const std::string& strace, const std::string& self,
                   const std::string& dir);

// Records one run with the kernel recorder, whose instance `recorder` has
// open: its event filter gets the run's first process (outside the run's
// namespaces) before that starts anything; the programs' output goes to
// `dir`/run.out, the raw record to `dir`/run.raw (see kernel::read).
Outcome kernel_run(const Setup& s, kernel::Recorder& recorder, const std::string& self, const std::string& dir);

// Which of the programs' narrations a run's output holds: the producer
// narrates each send ("'J'ai produit ..."), the consumer each receive
// ("'J'ai consomme ...").
struct Narrated {
    bool producer = false;
    bool consumer = false;
};
Narrated narrated(const std::string& output);

// The programs of a scenario that cannot be serveur's, by the narration of
// a run that ended by itself: the launcher when neither program narrated,
// else each program that did not. Empty when both narrated.
std::vector<std::string> strangers(Scenario s, const Narrated& n);

// The first line `program --version` prints (standard output and error), or
// "": run in private namespaces as a run is, stopped past a second and the
// grace (a program that is not serveur's may do anything).
std::string version_of(const std::string& program);

// What one run showed of the queue and of who waited: seen by the sampler
// of an untraced run, or read off the trace of a traced one.
struct Sampled {
    int largest = 0;               // largest depth seen
    bool send_blocked = false;     // the producer seen asleep in a send
    bool receive_blocked = false;  // the consumer seen asleep in a receive
    long samples = 0;              // the sampler's looks (0 when traced)
    double ms = 0;                 // from the first start to the last end
    Narrated said;                 // what the programs narrated (untraced)
    int capacity = 0;              // the queue's, as mq_getattr gave it (untraced; 0: never seen)
};

// Runs the scenario untraced, polling the queue's depth (mq_getattr in the
// same IPC namespace) and the programs' states (/proc/PID/syscall).
Outcome sampled_run(const Setup& s, Sampled& seen);

// The tool's hidden driver mode (`serveur-trace --driver OUT DIR CPUS FILE
// WORD...`): run inside the namespaces (under strace, or alone when the
// kernel records), it execs FILE with the words from DIR, its standard
// input on /dev/null and its output on OUT, on the CPUs listed (none: any).
// Returns the exit status where it cannot.
int drive(int argc, char** argv);

// The tool's hidden pair mode (`serveur-trace --pair SCENARIO DIR DELAY`),
// run by the driver from DIR: starts the scenario's two programs from DIR,
// the second DELAY ms after the first, and waits for both.
int pair(int argc, char** argv);

}  // namespace trace

#endif
