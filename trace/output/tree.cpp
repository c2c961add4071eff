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

// The processes by pid, with who started each and when.
struct Index {
    std::map<int, const Process*> of;
    std::map<int, int> parent;          // pid: the process that started it (0: none shows)
    std::map<int, std::int64_t> start;  // pid: its fork where the record shows one, else its start

    explicit Index(const Model& m) {
        for (const Process& p : m.processes) {
            of[p.pid] = &p;
            parent[p.pid] = p.parent;
            start[p.pid] = p.start;
        }
        // strace traces no fork: a child is then known by its launcher's start of it.
        for (const Start& s : m.starts) {
            if (of.count(s.child) == 0) continue;
            if (parent[s.child] == 0) parent[s.child] = s.parent;
            start[s.child] = s.at;
        }
    }
    const Process* find(int pid) const {
        const auto p = of.find(pid);
        return p == of.end() ? nullptr : p->second;
    }
    int parent_of(int pid) const {
        const auto p = parent.find(pid);
        return p == parent.end() ? 0 : p->second;
    }
};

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

// Each process that is shown: of the exchange, or on a queue, or the
// starter of one that is (not the tool's own processes: those that ran
// serveur-trace or no program at all).
std::set<int> shown_pids(const Trace& t, const Model& m, const Index& x) {
    std::set<int> shown;
    for (const Process& p : m.processes) {
        if (p.role != Role::other) shown.insert(p.pid);
    }
    for (const std::size_t i : m.queue_calls) shown.insert(t.calls[i].pid);
    std::set<int> climbed;
    for (const int pid : std::set<int>(shown)) {
        // Each process's ancestors once (and a record whose parents run in
        // a circle ends too).
        for (int up = x.parent_of(pid); up != 0 && climbed.insert(up).second; up = x.parent_of(up)) {
            const Process* p = x.find(up);
            if (p != nullptr && !p->program.empty() && p->program != "serveur-trace") shown.insert(up);
        }
    }
    return shown;
}

// The nearest shown ancestor of `pid`, 0 for none.
int shown_parent(const Index& x, const std::set<int>& shown, int pid) {
    std::set<int> seen{pid};
    int up = x.parent_of(pid);
    while (up != 0 && shown.count(up) == 0 && seen.insert(up).second) up = x.parent_of(up);
    return up != 0 && shown.count(up) != 0 && up != pid ? up : 0;
}

}  // namespace

std::vector<Placed> process_tree(const Trace& t, const Model& m) {
    const Index x(m);
    const std::set<int> shown = shown_pids(t, m, x);
    // Each shown process under its nearest shown ancestor (0: a root).
    std::map<int, std::vector<const Process*>> children;
    for (const Process& p : m.processes) {
        if (shown.count(p.pid) != 0) children[shown_parent(x, shown, p.pid)].push_back(&p);
    }
    for (auto& [pid, list] : children) {
        std::stable_sort(list.begin(), list.end(), [&x](const Process* a, const Process* b) {
            return std::make_tuple(rank(a->role), x.start.at(a->pid)) < std::make_tuple(rank(b->role), x.start.at(b->pid));
        });
    }
    // Depth first, each parent before its children; a process seen twice
    // is placed once, and those whose parents run in a circle (a record at
    // odds with itself), which no root reaches, after the rest.
    std::vector<Placed> out;
    std::set<int> placed;
    std::vector<Placed> stack;
    const auto push_children = [&](int pid, int depth) {
        const auto list = children.find(pid);
        if (list == children.end()) return;
        for (auto it = list->second.rbegin(); it != list->second.rend(); ++it) stack.push_back({*it, depth});
    };
    push_children(0, 0);
    for (auto p = m.processes.begin(); !stack.empty() || p != m.processes.end();) {
        if (stack.empty()) {
            if (shown.count(p->pid) != 0 && placed.count(p->pid) == 0) stack.push_back({&*p, 0});
            ++p;
            continue;
        }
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
