// Writes the outputs of a run made straight as a model (made_runs.h) into a
// new directory, as the tool writes them: run.json, and the picture's
// gnuplot script (run.gp) with its data files, which draw ../run.svg from
// DIR/plot. For the viewers' test, and to look at the picture of a run of
// many processes and queues.
//   write_made_run DIR PROCESSES RECORDS...   (RECORDS: of each queue)
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "made_runs.h"
#include "output/outputs.h"

namespace {

// Through the tool's own helper: a new file, all of `text`.
bool write(const std::string& path, const std::string& text) {
    if (trace::files::write_new(path, text)) return true;
    const int err = errno;
    (void)std::fprintf(stderr, "write_made_run: %s: %s\n", path.c_str(), std::strerror(err));
    return false;
}

bool make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    const int err = errno;
    (void)std::fprintf(stderr, "write_made_run: %s: %s\n", path.c_str(), std::strerror(err));
    return false;
}

// A count of processes or records, or -1.
int count(const char* text) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && n >= 0 && n <= 100000 ? static_cast<int>(n) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> records;
    for (int k = 3; k < argc; ++k) records.push_back(count(argv[k]));
    const int processes = argc < 4 ? -1 : count(argv[2]);
    if (processes < 2 || std::find(records.begin(), records.end(), -1) != records.end()) {
        (void)std::fprintf(stderr, "usage: write_made_run DIR PROCESSES RECORDS...  (2 processes or more)\n");
        return 2;
    }
    const std::string dir = argv[1];
    const made::Run r = made::run(processes, records);
    const trace::About a = made::about(processes, records.size());
    if (!make_dir(dir) || !make_dir(dir + "/plot")) return 1;
    bool ok = write(dir + "/run.json", trace::chrome_json(r.t, r.m, a));
    const trace::Plot p = trace::plot(r.t, r.m, a, "../run.svg");
    ok = ok && write(dir + "/plot/run.gp", p.script);
    for (const trace::Plot::File& f : p.data) ok = ok && write(dir + "/plot/" + f.name, f.text);
    return ok ? 0 : 1;
}
