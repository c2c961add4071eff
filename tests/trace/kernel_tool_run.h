// serveur-trace with the kernel recorder, run end to end for its tests, as
// root: where the tracing file system is and what of its top level a
// recorder could change, whether the kernel recorder can run here, and the
// tool started in a fresh directory. The tool runs here without the
// sandbox's namespaces, as the recorder's own tests see it; it makes its own
// for the run, and opens no queue outside them.
#ifndef TESTS_TRACE_KERNEL_TOOL_RUN_H
#define TESTS_TRACE_KERNEL_TOOL_RUN_H

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "isolation.h"
#include "record/kernel.h"
#include "sandbox.h"

namespace kernel_tool_run {

bool has_cap_sys_admin();

// Where the tracing file system is mounted, from /proc/mounts ("" if not).
std::string tracefs();

// The top-level instance's settings that a recorder could change.
std::map<std::string, std::string> top_level_state();

struct ToolRun {
    int code = -1;
    pid_t pid = -1;
    std::string out;
    std::string err;
    std::string dir;     // the working directory
    std::string output;  // the output directory
};

// Runs the tool in a fresh directory with `args` and, unless told not to,
// --output; `prepare`, when given, fills the directory first and may change
// how the tool is started.
using Prepare = std::function<void(const std::string& dir, sandbox::Spawn& s)>;
ToolRun run_tool(const std::vector<std::string>& args, bool output = true, const Prepare& prepare = nullptr);

void remove_tree(const std::string& path);

// A process this test made that has ended: reaped (gone), or left a zombie
// until `reap` is called. Its pid and start time name what it "owned".
class Ended {
public:
    explicit Ended(bool zombie);
    ~Ended() { reap(); }
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    void reap();
    std::string name() const { return std::to_string(pid_) + "-" + when_; }

private:
    pid_t pid_ = -1;
    std::string when_;
    bool reaped_ = false;
};

// Appends a definition to the tracing file system's dynamic_events, in one
// write: true when taken.
bool define_dynamic(const std::string& definition);

}  // namespace kernel_tool_run

// Skips where the kernel recorder cannot run, saying why; fails instead
// under CI as root with CAP_SYS_ADMIN, where it must (in any PID
// namespace). Where it can, the run still needs private IPC, PID and mount
// namespaces of its own (root without CAP_SYS_ADMIN, as in a container, gets
// them only through a user namespace): where the sandbox cannot make those
// either, the test skips with the refusal as the others do, and fails under
// CI or where a plain user namespace is made beside it.
#define SKIP_UNLESS_KERNEL_RECORDS()                                                                        \
    do {                                                                                                    \
        const std::string missing = trace::kernel::unavailable();                                           \
        if (!missing.empty()) {                                                                             \
            if (isolation::required() && geteuid() == 0 && has_cap_sys_admin()) {                          \
                FAIL() << "the kernel recorder must run here: " << missing;                                 \
            }                                                                                               \
            GTEST_SKIP() << "the kernel recorder cannot run here: " << missing;                             \
        }                                                                                                   \
        const Outcome run_namespaces = isolate([] { return 0; });                                           \
        SKIP_UNLESS_RAN(run_namespaces);                                                                    \
    } while (false)

#endif
