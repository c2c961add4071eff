// The recording's dealings with the tracing file system beside its own
// instance, for kernel_recorder.cpp: the names this tool gives instances,
// whether the recorder may run in this PID namespace, the instances and
// event probes that processes gone before left behind, and the probe that
// reads a creating open's attributes. Implemented in kernel_tracefs.cpp over
// libtracefs (tracefs_glue.h) and the base's file operations.
#ifndef TRACE_RECORD_KERNEL_TRACEFS_H
#define TRACE_RECORD_KERNEL_TRACEFS_H

#include <string>

struct tracefs_instance;

namespace trace {
namespace kernel {
namespace recording {

// Every instance of this tool is named "serveur-trace-PID-START", or
// "serveur-trace-NS-PID-START" outside the initial PID namespace.
inline constexpr const char* kPrefix = "serveur-trace-";

// "WHAT: the text of errno".
std::string errno_text(const char* what);

// Whether this process is in the initial PID namespace.
bool in_initial_pid_namespace();

// When this process started, in clock ticks since boot.
std::string own_start();

// The name of this process's instance: "serveur-trace-PID-START" in the
// initial PID namespace, whose pids are the machine's;
// "serveur-trace-NS-PID-START" elsewhere, NS the number of its PID
// namespace (/proc/self/ns/pid) and PID its pid there.
std::string own_instance();

// Removes the instances of processes that no longer run, and the event
// probes of instances that went without them: only those whose makers it
// can tell are gone, named in its own view of the processes, or, from the
// initial PID namespace, which sees every process, in any.
void remove_stale();

// Makes the attributes' probe for instance `i` named `name` and enables it
// there; nothing where the kernel has no event probes or refuses them.
void add_attr_probe(tracefs_instance* i, const std::string& name);

// Removes the probe of instance `name`, once the instance is gone.
void remove_attr_probe(const std::string& name);

// The file of instance `name` that holds its probe's format, as libtracefs
// names files of an instance ("events/GROUP/mq_attr/format").
std::string attr_probe_format(const std::string& name);

}  // namespace recording
}  // namespace kernel
}  // namespace trace

#endif
