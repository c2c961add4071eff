// The queues of a run and the queue each call is on: every name the
// processes open, each creation of a name anew after its mq_unlink a queue
// of its own, with the capacity the creating open asked; and each
// process's descriptors followed from mq_open's result through fork (the
// child has its parent's table), exec (those without close-on-exec stay),
// dup, dup2, dup3, fcntl and close. Uses the event list only.
#include <fcntl.h>

#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "model/steps.h"

namespace trace {
namespace steps {

namespace {

// One open of a queue (what mq_open made), which its descriptor's copies
// share: the queue and whether it is non-blocking (mq_setattr changes it
// for every copy).
struct Description {
    int queue = -1;
    bool nonblocking = false;
};

struct Descriptor {
    std::size_t description = 0;
    bool cloexec = false;
};

using Table = std::map<int, Descriptor>;  // descriptor: what it is

// A name's queues: the one it opens now (-1 where it opens none, after its
// unlink), and how many it has had.
struct Name {
    int current = -1;
    int generations = 0;
};

class Queues {
public:
    Queues(const Trace& t, Model& m) : t_(t), m_(m) {}

    void build() {
        m_.queue_of.assign(t_.calls.size(), -1);
        m_.nonblocking.assign(t_.calls.size(), false);
        for (std::size_t i = 0; i < t_.calls.size(); ++i) step(i);
        one_queue_for_the_rest();
    }

private:
    void step(std::size_t i) {
        const Call& c = t_.calls[i];
        if (c.name == "mq_open") {
            opened(i);
        } else if (c.name == "mq_unlink") {
            unlinked(i);
        } else if (is_queue_call(c)) {
            on_descriptor(i);
        } else if (c.name == "close") {
            if (c.fd >= 0) table(c.pid).erase(c.fd);
        } else if (c.name == "dup" || c.name == "dup2" || c.name == "dup3" ||
                   (c.name == "fcntl" && (c.fcntl_cmd == F_DUPFD || c.fcntl_cmd == F_DUPFD_CLOEXEC))) {
            copied(c);
        } else if (c.name == "fcntl" && c.fcntl_cmd == F_SETFD && !c.failed) {
            const auto d = table(c.pid).find(c.fd);
            if (d != table(c.pid).end()) d->second.cloexec = c.cloexec;
        } else if (c.name == "fork" || c.name == "clone" || c.name == "clone3" || c.name == "vfork") {
            forked(c);
        } else if (c.name == "execve" && c.finished && !c.failed) {
            executed(c.pid);
        }
    }

    // A process's descriptors: its own table, or the one it shares.
    Table& table(int pid) {
        const auto o = owner_.find(pid);
        const int own = o == owner_.end() ? pid : o->second;
        return tables_[own];
    }

    static const std::string& key_of(const Call& c) { return c.queue; }

    int new_queue(const std::string& key) {
        Name& n = names_[key];
        Queue q;
        q.name = key.empty() || key[0] == '/' ? key : "/" + key;
        q.generation = n.generations++;
        m_.queues.push_back(q);
        n.current = static_cast<int>(m_.queues.size()) - 1;
        made_exclusive_.push_back(false);
        return n.current;
    }

    // The open that made queue `q`: where events were lost, only an
    // exclusive create is sure to have.
    void made_by(int q, std::size_t i) {
        const Call& c = t_.calls[i];
        Queue& k = m_.queues[static_cast<std::size_t>(q)];
        if (t_.lost > 0 && !c.exclusive) return;
        k.made = true;
        k.created_by = i;
        k.capacity = c.capacity > 0 ? c.capacity : 0;
        k.capacity_known = c.capacity > 0;
        k.message_size = c.capacity > 0 ? c.message_size : 0;
        made_exclusive_[static_cast<std::size_t>(q)] = c.exclusive;
    }

    // An open by name: a create where the name opens no queue makes one; an
    // exclusive create that succeeds made the queue it opens, unless an
    // exclusive create made it already (an unlink the record does not
    // hold came between); any other opens the name's queue as it stands.
    void opened(std::size_t i) {
        const Call& c = t_.calls[i];
        const std::string key = key_of(c);
        int q = names_[key].current;
        if (c.failed || !c.finished) {
            m_.queue_of[i] = q;
            return;
        }
        if (q < 0 || (c.exclusive && made_exclusive_[static_cast<std::size_t>(q)])) {
            q = new_queue(key);
            if (c.creates) made_by(q, i);
        } else if (c.exclusive) {
            made_by(q, i);
        }
        m_.queue_of[i] = q;
        if (c.result < 0) return;
        descriptions_.push_back({q, c.nonblocking});
        // The kernel makes every queue descriptor close-on-exec.
        table(c.pid)[static_cast<int>(c.result)] = {descriptions_.size() - 1, true};
    }

