// What the summary's units share: its numbers and words (summary_parts.cpp),
// the lines only the kernel's record gives (summary_kernel.cpp), and those
// of a run of any programs and queues (summary_queues.cpp). Private to the
// summary; uses the model only.
#ifndef TRACE_SUMMARY_PARTS_H
#define TRACE_SUMMARY_PARTS_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/events.h"
#include "model/model.h"

namespace trace {
namespace summary_parts {

// A number by a printf format of one double.
std::string format(const char* fmt, double v);

// Nanoseconds as milliseconds ("1.234 ms"), as microseconds ("12 us").
std::string ms(std::int64_t ns);
std::string us(std::int64_t ns);

// "1 pause", "2 pauses".
std::string plural(std::size_t n, const char* one, const char* many);

// A process by its program's name, or "process PID" where it ran none.
std::string program_of(const Model& m, int pid);
// "Fervane pid 812", or "process pid 812" for a process that ran no program.
std::string named(const Model& m, int pid);
// The program's name where no other process of the run runs it, else
// named()'s: "Tolvisse", "worker pid 813".
std::string told_apart(const Model& m, int pid);
// A record's text as the summary shows it, in quotes where `quoted`: its
// first 40 bytes and its length where it is longer.
std::string text_shown(const std::string& text, bool quoted);

// ", 3 times" for 3, "" for 1.
std::string times(std::size_t n);

// A failed call's error and its text: "EAGAIN (Resource temporarily
// unavailable)".
std::string error_of(const Call& c);

// The depth `steps` over the run, under `title`: a column per slice of
// the run, '#' up to the largest depth reached in it, the capacity dotted.
std::string depth_picture(const Model& m, const std::vector<Step>& steps, int capacity, const std::string& title);

// Lines longer than 80 columns go on under the labels' column.
std::string wrapped(const std::string& text);

// The failures a whole run expects, one line each ("expected    ...").
std::string expected_lines(const Trace& t, const Model& m);

// What only the kernel's record shows: who ended each wait and from inside
// which call, how long a woken program waited for a CPU (each program's
// time runnable too, where `runnable`), and the record's own faults.
std::string kernel_lines(const Trace& t, const Model& m, bool runnable = true);

// A run the summary tells as it always has: only the exchange's producer
// and consumer make queue calls, and their sends and receives are on one
// queue (or none).
bool one_exchange_queue(const Trace& t, const Model& m);

// The processes the summary of a run of any programs names: those of the
// exchange's programs, and every process that made a queue call.
std::set<int> taking_part(const Trace& t, const Model& m);

// For a run of any programs and queues: the queues by name, the failed
// calls by process and error, a line per queue (records, depth against
// capacity, waits, longest stay) and one per process (queue calls, time
// blocked, pausing, and from the kernel's record runnable and running),
// and each queue's depth over time.
std::string queue_lines(const Trace& t, const Model& m);
std::string process_failure_lines(const Trace& t, const Model& m);
std::string each_queue_lines(const Trace& t, const Model& m);
std::string each_process_lines(const Trace& t, const Model& m);
std::string queue_pictures(const Model& m);

}  // namespace summary_parts
}  // namespace trace

#endif
