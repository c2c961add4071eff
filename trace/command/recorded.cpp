// The recorded runs of session.h: strace's command line around the
// driver's, the run under strace, and the run the kernel recorder records
// from outside the namespaces. Uses the namespaces and the driver of the
// session, and the kernel recorder.
#include "command/session.h"

#include <signal.h>

#include <string>
#include <vector>

#include "command/driver.h"
#include "command/namespaces.h"
#include "record/kernel.h"

namespace trace {

std::vector<std::string> strace_command(const std::string& strace, const std::string& output,
                                        const std::vector<std::string>& command) {
    // The starts and waits of programs, the calls that copy or close
    // descriptors, and the queue calls.
    const char* const traced =
        "trace=execve,fork,vfork,clone,clone3,wait4,close,dup,dup2,dup3,fcntl,"
        "mq_open,mq_timedsend,mq_timedreceive,mq_getsetattr,mq_notify,mq_unlink";
    std::vector<std::string> v = {
        strace, "-f", "--seccomp-bpf", "-q", "--timestamps=unix,ns", "--syscall-times=ns", "-s", "8192", "-x",
        "-e",   traced, "-o", output, "--"};
    v.insert(v.end(), command.begin(), command.end());
    return v;
}

Outcome traced_run(const Setup& s, const std::string& strace, const std::string& self,
                   const std::string& dir) {
    std::string told;
    const std::vector<std::string> words = strace_command(strace, dir + "/run.strace", driver_command(s, self, dir));
    return session::in_namespaces(
        s, told, [&](int fd) { session::first_of_traced(fd, s, words, dir + "/strace.err", true); },
        [](pid_t) { return std::string(); });
}

Outcome kernel_run(const Setup& s, kernel::Recorder& recorder, const std::string& self, const std::string& dir) {
    std::string told;
    bool started = false;
    Outcome o = session::in_namespaces(
        s, told, [&](int fd) { session::first_of_traced(fd, s, driver_command(s, self, dir), dir + "/driver.err", false); },
        [&](pid_t entry) {
            const std::string why = recorder.start(entry);
            started = why.empty();
            return why;
        });
    if (!started && !o.ran) o.by_recorder = true;
    if (!o.ran) {
        recorder.stop();
        return o;
    }
    const std::string why = recorder.save(dir + "/run.raw");
    if (!why.empty()) {
        o.ran = false;
        o.why = why;
        o.by_recorder = true;
    }
    return o;
}

}  // namespace trace
