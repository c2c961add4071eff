// What the summary's units share: its numbers and words, and the lines
// only the kernel's record gives (summary_kernel.cpp). Private to the
// summary; uses the model only.
#ifndef TRACE_SUMMARY_PARTS_H
#define TRACE_SUMMARY_PARTS_H

#include <cstddef>
#include <cstdint>
#include <string>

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

// What only the kernel's record shows: who ended each wait and from inside
// which call, how long a woken program waited for a CPU, and the record's
// own faults.
std::string kernel_lines(const Trace& t, const Model& m);

}  // namespace summary_parts
}  // namespace trace

#endif
