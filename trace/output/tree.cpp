// The processes the picture and run.json show, in the order of the process
// tree: each process that made a queue call or is one of the exchange's
// programs, and each process that started one of them (ran a program other
// than the tool's own), a parent before its children; and the queues'
// names as they show them. Uses the model only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"

namespace trace {

namespace {

// The process that started `p`: its recorded parent, else the launcher whose
// start of it shows (strace traces no fork); 0 for none.
int parent_of(const Model& m, const Process& p) {
    if (p.parent != 0) return p.parent;
    for (const Start& s : m.starts) {
        if (s.child == p.pid) return s.parent;
    }
    return 0;
}

// The exchange's programs keep their places (Quarel, Fervane, Tolvisse);
// any other program comes after them.
int rank(Role r) {
    switch (r) {
        case Role::launcher: return 0;
        case Role::producer: return 1;
        case Role::consumer: return 2;
        case Role::other: break;
    }
    return 3;
}

// When `p` started: its fork where the record shows one, else its start.
std::int64_t started(const Model& m, const Process& p) {
    for (const Start& s : m.starts) {
        if (s.child == p.pid) return s.at;
    }
    return p.start;
}

// Each process that is shown: of the exchange, or on a queue, or the
// starter of one that is (not the tool's own processes: those that ran
// serveur-trace or no program at all).
std::set<int> shown_pids(const Trace& t, const Model& m) {
    std::set<int> shown;
    for (const Process& p : m.processes) {
        if (p.role != Role::other) shown.insert(p.pid);
    }
    for (const std::size_t i : m.queue_calls) shown.insert(t.calls[i].pid);
    const std::set<int> used = shown;
    for (const int pid : used) {
        const Process* p = find_process(m, pid);
        // (Bounded: a record whose parents run in a circle ends too.)
        for (std::size_t up = 0; p != nullptr && up < m.processes.size(); ++up) {
            p = find_process(m, parent_of(m, *p));
            if (p != nullptr && !p->program.empty() && p->program != "serveur-trace") shown.insert(p->pid);
        }
    }
    return shown;
}

}  // namespace

std::vector<Placed> process_tree(const Trace& t, const Model& m) {
    const std::set<int> shown = shown_pids(t, m);
    // Each shown process under its nearest shown ancestor (0: a root).
    std::map<int, std::vector<const Process*>> children;
    for (const Process& p : m.processes) {
        if (shown.count(p.pid) == 0) continue;
        int up = parent_of(m, p);
        for (std::size_t k = 0; up != 0 && shown.count(up) == 0 && k < m.processes.size(); ++k) {
            const Process* q = find_process(m, up);
            up = q == nullptr ? 0 : parent_of(m, *q);
        }
        if (up == p.pid || shown.count(up) == 0) up = 0;
        children[up].push_back(&p);
    }
    for (auto& [pid, list] : children) {
        std::stable_sort(list.begin(), list.end(), [&m](const Process* a, const Process* b) {
            return std::make_tuple(rank(a->role), started(m, *a)) < std::make_tuple(rank(b->role), started(m, *b));
        });
    }
    // Depth first, each parent before its children; a process seen twice
    // (parents in a circle) is placed once.
    std::vector<Placed> out;
    std::set<int> placed;
    std::vector<Placed> stack;
    const auto push_children = [&](int pid, int depth) {
        const auto list = children.find(pid);
        if (list == children.end()) return;
        for (auto it = list->second.rbegin(); it != list->second.rend(); ++it) stack.push_back({*it, depth});
    };
    push_children(0, 0);
    while (!stack.empty()) {
        const Placed at = stack.back();
        stack.pop_back();
        if (!placed.insert(at.process->pid).second) continue;
        out.push_back(at);
        push_children(at.process->pid, at.depth + 1);
    }
    return out;
}

std::string queue_name(const Model& m, std::size_t k) {
    const Queue& q = m.queues[k];
    std::string name = q.name;
    if (name.empty()) {
        const bool exchange = std::any_of(m.processes.begin(), m.processes.end(),
                                          [](const Process& p) { return p.role != Role::other; });
        name = exchange ? "/serveur" : "queue " + std::to_string(k + 1);
    } else if (name[0] != '/') {
        // (glibc's mq_open gives the kernel the name without its slash.)
        name = "/" + name;
    }
    if (q.generation > 0) name += " (" + std::to_string(q.generation + 1) + ")";
    return name;
}

}  // namespace trace
