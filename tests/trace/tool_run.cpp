// serveur-trace run end to end for its tests (see tool_run.h).
#include "tool_run.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "sandbox.h"

using namespace sandbox;
using nlohmann::json;

namespace tool_run {

namespace {

std::string tool() { return programs_dir() + "/serveur-trace"; }

}  // namespace

// Fails when something already stands at link; target is not checked, so a dangling link still
// counts as success.
bool link_to(const std::string& target, const std::string& link) {
    return symlink(target.c_str(), link.c_str()) == 0;
}

// Flushed before the state is read: a write that fails only when the buffer is emptied would
// otherwise go unseen in the destructor.
bool write_proc(const char* path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return f.good();
}

// All up to the report happens inside isolate, whose standard output carries one JSON object back;
// the outer half parses it into a ToolRun. The statuses 90 to 92 tell which step of the setup
// failed, before any report was printed.
ToolRun run_tool(std::vector<std::string> args, const std::string& output, const Prepare& prepare,
                 const During& during) {
    const auto r = isolate([&] {
        const std::string scratch = private_dir();
        if (scratch.empty()) return 90;
        const std::string dir = scratch + "/work";
        if (mkdir(dir.c_str(), 0755) == -1) return 91;
        Spawn s;
        s.path = tool();
        s.cwd = dir;
        // Called before the arguments are copied into the Spawn and its hook is wrapped, so what
        // it adds to either is kept.
        if (prepare && !prepare(dir, args, s)) return 92;
        // LeakSanitizer cannot work in a traced process (sanitizer builds).
        s.before = [inner = s.before] {
            const char* asan = std::getenv("ASAN_OPTIONS");
            // Appended, so that it overrides an earlier setting: "detect_leaks=1" becomes
            // "detect_leaks=1:detect_leaks=0".
            if (asan != nullptr) setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
            if (inner) inner();
        };
        s.args = args;
        // Whether namespaces such as the tool's can be made here at all, by
        // a plain unshare in a child: where they can, the tool's refusal of
        // them is its own fault, not the machine's.
        const pid_t probe = fork();
        // Only the child changes namespaces; _exit keeps it from flushing stdio buffers inherited
        // from the parent.
        if (probe == 0) _exit(unshare(CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : 1);
        const bool namespaces_here = probe > 0 && exit_code(wait_for(probe)) == 0;
        // (The run's directory is where the child starts, which `prepare`
        // may have moved.)
        const std::string here = s.cwd;
        // Listed after the preparation, so files it made there are in both lists and only the
        // run's own make them differ.
        const std::vector<std::string> before = names_in(here);
        const Capture out, err;
        s.out = out.fd();
        s.err = err.fd();
        const pid_t pid = spawn(s);
        // Comes before the wait: until the tool is collected, its pid cannot pass to another
        // process.
        if (during && pid > 0) during(pid, here);
        const int st = wait_for(pid);
        json j = {{"code", exit_code(st)}, {"out", out.text()}, {"err", err.text()}, {"dir", here},
                  {"before", before}, {"after", names_in(here)}, {"namespaces_here", namespaces_here}};
        std::string where = output;
        if (!output.empty() && output[0] != '/') where = here + "/" + output;
        j["written"] = names_in(where);
        for (const std::string& n : names_in(where)) {
            std::string file = where;
            file.append("/").append(n);
            // The key "files" exists only once a name was found, hence the check when the report
            // is read.
            j["files"][n] = read_all(file);
        }
        (void)std::fputs(j.dump(-1, ' ', false, json::error_handler_t::replace).c_str(), stdout);
        return 0;
    });
    ToolRun t;
    t.ran = r.ran;
    t.why = r.why;
    if (!r.ran) return t;
    // Does not return: a failed setup goes on to the parse, which finds no report.
    EXPECT_TRUE(r.exited_with(0)) << r.status << "\n" << r.err;
    const json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded()) {
        ADD_FAILURE() << "no report from the sandbox: " << r.out << r.err;
        return t;
    }
    t.code = j.at("code");
    t.out = j.at("out");
    t.err = j.at("err");
    t.dir = j.at("dir");
    t.before = j.at("before").get<std::vector<std::string>>();
    t.after = j.at("after").get<std::vector<std::string>>();
    t.written = j.at("written").get<std::vector<std::string>>();
    t.namespaces_here = j.at("namespaces_here");
    if (j.contains("files")) t.files = j.at("files").get<std::map<std::string, std::string>>();
    return t;
}

}  // namespace tool_run
