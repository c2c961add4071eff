// Runs made straight as models, of any number of processes and queues, for
// the tests of the outputs (and the viewers' test, through
// write_made_run.cpp): the model as the model stage would have built it of
// a run recorded by strace, with its trace's calls.
#ifndef TESTS_TRACE_MADE_RUNS_H
#define TESTS_TRACE_MADE_RUNS_H

#include <cstddef>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"

namespace made {

struct Run {
    trace::Trace t;
    trace::Model m;
};

// `processes` processes p1, p2... (pids 100, 101...), each but the first
// started by p(k/2) (pid 100 + (k - 1) / 2 for the k-th from 0), p(k+1)
// 100 us after p(k); listed in Model::processes from the last to the first.
// Queue q (from 0) is named "q1", "q2"... as strace shows a name (no
// slash), made by its sender with a capacity of one more than its
// records: `records[q]` records "q1 r0"... sent by process q % processes
// 200 us apart, from 1 ms + 300 us * q on, received by process (q + 1) %
// processes, the first 500 us after the last was sent. Each process after
// the last receiver opens queue k % queues (from 0) 20 us after its start.
// Times from 1000 s.
Run run(int processes, const std::vector<int>& records);

// What the outputs are told of such a run.
trace::About about(int processes, std::size_t queues);

}  // namespace made

#endif