    void unlinked(std::size_t i) {
        const Call& c = t_.calls[i];
        Name& n = names_[key_of(c)];
        m_.queue_of[i] = n.current;
        if (!c.failed && c.finished) n.current = -1;
    }

    // A call on a descriptor: its queue, and whether it was non-blocking
    // then; mq_setattr changes that for every copy of the descriptor.
    void on_descriptor(std::size_t i) {
        const Call& c = t_.calls[i];
        const Table& tb = table(c.pid);
        const auto d = tb.find(c.fd);
        if (d == tb.end()) return;
        Description& what = descriptions_[d->second.description];
        m_.queue_of[i] = what.queue;
        m_.nonblocking[i] = what.nonblocking;
        if (c.name == "mq_getsetattr" && c.set_flags >= 0 && !c.failed) what.nonblocking = (c.set_flags & O_NONBLOCK) != 0;
    }

    // dup, dup2, dup3, fcntl(F_DUPFD...): the new descriptor is a copy of
    // the old, open on exec unless the call said otherwise.
    void copied(const Call& c) {
        if (c.failed || !c.finished) return;
        const int to = c.new_fd >= 0 ? c.new_fd : static_cast<int>(c.result);
        if (to < 0 || to == c.fd) return;
        Table& tb = table(c.pid);
        const auto from = tb.find(c.fd);
        if (from == tb.end()) {
            tb.erase(to);
            return;
        }
        tb[to] = {from->second.description, c.cloexec};
    }

    // The child has its parent's descriptors as they were at the fork (or
    // shares them, with CLONE_FILES).
    void forked(const Call& c) {
        if (c.failed || c.result <= 0) return;
        const int child = static_cast<int>(c.result);
        if (c.shares_files) {
            const auto o = owner_.find(c.pid);
            owner_[child] = o == owner_.end() ? c.pid : o->second;
            return;
        }
        owner_.erase(child);
        tables_[child] = table(c.pid);
    }

    void executed(int pid) {
        Table& tb = table(pid);
        for (auto d = tb.begin(); d != tb.end();) {
            d = d->second.cloexec ? tb.erase(d) : std::next(d);
        }
    }

    // A run of one queue (or of none the record shows opened): every call on
    // a descriptor the record does not follow is on it, as it can only be.
    // With more queues such a call's queue is not known.
    void one_queue_for_the_rest() {
        bool any = false;
        for (std::size_t i = 0; i < t_.calls.size(); ++i) {
            if (is_queue_call(t_.calls[i]) && m_.queue_of[i] < 0) any = true;
        }
        if (!any || m_.queues.size() > 1) return;
        if (m_.queues.empty()) m_.queues.push_back(Queue{});
        for (std::size_t i = 0; i < t_.calls.size(); ++i) {
            if (is_queue_call(t_.calls[i]) && m_.queue_of[i] < 0) m_.queue_of[i] = 0;
        }
    }

    const Trace& t_;
    Model& m_;
    std::map<std::string, Name> names_;
    std::vector<bool> made_exclusive_;       // per queue: made by an exclusive create
    std::vector<Description> descriptions_;
    std::map<int, Table> tables_;            // pid: its descriptors
    std::map<int, int> owner_;               // pid: the process whose table it shares
};

}  // namespace

void note_queues(const Trace& t, Model& m) {
    Queues(t, m).build();
    if (m.queues.empty()) return;
    const Queue& first = m.queues.front();
    m.queue_made = first.made;
    m.capacity = first.capacity;
    m.capacity_known = first.capacity_known;
    m.message_size = first.message_size;
}

void note_first_queue(Model& m) {
    // A record whose text the record does not carry is named by its queue
    // and its order there.
    for (const Queue& q : m.queues) {
        for (std::size_t k = 0; k < q.records.size(); ++k) {
            Record& r = m.records[q.records[k]];
            if (r.text.empty()) r.text = "record " + std::to_string(k + 1) + " of " + (q.name.empty() ? "the queue" : q.name);
        }
    }
    m.unmatched = 0;
    m.unpaired = 0;
    for (const Queue& q : m.queues) {
        m.unmatched += q.unmatched;
        m.unpaired += q.unpaired;
    }
    if (m.queues.empty()) {
        m.depth = {{m.origin, 0}};
        return;
    }
    const Queue& first = m.queues.front();
    m.depth = first.depth;
    m.capacity = first.capacity;
    m.capacity_known = first.capacity_known;
    m.capacity_seen_full = first.capacity_seen_full;
}

}  // namespace steps
}  // namespace trace
