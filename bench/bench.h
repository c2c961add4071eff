// Shared by the benchmark's parts: the record sent in every measurement, and
// the launcher runs kept for the summary.
#ifndef BENCH_BENCH_H
#define BENCH_BENCH_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "msglib.h"

namespace bench {

constexpr size_t kRecord = TAILLE_MAX;  // bytes per record
constexpr size_t kBuffer = 510;         // the consumer's receive buffer

extern char record_buf[kRecord];
extern char receive_buf[kBuffer];

// Wall time and peak memory of each launcher run, by kind of run.
struct Samples {
    std::vector<double> ms;
    std::vector<long> rss_kib;
};
extern std::map<std::string, Samples> runs;

}  // namespace bench

#endif
