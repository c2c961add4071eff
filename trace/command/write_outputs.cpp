// The single run of write_outputs.h, step by step: the scratch directory
// made beside the output, the run recorded and checked, the texts written,
// the picture drawn while run.dat is made by trace-cmd from the kernel's
// record, and the directory renamed to the output. Files are
// written through the base's file operations.
#include "command/write_outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/programs.h"
#include "command/scratch.h"
#include "command/session.h"
#include "command/tool.h"
#include "command/trace_dat.h"
#include "command/traced.h"
#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "record/kernel.h"

namespace trace {
namespace tool {

namespace {

std::string kernel_name() {
    struct utsname u {};
    if (uname(&u) == -1) return "an unknown kernel";
    return std::string(u.sysname) + " " + u.release;
}

// What the summary and run.json tell of how the run was made.
About about(const Options& o, const Choice& c, const std::string& strace, const std::string& gnuplot,
            const std::string& version) {
    About a;
    a.recorder = c.kernel ? "the kernel" : "strace";
    a.chosen = o.recorder == "auto" ? "auto: " + c.why : "asked for";
    a.version = "serveur " + version;
    if (o.setup.command.empty()) {
        a.scenario = scenario_name(o.setup.scenario);
        a.how = scenario_words(o.setup);
        a.programs = o.setup.programs;
        a.own_programs = o.setup.programs == dir_of(self_path());
    } else {
        a.command = shell_quoted(o.setup.command);
        a.programs = o.setup.directory;
        a.own_programs = false;
    }
    a.strace = c.kernel ? "the kernel's tracepoints (" + kernel::libraries() + ")" : first_line_of({strace, "-V"});
    if (!gnuplot.empty()) a.gnuplot = first_line_of({gnuplot, "--version"});
    a.kernel = kernel_name();
    a.time_limit_s = o.setup.time_limit_s;
    a.cpus = cpus_text(o.setup.cpus);
    return a;
}

// The scratch directory, beside the output so that it can take the
// output's name; its path is made whole, as the run changes directory.
// -1, or the tool's status when refused.
int make_beside(const std::string& output, Scratch& scratch) {
    struct stat st {};
    if (lstat(output.c_str(), &st) == 0) return refused(output + ": already exists; give a new --output");
    char* parent = realpath(dir_of(output).c_str(), nullptr);
    if (parent == nullptr) return refused("cannot write in " + dir_of(output) + ": " + std::strerror(errno));
    const std::string near = parent;
    std::free(parent);
    if (!scratch.make(near, "serveur-trace")) {
        return refused("cannot write in " + near + ": " + std::strerror(errno));
    }
    return -1;
}

// The run recorded into the scratch directory and read back: -1 when it
// can be shown, or the tool's status.
int record(const Options& o, const Choice& c, kernel::Recorder& recorder, const std::string& strace,
           const Scratch& scratch, Trace& t, Model& m, Outcome& out) {
    const std::string failed = trace_into(o, c, strace, scratch.path(), t, m, out, recorder);
    // The run recorded, the instance goes while its record is read and
    // drawn; main's end waits for that.
    recorder.remove_meanwhile();
    if (trace::interrupted != 0) return stopped_by_signal();
    if (!failed.empty()) return refused(failed);
    if (t.lines == 0) return refused(c.kernel ? "the kernel recorded nothing of the run" : traced_nothing(scratch.path()));
    const Narrated said = narrated(files::read(scratch.file("run.out")));
    // A command of the user's own may print anything.
    if (o.setup.command.empty() && !out.cut_short && !strangers(o.setup.scenario, said).empty()) {
        return refused(not_serveurs(o, said));
    }
    return -1;
}

// The picture, drawn by gnuplot from data files of its own in a directory
// it removes after: -1, or the tool's status.
int draw(const Scratch& scratch, const Trace& t, const Model& m, const About& a, const std::string& gnuplot) {
    const std::string plot_dir = scratch.file("plot");
    if (mkdir(plot_dir.c_str(), 0700) == -1) return refused(plot_dir + ": " + std::strerror(errno));
    const Plot p = plot(t, m, a, "../run.svg");
    bool ok = files::write_new(plot_dir + "/plot.gp", p.script);
    for (const Plot::File& f : p.data) ok = ok && files::write_new(plot_dir + "/" + f.name, f.text);
    if (!ok) return refused("cannot write in " + plot_dir + ": " + std::strerror(errno));
    std::string log;
    const int drawn = run_in(plot_dir, {gnuplot, "plot.gp"}, log);
    // A Ctrl-C reaches gnuplot too: that is an interruption, not gnuplot's
    // failure. The last look before the outputs take their name.
    if (trace::interrupted != 0) return stopped_by_signal();
    if (drawn != 0) {
        log = trimmed(log);
        return refused("gnuplot could not draw the picture (status " + std::to_string(drawn) + ")" +
                       (log.empty() ? "" : ": " + log));
    }
    files::remove_tree(plot_dir);
    return -1;
}

// run.dat made from the kernel's record by a thread of its own, while
// gnuplot draws the picture: trace-cmd's two restores and the removal of
// the directory they read (some 25 directories, 4 ms each on this ext4) took
// as long as the picture. The thread takes no signal: they stay the main
// thread's. why() waits for it: "" where run.dat was written, else why not.
class DatMaker {
public:
    DatMaker(const Scratch& scratch, bool kernel) {
        if (!kernel) return;
        raw_ = scratch.file("run.raw");
        events_ = scratch.file("run.events");
        dat_ = scratch.file("run.dat");
        sigset_t all;
        sigset_t was;
        sigfillset(&all);
        if (pthread_sigmask(SIG_BLOCK, &all, &was) != 0) return;
        thread_ = std::thread([this] { why_ = write_trace_dat(raw_, files::read(events_), dat_); });
        (void)pthread_sigmask(SIG_SETMASK, &was, nullptr);
    }
    ~DatMaker() {
        if (thread_.joinable()) thread_.join();
    }
    DatMaker(const DatMaker&) = delete;
    DatMaker& operator=(const DatMaker&) = delete;
    std::string why() {
        if (thread_.joinable()) {
            thread_.join();
        } else if (!raw_.empty() && !made_) {
            // No thread: made here.
            why_ = write_trace_dat(raw_, files::read(events_), dat_);
        }
        made_ = true;
        return why_;
    }

private:
    std::string raw_;
    std::string events_;
    std::string dat_;
    std::string why_;
    bool made_ = false;
    std::thread thread_;
};

// The summary printed, then the scratch directory renamed to the output:
// -1, or the tool's status. Printed before the outputs take their name: a
// summary that cannot be printed leaves nothing behind.
int take_name(Scratch& scratch, const std::string& output, const std::string& text, bool by_kernel,
              const std::string& no_dat) {
    (void)unlink(scratch.file("strace.err").c_str());
    (void)unlink(scratch.file("driver.err").c_str());
    (void)std::fputs(text.c_str(), stdout);
    std::printf("\n%s", written(output, by_kernel, no_dat).c_str());
    if (flushed(0) != 0) return kRefused;
    // The directory gets the mode mkdir would have given it.
    const mode_t mask = umask(0);
    umask(mask);
    if (chmod(scratch.path().c_str(), 0777 & ~mask) == -1 ||
        renameat2(AT_FDCWD, scratch.path().c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) == -1) {
        return refused(output + ": " + std::strerror(errno));
    }
    scratch.keep();
    return -1;
}

}  // namespace

int traced_once(const Options& o, const Choice& c, kernel::Recorder& recorder, const std::string& strace,
                const std::string& gnuplot, const std::string& version) {
    const std::string output = o.output.empty() ? "serveur-trace-" + run_name(o.setup) : o.output;
    Scratch scratch;
    int status = make_beside(output, scratch);
    if (status >= 0) return status;
    About a = about(o, c, strace, gnuplot, version);
    Trace t;
    Model m;
    Outcome out;
    status = record(o, c, recorder, strace, scratch, t, m, out);
    if (status >= 0) return status;
    a.cut_short = out.cut_short;
    const std::string text = summary(t, m, a);
    if (!files::write_new(scratch.file("summary.txt"), text) ||
        !write_chrome_json(scratch.file("run.json"), t, m, a)) {
        return refused("cannot write in " + scratch.path() + ": " + std::strerror(errno));
    }
    // The kernel's record for trace-cmd and KernelShark too, where
    // trace-cmd is there: the run goes on without it otherwise.
    DatMaker dat(scratch, c.kernel);
    status = draw(scratch, t, m, a, gnuplot);
    if (status >= 0) return status;
    const std::string no_dat = c.kernel ? dat.why() : "";
    if (trace::interrupted != 0) return stopped_by_signal();
    status = take_name(scratch, output, text, c.kernel, no_dat);
    if (status >= 0) return status;
    // A run cut short, or one whose record lost events, is not whole.
    return out.cut_short || t.lost > 0 ? 1 : 0;
}

}  // namespace tool
}  // namespace trace
