// The processes of a run and the launcher's children: each process's
// program, role, start and end, when the launcher started each child and
// which child each of its waits reaped. Uses the event list only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "model/steps.h"

namespace trace {
namespace steps {

namespace {

Role role_of(const std::string& program) {
    if (program == "Fervane") return Role::producer;
    if (program == "Tolvisse") return Role::consumer;
    if (program == "Quarel") return Role::launcher;
    return Role::other;
}

Process& process(Model& m, int pid, std::int64_t at) {
    for (Process& p : m.processes) {
        if (p.pid == pid) return p;
    }
    Process p;
    p.pid = pid;
    p.start = at;
    p.end = at;
    m.processes.push_back(p);
    return m.processes.back();
}

// The pid a wait4 waited for: its first argument, else what it returned.
int waited_for(const Trace& t, const Call& c) {
    const std::string arg = t.recorder == RecordedBy::strace ? (c.args.empty() ? "" : c.args[0]) : kernel_arg(c, "pid");
    const long pid = std::strtol(arg.c_str(), nullptr, 10);
    if (pid > 0) return static_cast<int>(pid);
    return c.finished && !c.failed && c.result > 0 ? static_cast<int>(c.result) : 0;
}

// The kernel gives a wait4's pids as the launcher sees them, in the run's
// PID namespace, and every other pid as the machine's: the child a wait
// returned with is the launcher's child that ended last before it returned
// and that no earlier wait took; a wait that did not return names none.
void reaped(const Trace& t, Model& m, const Process& launcher) {
    std::vector<int> taken;
    for (ChildWait& w : m.child_waits) {
        if (w.pid != launcher.pid) continue;
        const Call& c = t.calls[w.call];
        w.child = 0;
        if (!c.finished || c.failed) continue;
        const Process* best = nullptr;
        for (const Start& s : m.starts) {
            const Process* child = find_process(m, s.child);
            if (s.parent != launcher.pid || child == nullptr || !child->ended || child->exit.at > c.end ||
                std::find(taken.begin(), taken.end(), s.child) != taken.end()) {
                continue;
            }
            if (best == nullptr || child->exit.at > best->exit.at) best = child;
        }
        if (best != nullptr) {
            w.child = best->pid;
            taken.push_back(best->pid);
        }
    }
}

}  // namespace

void note_processes(const Trace& t, Model& m) {
    for (const Call& c : t.calls) {
        Process& p = process(m, c.pid, c.start);
        p.end = std::max(p.end, c.end);
        if (c.name == "execve" && c.finished && !c.failed && !c.program.empty()) {
            p.program = c.program;
            p.role = role_of(p.program);
            p.start = c.start;
        }
    }
    for (const Call& c : t.calls) {
        if (c.name != "fork" || c.result <= 0) continue;
        Process& child = process(m, static_cast<int>(c.result), c.start);
        if (child.parent == 0) child.parent = c.pid;
    }
    for (const Exit& e : t.exits) {
        Process& p = process(m, e.pid, e.at);
        p.end = e.at;
        p.ended = true;
        p.exit = e;
    }
}

// The launcher's forks and waits. The kernel records each fork; strace
// traces none, and a child is then known by the launcher's wait for it and
// drawn from its exec.
void note_launcher(const Trace& t, Model& m) {
    for (const Process& p : m.processes) {
        if (p.role != Role::launcher) continue;
        for (std::size_t i = 0; i < t.calls.size(); ++i) {
            const Call& c = t.calls[i];
            if (c.pid != p.pid) continue;
            if (c.name == "fork" && c.result > 0) {
                m.starts.push_back({p.pid, static_cast<int>(c.result), c.start, true});
            } else if (c.name == "wait4") {
                m.child_waits.push_back({i, p.pid, waited_for(t, c), c.start, c.finished ? c.end : p.end});
            }
        }
        if (t.recorder == RecordedBy::kernel) reaped(t, m, p);
        for (const ChildWait& w : m.child_waits) {
            if (w.pid != p.pid || w.child == 0) continue;
            const bool known = std::any_of(m.starts.begin(), m.starts.end(),
                                           [&w](const Start& s) { return s.child == w.child; });
            const Process* child = find_process(m, w.child);
            if (!known && child != nullptr) m.starts.push_back({p.pid, w.child, child->start, false});
        }
    }
    std::stable_sort(m.starts.begin(), m.starts.end(), [](const Start& a, const Start& b) { return a.at < b.at; });
}

}  // namespace steps
}  // namespace trace
