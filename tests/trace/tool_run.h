// serveur-trace run end to end for its tests, the command stage's: the tool
// started in a private directory inside the sandbox, with what it left read
// back (its status, streams and the files it wrote). The tool makes its own
// namespaces; it runs inside the sandbox all the same, so that nothing it
// starts outlives the test.
#ifndef TESTS_TRACE_TOOL_RUN_H
#define TESTS_TRACE_TOOL_RUN_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "isolation.h"
#include "sandbox.h"

namespace tool_run {

// What a run writes with --output.
inline const char* const kOutputs[] = {"run.json", "run.out", "run.strace", "run.svg", "summary.txt"};

bool link_to(const std::string& target, const std::string& link);

bool write_proc(const char* path, const std::string& text);

// What a run of the tool left: its status, streams, and the files in the
// directory it ran in.
struct ToolRun {
    bool ran = false;
    std::string why;
    int code = -1;
    std::string out;
    std::string err;
    std::string dir;                            // where it ran
    std::vector<std::string> before;            // the directory's names before the run
    std::vector<std::string> after;             // and after
    std::map<std::string, std::string> files;   // output/NAME: content
    std::vector<std::string> written;           // the names in the output
    bool namespaces_here = false;               // a plain unshare got them where the tool ran
};

// Prepares the run's directory: may add arguments and set the child up, even
// start it in another directory (the child's cwd), which is then the run's.
using Prepare = std::function<bool(const std::string& dir, std::vector<std::string>& args, sandbox::Spawn& s)>;

// Done while the tool runs, given its pid (not collected) and the run's
// directory; returns when it likes.
using During = std::function<void(pid_t tool, const std::string& dir)>;

// Runs the tool in a private directory inside the sandbox, with `args`
// (after `prepare`), and reads back the output directory `output`.
ToolRun run_tool(std::vector<std::string> args, const std::string& output = "out",
                 const Prepare& prepare = nullptr, const During& during = nullptr);

}  // namespace tool_run

// Skips where the tool could not get its namespaces, and nor could a plain
// unshare beside it: the refusal is the machine's, not the tool's.
#define SKIP_UNLESS_TOOL_RAN(run)                                                     \
    do {                                                                              \
        SKIP_UNLESS_RAN(run);                                                         \
        const std::size_t refused_at = (run).err.find("no private namespaces: ");   \
        if ((run).code == 3 && refused_at != std::string::npos) {                     \
            const std::string why = (run).err.substr(refused_at, (run).err.find('\n', refused_at) - refused_at); \
            if ((run).namespaces_here) FAIL() << why << ", yet a plain unshare got them there"; \
            if (isolation::required()) FAIL() << why;                                 \
            GTEST_SKIP() << why;                                                      \
        }                                                                             \
    } while (0)

#endif
