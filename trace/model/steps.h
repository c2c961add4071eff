// The steps that build the model of a run (model.h's build), shared by the
// units that make them: the processes and the launcher's children
// (processes.cpp), the queues and the descriptors (queues.cpp), the opens a
// run expects to fail (opens.cpp), the calls' ends and the programs' waits and pauses
// (states.cpp), the records and the depth as strace's record shows them
// (strace_model.cpp) and as the kernel's does (kernel_model.cpp). Private to
// model/; uses the event list only.
#ifndef TRACE_MODEL_STEPS_H
#define TRACE_MODEL_STEPS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "model/events.h"
#include "model/model.h"

namespace trace {
namespace steps {

// A time later than any: a send that never returned completed at none.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

inline bool is_send(const Call& c) { return c.name == "mq_timedsend"; }
inline bool is_receive(const Call& c) { return c.name == "mq_timedreceive"; }

// The argument `key`=... of a call the kernel recorded ("oflag=194"), "" when
// there is none.
std::string kernel_arg(const Call& c, const std::string& key);

// The processes, from their calls and their ends, each with its program.
void note_processes(const Trace& t, Model& m);

// The launcher's children: when each started, and the launcher's waits.
void note_launcher(const Trace& t, Model& m);

// The failures a whole run expects: the exclusive creates that find the
// queue made.
void note_expected(const Trace& t, Model& m);

// The queues, each call's queue (Model::queue_of), each queue's creating
// open and capacity; the first queue's also as the run's.
void note_queues(const Trace& t, Model& m);

// The most records queue `q` holds: its capacity, where it is known.
inline int limit(const Queue& q) { return q.capacity_known ? q.capacity : std::numeric_limits<int>::max(); }

// The run's fields on "the queue" (its depth, capacity...) as its first
// queue's, once the records are matched; a record without a text named by
// its queue and order ("record 7 of /jobs").
void note_first_queue(Model& m);

// Each call's end as recorded; a call that never ended ends with its program.
void note_recorded_ends(const Trace& t, Model& m);

// Each program's pauses between its sends and receives, and its waits in
// those of them that `waited(call)` says waited.
void note_states(const Trace& t, Model& m, const std::function<bool(std::size_t)>& waited);

// The records, the depth, the ends and the states from strace's record.
void build_from_strace(const Trace& t, Model& m);

// The records, the depth, the wake-ups and the CPU states from the
// kernel's record.
void build_from_kernel(const Trace& t, Model& m);

}  // namespace steps
}  // namespace trace

#endif
