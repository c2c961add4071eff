// The run.dat of trace_dat.h. `trace-cmd restore -c` makes a file's header
// from a tracing directory given with -t, here a copy laid out from the
// record: events/header_page, events/header_event, the events' formats,
// saved_cmdlines with the run's pids, and with -k a kallsyms that is not
// there, so that trace-cmd neither reads /proc/kallsyms nor lowers
// /proc/sys/kernel/kptr_restrict to read it. `trace-cmd restore -i` then
// joins that header and one file of pages for each CPU into run.dat. Uses
// the base's files and programs.
#include "command/trace_dat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/programs.h"

namespace trace {
namespace tool {

const char* const kNoTraceCmd = "trace-cmd is not installed";

namespace {

// The ring buffer's entry header as every kernel since 2.6.31 prints it in
// events/header_event: a record keeps only header_page, and trace-cmd
// copies this one into the file without reading it.
constexpr const char* kHeaderEvent =
    "# compressed entry header\n"
    "\ttype_len    :    5 bits\n"
    "\ttime_delta  :   27 bits\n"
    "\tarray       :   32 bits\n"
    "\n"
    "\tpadding     : type == 29\n"
    "\ttime_extend : type == 30\n"
    "\ttime_stamp : type == 31\n"
    "\tdata max type_len  == 28\n";

// trace-cmd 3.1 takes at least one event of the system ftrace (it crashes
// on none): the kernel's own `print`, id 5, which no record of the tool
// holds.
constexpr const char* kFtracePrint =
    "name: print\n"
    "ID: 5\n"
    "format:\n"
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"
    "\n"
    "\tfield:unsigned long ip;\toffset:8;\tsize:8;\tsigned:0;\n"
    "\tfield:char buf[];\toffset:16;\tsize:0;\tsigned:0;\n"
    "\n"
    "print fmt: \"%ps: %s\", (void *)REC->ip, REC->buf\n";

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string cannot(const std::string& path) { return "cannot write " + path + ": " + std::strerror(errno); }

// Makes directory `dir` where it is not there yet: "" or what failed.
std::string made(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) == -1 && errno != EEXIST) return cannot(dir);
    return "";
}

// Writes the new file `dir`/`file` with `text`, making `dir` first where
// needed: "" or what failed.
std::string put(const std::string& dir, const std::string& file, const std::string& text) {
    std::string why = made(dir);
    if (!why.empty()) return why;
    if (!files::write_new(dir + "/" + file, text)) return cannot(dir + "/" + file);
    return "";
}

// The record's formats ("sched.sched_switch.format") laid out as a tracing
// directory's (events/sched/sched_switch/format) under `tracing`, with the
// headers and the run's pids; the number of CPUs the record has
// statistics of goes into `cpus`. "" or what failed.
std::string lay_out(const std::string& raw, const std::string& events, const std::string& tracing, int& cpus) {
    std::vector<std::string> in;
    if (!files::names(raw, in)) return "cannot read " + raw + ": " + std::strerror(errno);
    const std::string ev = tracing + "/events";
    std::string why = put(tracing, "saved_cmdlines", cmdlines(events));
    if (why.empty()) why = put(ev, "header_event", kHeaderEvent);
    if (why.empty()) why = put(ev, "header_page", files::read(raw + "/header_page"));
    if (why.empty()) why = made(ev + "/ftrace");
    if (why.empty()) why = put(ev + "/ftrace/print", "format", kFtracePrint);
    cpus = 0;
    for (const std::string& name : in) {
        if (!why.empty()) break;
        if (name.rfind("cpu", 0) == 0 && ends_with(name, ".stats")) {
            cpus = std::max(cpus, static_cast<int>(std::strtol(name.c_str() + 3, nullptr, 10)) + 1);
            continue;
        }
        const std::size_t dot = name.find('.');
        if (!ends_with(name, ".format") || dot == std::string::npos || dot + 7 >= name.size()) continue;
        std::string system = ev;
        system.append("/").append(name, 0, dot);
        std::string event = system;
        event.append("/").append(name, dot + 1, name.size() - 7 - dot - 1);
        why = made(system);
        if (why.empty()) {
            std::string from = raw;
            why = put(event, "format", files::read(from.append("/").append(name)));
        }
    }
    return why;
}

// Runs trace-cmd with `args`: "" or what it said.
std::string run(const std::string& trace_cmd, std::vector<std::string> args) {
    args.insert(args.begin(), trace_cmd);
    std::string log;
    const int status = run_in(".", args, log);
    if (status == 0) return "";
    log = trimmed(log);
    return "trace-cmd " + args[1] + " ended with status " + std::to_string(status) + (log.empty() ? "" : ": " + log);
}

}  // namespace

std::string cmdlines(const std::string& events) {
    std::map<int, std::string> names;
    std::istringstream lines(events);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        long long at = 0;
        int cpu = 0;
        int pid = 0;
        std::string program;
        if (words >> at >> cpu >> pid >> program && pid > 0 && program != "?") names[pid] = program;
    }
    std::string text;
    for (const auto& [pid, name] : names) text += std::to_string(pid) + " " + name + "\n";
    return text;
}

std::string write_trace_dat(const std::string& raw, const std::string& events, const std::string& dat) {
    const std::string trace_cmd = on_path("trace-cmd");
    if (trace_cmd.empty()) return kNoTraceCmd;
    const std::string parts = dat + ".parts";
    if (mkdir(parts.c_str(), 0700) == -1) return cannot(parts);
    int cpus = 0;
    std::string why = lay_out(raw, events, parts + "/tracing", cpus);
    std::vector<std::string> restore{"restore", "-i", parts + "/head.dat", "-o", dat};
    for (int cpu = 0; cpu < cpus && why.empty(); ++cpu) {
        // A CPU that saw nothing of the run has a file with no pages.
        const std::string pages = raw + "/cpu" + std::to_string(cpu) + ".raw";
        struct stat st {};
        restore.push_back(stat(pages.c_str(), &st) == 0 ? pages : parts + "/cpu" + std::to_string(cpu) + ".none");
        if (restore.back() != pages && !files::write_new(restore.back(), "")) why = cannot(restore.back());
    }
    if (why.empty() && cpus == 0) why = "the record " + raw + " has no CPU";
    if (why.empty()) {
        why = run(trace_cmd, {"restore", "-c", "-t", parts + "/tracing", "-k", parts + "/no-kallsyms", "-o",
                              parts + "/head.dat"});
    }
    if (why.empty()) {
        why = run(trace_cmd, restore);
        // What a failed restore began of the file is no run.dat.
        if (!why.empty()) (void)unlink(dat.c_str());
    }
    files::remove_tree(parts);
    return why;
}

}  // namespace tool
}  // namespace trace
