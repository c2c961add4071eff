// Writes the outputs of a run made straight as a model (made_runs.h) into a
// new directory, as the tool writes them: run.json, and the picture's
// gnuplot script (run.gp) with its data files, which draw ../run.svg from
// DIR/plot. For the viewers' test, and to look at the picture of a run of
// many processes and queues.
//   write_made_run DIR PROCESSES RECORDS...   (RECORDS: of each queue)
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "made_runs.h"
#include "output/outputs.h"

namespace {

bool write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) std::fprintf(stderr, "write_made_run: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

bool make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    const int err = errno;
    std::fprintf(stderr, "write_made_run: %s: %s\n", path.c_str(), std::strerror(err));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: write_made_run DIR PROCESSES RECORDS...\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int processes = std::atoi(argv[2]);
    std::vector<int> records;
    for (int k = 3; k < argc; ++k) records.push_back(std::atoi(argv[k]));
    const made::Run r = made::run(processes, records);
    const trace::About a = made::about(processes, records.size());
    if (!make_dir(dir) || !make_dir(dir + "/plot")) return 1;
    bool ok = write(dir + "/run.json", trace::chrome_json(r.t, r.m, a));
    const trace::Plot p = trace::plot(r.t, r.m, a, "../run.svg");
    ok = ok && write(dir + "/plot/run.gp", p.script);
    for (const trace::Plot::File& f : p.data) ok = ok && write(dir + "/plot/" + f.name, f.text);
    return ok ? 0 : 1;
}
