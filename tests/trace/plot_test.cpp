// The output stage: the picture (output/outputs.h), gnuplot's script and its
// data files: a lane per program with its waits, pauses and CPU states, each
// record a line between the lanes, the depth as steps, the launcher's starts
// and waits, and the busy windows drawn again at a scale where every queue
// call shows; for runs written by hand, recorded by strace and kept from the
// kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "fixtures.h"
#include "made_runs.h"
#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "record/kernel.h"

#ifndef SERVEUR_TRACES
#error "SERVEUR_TRACES must name the directory of the recorded traces"
#endif

namespace {

using namespace fixtures;
using trace::Call;
using trace::Model;
using trace::Trace;

// ---------------------------------------------------------------- runs written by hand

// A run that stays below the queue's capacity: the depth axis still reaches
// past the capacity, and its line is drawn; its depth changes, two at a
// time, make no busy window to draw again. The whole script, byte for byte.
TEST(Outputs, PlotScriptOfARunBelowCapacity) {
    const Trace t = read_text(
        "1 1000.000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1) = 0 <0.0001>\n"
        "2 1000.000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.0001>\n"
        "1 1000.0005 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=4, mq_msgsize=500, "
        "mq_curmsgs=0}) = 3 <0.0001>\n"
        "2 1000.001 mq_timedreceive(3, \"A 0\", 510, NULL, NULL) = 500 <0.0011>\n"
        "1 1000.002 mq_timedsend(3, \"A 0\", 500, 0, NULL) = 0 <0.0001>\n"
        "2 1000.003 mq_timedreceive(3, \"A 1\", 510, NULL, NULL) = 500 <0.0011>\n"
        "1 1000.004 mq_timedsend(3, \"A 1\", 500, 0, NULL) = 0 <0.0001>\n"
        "1 1000.005 +++ exited with 0 +++\n"
        "2 1000.006 +++ exited with 0 +++\n");
    const Model m = trace::build(t);
    ASSERT_EQ(m.capacity, 4);
    ASSERT_EQ(trace::largest_depth(m).depth, 1);
    const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
    EXPECT_EQ(p.script,
              "set terminal svg size 1000,600 dynamic font 'sans,12' background rgb 'white' noenhanced\n"
              "set output 'run.svg'\n"
              "set multiplot title 'serveur-trace, scenario launcher: Quarel starts Fervane and Tolvisse'\n"
              "set lmargin at screen 0.10\n"
              "set rmargin at screen 0.70\n"
              "set grid xtics lc rgb '#e0e0e0'\n"
              "set style fill solid 1.0 noborder\n"
              "set xrange [0.000000:6.000000]\n"
              "set tmargin at screen 0.916667\n"
              "set bmargin at screen 0.516667\n"
              "set yrange [0.4:2.6]\n"
              "set ytics ('Fervane' 2, 'Tolvisse' 1)\n"
              "set format x ''\n"
              "unset xlabel\n"
              "unset ylabel\n"
              "set key at screen 0.72,0.916667 left top Left reverse samplen 2 spacing 1.2\n"
              "plot keyentry with boxes fc rgb '#c8c8c8' title 'running', \\\n"
              "     keyentry with boxes fc rgb '#7a5195' title 'in a queue call', \\\n"
              "     keyentry with boxes fc rgb '#d62728' title 'blocked in send (queue full)', \\\n"
              "     keyentry with boxes fc rgb '#1f77b4' title 'blocked in receive (queue empty)', \\\n"
              "     keyentry with points pt 9 ps 0.7 lc rgb '#d62728' title 'a call began to wait (blue: a receive)', \\\n"
              "     keyentry with boxes fc rgb '#f2b134' title 'pausing between queue calls', \\\n"
              "     'running.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#c8c8c8' notitle, \\\n"
              "     'calls.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#7a5195' notitle, \\\n"
              "     'receive.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#1f77b4' notitle, \\\n"
              "     'pause.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#f2b134' notitle, \\\n"
              "     'records.dat' using 1:2 with linespoints pt 7 ps 0.3 lw 0.8 lc rgb '#606060' notitle, \\\n"
              "     'receive-marks.dat' using 1:2 with points pt 9 ps 0.7 lc rgb '#1f77b4' notitle, \\\n"
              "     1/0 notitle\n"
              "set tmargin at screen 0.450000\n"
              "set bmargin at screen 0.100000\n"
              "set yrange [-0.6:5]\n"
              "set ytics 0,2,4\n"
              "set format x '%g'\n"
              "set xlabel 'time since the first program started (ms)'\n"
              "set ylabel 'records in the queue'\n"
              "set key at screen 0.72,0.450000 left top Left reverse samplen 2 spacing 1.2\n"
              "plot keyentry with linespoints pt 7 ps 0.3 lw 0.8 lc rgb '#606060' title 'a record, from its send to its receive', \\\n"
              "     keyentry with points pt 2 ps 1.2 lw 2 lc rgb '#000000' title 'failed queue call', \\\n"
              "     keyentry with points pt 6 ps 1.2 lw 2 lc rgb '#2a9d3f' title 'open of a queue made (expected)', \\\n"
              "     'depth.dat' using 1:2 with steps lw 2 lc rgb '#2a9d3f' title 'queue depth', \\\n"
              "     4 with lines dt 2 lw 1.5 lc rgb '#d62728' title 'capacity 4'\n"
              "unset multiplot\n");
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    EXPECT_EQ(files["depth.dat"], "0.000000 0\n2.100000 1\n2.100000 0\n4.100000 1\n4.100000 0\n6.000000 0\n");
}

// The picture's data: one lane per program, its waits and pauses as bars,
// each record a line between the lanes, the depth as steps.
TEST(Outputs, PlotDataOfASmallRun) {
    const Trace t = read_text(kSmallRun);
    const Model m = trace::build(t);
    const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    EXPECT_EQ(files["send.dat"], "5.010000 2 4.000000 6.020000 1.700000 2.300000\n");
    EXPECT_EQ(files["receive.dat"], "10.000000 1 9.000000 11.000000 0.700000 1.300000\n");
    EXPECT_EQ(files["depth.dat"],
              "0.000000 0\n2.010000 1\n3.010000 2\n6.010000 1\n6.020000 2\n7.010000 1\n8.010000 0\n"
              "11.000000 0\n");
    EXPECT_EQ(files["records.dat"],
              "2.010000 1.700000\n6.010000 1.300000\n\n3.010000 1.700000\n7.010000 1.300000\n\n"
              "6.020000 1.700000\n8.010000 1.300000\n\n");
    EXPECT_EQ(files["calls.dat"],
              "1.005000 2 1.000000 1.010000 1.700000 2.300000\n1.105000 1 1.100000 1.110000 0.700000 1.300000\n"
              "1.205000 1 1.200000 1.210000 0.700000 1.300000\n2.005000 2 2.000000 2.010000 1.700000 2.300000\n"
              "3.005000 2 3.000000 3.010000 1.700000 2.300000\n6.005000 1 6.000000 6.010000 0.700000 1.300000\n"
              "7.005000 1 7.000000 7.010000 0.700000 1.300000\n7.502500 2 7.500000 7.505000 1.700000 2.300000\n"
              "8.005000 1 8.000000 8.010000 0.700000 1.300000\n");
    // Tolvisse's exclusive open finds the queue Fervane made: expected, not
    // failed; a wait is marked under its lane where it began.
    EXPECT_EQ(files["failed.dat"], "7.500000 2\n");
    EXPECT_EQ(files["expected.dat"], "1.100000 1\n");
    EXPECT_EQ(files["send-marks.dat"], "4.000000 1.620000\n");
    EXPECT_EQ(files["receive-marks.dat"], "9.000000 0.620000\n");
    EXPECT_NE(p.script.find("set output 'run.svg'"), std::string::npos);
    EXPECT_NE(p.script.find("set ytics ('Fervane' 2, 'Tolvisse' 1)"), std::string::npos);
    EXPECT_NE(p.script.find("2 with lines dt 2 lw 1.5 lc rgb '#d62728' title 'capacity 2'"), std::string::npos);
}

// ---------------------------------------------------------------- busy windows

// Beside the whole run, the picture draws each window where the queue
// changes quickly at a scale where every queue call shows apart from the
// next: in a producer-first run the queue's filling (the first ten sends)
// and its draining (every receive); in a launcher run the exchange.
TEST(Outputs, PictureDrawsTheBusyWindowsWhereEveryCallShows) {
    struct Case {
        const char* file;
        std::size_t windows;
    };
    for (const Case& c : {Case{"strace-6.1-producer-first.strace", 2}, Case{"strace-6.13-producer-first.strace", 2},
                          Case{"strace-6.1-launcher.strace", 1}, Case{"strace-6.13-launcher.strace", 1}}) {
        const Trace t = read_fixture(c.file);
        const Model m = trace::build(t);
        const std::vector<trace::Window> w = trace::busy_windows(m);
        ASSERT_EQ(w.size(), c.windows) << c.file;
        const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
        const auto at = [&m](std::int64_t ns) { return static_cast<double>(ns - m.origin) / 1e6; };
        const auto inside = [&](const trace::Window& x, std::size_t call) {
            return at(t.calls[call].start) >= x.from && at(m.ends[call]) <= x.to;
        };
        if (c.windows == 2) {
            for (std::size_t k = 0; k < 10; ++k) EXPECT_TRUE(inside(w[0], m.records[k].send)) << c.file << " " << k;
            for (const trace::Record& r : m.records) EXPECT_TRUE(inside(w[1], r.receive)) << c.file << " " << r.text;
            EXPECT_EQ(w[0].low, 0);
            EXPECT_EQ(w[0].high, 10);
        } else {
            // (The first receive may wait long before, on the empty queue.)
            for (const trace::Record& r : m.records) {
                EXPECT_TRUE(inside(w[0], r.send) && at(m.ends[r.receive]) <= w[0].to) << c.file << " " << r.text;
                if (&r != &m.records.front()) {
                    EXPECT_TRUE(inside(w[0], r.receive)) << c.file << " " << r.text;
                }
            }
        }
        for (std::size_t k = 0; k < w.size(); ++k) {
            // Marked on the whole run, then drawn over its own range, 870
            // pixels wide (from 10 % to 97 % of the 1000 of the picture).
            EXPECT_NE(p.script.find("set object " + std::to_string(k + 1) + " rect from "), std::string::npos);
            char range[64];
            (void)std::snprintf(range, sizeof range, "set xrange [%.6f:%.6f]", w[k].from, w[k].to);
            EXPECT_NE(p.script.find(range), std::string::npos) << range;
            const double px = 870 / (w[k].to - w[k].from);
            std::map<int, std::vector<std::size_t>> by_process;
            for (const std::size_t i : m.queue_calls) {
                if (inside(w[k], i)) by_process[t.calls[i].pid].push_back(i);
            }
            for (const auto& [pid, calls] : by_process) {
                for (std::size_t j = 0; j < calls.size(); ++j) {
                    const double from = at(t.calls[calls[j]].start);
                    const double to = at(m.ends[calls[j]]);
                    EXPECT_GE((to - from) * px, 1.0) << c.file << " " << trace::label(t.calls[calls[j]]);
                    if (j + 1 < calls.size()) {
                        EXPECT_GE((at(t.calls[calls[j + 1]].start) - to) * px, 1.0)
                            << c.file << " " << trace::label(t.calls[calls[j]]);
                    }
                }
            }
        }
    }
}

// A busy window is a run of four changes of depth or more, as the manual
// page says: three close changes make none, four make one of four.
TEST(Outputs, ABusyWindowHoldsFourChangesOrMore) {
    const std::ifstream page(std::string(SERVEUR_TRACES) + "/../../trace/serveur-trace.1");
    std::stringstream manual;
    manual << page.rdbuf();
    EXPECT_NE(manual.str().find("between changes and than a tenth of the run, of four changes or more; at\n"),
              std::string::npos);
    for (int changes = 1; changes <= 6; ++changes) {
        Model m;
        m.origin = 0;
        m.finish = 100000000;  // 100 ms
        m.depth.push_back({0, 0});
        // Up and down every 0.1 ms from 10 ms on.
        for (int k = 0; k < changes; ++k) m.depth.push_back({10000000 + 100000 * k, (k + 1) % 2});
        const std::vector<trace::Window> w = trace::busy_windows(m);
        if (changes < 4) {
            EXPECT_TRUE(w.empty()) << changes;
            continue;
        }
        ASSERT_EQ(w.size(), 1U) << changes;
        EXPECT_EQ(w[0].changes, changes);
        EXPECT_EQ(w[0].low, 0);
        EXPECT_EQ(w[0].high, 1);
        // Padded by a hundredth of the run on each side.
        EXPECT_DOUBLE_EQ(w[0].from, 9.0);
        EXPECT_DOUBLE_EQ(w[0].to, 11.0 + 0.1 * (changes - 1));
    }
}

// Of more busy windows than three, the picture draws the three with the
// most changes (the earlier of two alike), in the order of time: bursts of
// 5, 8, 4, 8 and 5 changes 15 ms apart give the first three but the third.
TEST(Outputs, OfMoreBusyWindowsTheBusiestThreeInTheOrderOfTime) {
    Model m;
    m.origin = 0;
    m.finish = 100000000;  // 100 ms: windows split more than 10 ms apart
    m.depth.push_back({0, 0});
    const int sizes[] = {5, 8, 4, 8, 5};
    for (int b = 0; b < 5; ++b) {
        // Up and down every 0.1 ms from 5 ms on, one burst every 15 ms.
        for (int k = 0; k < sizes[b]; ++k) m.depth.push_back({5000000 + 15000000LL * b + 100000LL * k, (k + 1) % 2});
    }
    const std::vector<trace::Window> w = trace::busy_windows(m);
    ASSERT_EQ(w.size(), 3U);
    // Each padded by a hundredth of the run.
    const double from[] = {4.0, 19.0, 49.0};
    const int changes[] = {5, 8, 8};
    for (std::size_t k = 0; k < w.size(); ++k) {
        EXPECT_DOUBLE_EQ(w[k].from, from[k]) << k;
        EXPECT_EQ(w[k].changes, changes[k]) << k;
    }
}

// ---------------------------------------------------------------- the kernel's waits and CPUs

// Each of the eight sends of a kept producer-first run that slept on the
// full queue shows in the picture: a red bar on Fervane's lane from its
// sleep to its end, and a mark where it began, however short its wait.
TEST(KernelRecord, EveryBlockedSendShowsInThePicture) {
    Trace t;
    const std::string why = read_kept("kernel-6.18-producer-first", t);
    if (!trace::kernel::built()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const Model m = trace::build(t);
    const trace::Plot p = trace::plot(t, m, kernel_about("producer-first", "by hand"), "run.svg");
    std::map<std::string, std::string> files;
    for (const trace::Plot::File& f : p.data) files[f.name] = f.text;
    EXPECT_EQ(files.count("receive.dat"), 0U);
    std::istringstream bars(files["send.dat"]);
    std::istringstream marks(files["send-marks.dat"]);
    std::size_t n = 0;
    for (const trace::WakeUp& u : m.wakeups) {
        const Call& c = t.calls[u.call];
        ASSERT_EQ(c.name, "mq_timedsend");
        const double start = static_cast<double>(c.start - m.origin) / 1e6;
        const double end = static_cast<double>(m.ends[u.call] - m.origin) / 1e6;
        double mid = 0;
        double from = 0;
        double to = 0;
        double low = 0;
        double high = 0;
        int lane = 0;
        double x = 0;
        double y = 0;
        ASSERT_TRUE(bars >> mid >> lane >> from >> to >> low >> high) << n;
        ASSERT_TRUE(marks >> x >> y) << n;
        EXPECT_EQ(lane, 2) << n;
        EXPECT_GE(from, start - 1e-6) << n;
        EXPECT_NEAR(to, end, 1e-6) << n;
        EXPECT_LT(from, to) << n;
        EXPECT_DOUBLE_EQ(x, from) << n;
        EXPECT_DOUBLE_EQ(y, 1.62) << n;
        ++n;
    }
    EXPECT_EQ(n, 8U);
    std::string rest;
    EXPECT_FALSE(bars >> rest);
    EXPECT_FALSE(marks >> rest);
}

// The kernel's picture on a queue of one: Tolvisse's receive sleeps on the
// empty queue, Fervane's third send on the full one; each is woken, waits
// for a CPU, and runs on another CPU than before. Each blocked call is drawn
// in its own colour from its sleep to its end, under the thinner runnable
// bar, with a mark where it began to wait; each move to a CPU is marked and
// numbered.
TEST(KernelPicture, BlockedCallsAndCpuMovesShowAtEveryScale) {
    Events r;
    r.create(kFervane, 1);
    const std::size_t receive = r.call(kTolvisse, "mq_timedreceive", 10, 100, "A");
    r.out(12, 1, kTolvisse, 'S');
    r.call(kFervane, "mq_timedsend", 50, 60, "A");
    r.wake(55, kTolvisse, kFervane);
    r.in(70, 2, kTolvisse);
    r.call(kFervane, "mq_timedsend", 62, 63, "B");
    const std::size_t send = r.call(kFervane, "mq_timedsend", 64, 150, "C");
    r.out(65, 0, kFervane, 'S');
    r.call(kTolvisse, "mq_timedreceive", 120, 125, "B");
    r.wake(122, kFervane, kTolvisse);
    r.in(140, 4, kFervane);
    r.call(kTolvisse, "mq_timedreceive", 160, 170, "C");
    const Model m = r.end(200);
    ASSERT_TRUE(m.blocked[receive]);
    ASSERT_TRUE(m.blocked[send]);
    const trace::Plot p = trace::plot(r.t, m, kernel_about("launcher", "by hand"), "run.svg");
    std::map<std::string, std::string> files;
    for (const trace::Plot::File& f : p.data) files[f.name] = f.text;
    // Fervane's lane is 2, Tolvisse's 1; times in ms.
    EXPECT_EQ(files["send.dat"], "0.107500 2 0.065000 0.150000 1.700000 2.300000\n");
    EXPECT_EQ(files["receive.dat"], "0.056000 1 0.012000 0.100000 0.700000 1.300000\n");
    EXPECT_EQ(files["send-marks.dat"], "0.065000 1.620000\n");
    EXPECT_EQ(files["receive-marks.dat"], "0.012000 0.620000\n");
    EXPECT_EQ(files["runnable.dat"],
              "0.131000 2 0.122000 0.140000 1.840000 2.160000\n0.062500 1 0.055000 0.070000 0.840000 1.160000\n");
    EXPECT_EQ(files["cpu-moves.dat"], "0.000000 2.380000\n0.140000 2.380000\n0.000000 1.380000\n0.070000 1.380000\n");
    EXPECT_EQ(files["cpus.dat"],
              "0.000000 2.380000 0\n0.140000 2.380000 4\n0.000000 1.380000 1\n0.070000 1.380000 2\n");
    // The blocked bars first, the runnable over them, the marks last.
    const std::size_t blocked_bars = p.script.find("'send.dat' using");
    const std::size_t runnable_bars = p.script.find("'runnable.dat' using");
    const std::size_t marks = p.script.find("'cpu-moves.dat' using");
    EXPECT_LT(blocked_bars, runnable_bars);
    EXPECT_LT(runnable_bars, marks);
    EXPECT_NE(marks, std::string::npos);
}

// Where moves come closer than a number's room at a section's scale, the
// marks stay and only the numbers that fit are written.
TEST(KernelPicture, CpuNumbersWhereTheSectionHasRoom) {
    Events r;
    // Preempted every 2 us for 40 us, Fervane runs on CPU 1, 0, 1... then
    // stays.
    for (int k = 1; k <= 20; ++k) {
        r.out(2 * k - 1, (k + 1) % 2, kFervane, 'R');
        r.in(std::int64_t{2} * k, k % 2, kFervane);
    }
    const Model m = r.end(10000);
    const trace::Plot p = trace::plot(r.t, m, kernel_about("launcher", "by hand"), "run.svg");
    std::map<std::string, std::string> files;
    for (const trace::Plot::File& f : p.data) files[f.name] = f.text;
    std::size_t moves = 0;
    for (const char ch : files["cpu-moves.dat"]) moves += ch == '\n' ? 1 : 0;
    // Its first CPU and 20 moves, and Tolvisse's first.
    EXPECT_EQ(moves, 22U);
    // 10 ms over 600 pixels: 16 pixels are 0.267 ms, so one number for
    // Fervane's 21 and one for Tolvisse's.
    EXPECT_EQ(files["cpus.dat"], "0.000000 2.380000 0\n0.000000 1.380000 1\n");
}

// ---------------------------------------------------------------- the launcher

// In a launcher run Quarel has a lane: its waits for each child, and an
// arrow to each program it started, at the child's exec (strace traces no
// fork); run.json has them on Quarel's track.
TEST(Outputs, TheLauncherStartsAndWaitsForItsPrograms) {
    const Trace t = read_fixture("strace-6.1-launcher.strace");
    const Model m = trace::build(t);
    // Quarel is 6, Fervane 7, Tolvisse 8; times in ns from Quarel's exec.
    ASSERT_EQ(m.starts.size(), 2U);
    const std::vector<std::tuple<int, int, std::int64_t, bool>> starts = {
        {m.starts[0].parent, m.starts[0].child, m.starts[0].at - m.origin, m.starts[0].forked},
        {m.starts[1].parent, m.starts[1].child, m.starts[1].at - m.origin, m.starts[1].forked}};
    EXPECT_EQ(starts, (std::vector<std::tuple<int, int, std::int64_t, bool>>{{6, 7, 1403542, false},
                                                                             {6, 8, 1694638, false}}));
    ASSERT_EQ(m.child_waits.size(), 2U);
    EXPECT_EQ(t.calls[m.child_waits[0].call].line, 4U);
    EXPECT_EQ(t.calls[m.child_waits[1].call].line, 84U);
    const std::vector<std::tuple<int, int, std::int64_t, std::int64_t>> waits = {
        {m.child_waits[0].pid, m.child_waits[0].child, m.child_waits[0].from - m.origin, m.child_waits[0].to - m.origin},
        {m.child_waits[1].pid, m.child_waits[1].child, m.child_waits[1].from - m.origin, m.child_waits[1].to - m.origin}};
    EXPECT_EQ(waits, (std::vector<std::tuple<int, int, std::int64_t, std::int64_t>>{{6, 7, 1530600, 7543845},
                                                                                   {6, 8, 7646899, 7701521}}));

    const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    EXPECT_NE(p.script.find("set ytics ('Quarel' 3, 'Fervane' 2, 'Tolvisse' 1)\n"), std::string::npos);
    EXPECT_EQ(files["wait.dat"],
              "4.537223 3 1.530600 7.543845 2.700000 3.300000\n7.674210 3 7.646899 7.701521 2.700000 3.300000\n");
    EXPECT_EQ(files["starts.dat"], "1.403542 2.700000 0.000000 -0.400000\n1.694638 2.700000 0.000000 -1.400000\n");
    EXPECT_NE(p.script.find("keyentry with lines lw 1.2 lc rgb '#8c564b' title 'a start (strace: at the exec)'"),
              std::string::npos);

    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(t, m, small_about()));
    std::vector<std::tuple<std::string, int, int, double, double>> quarel;  // name, pid, tid, ts, end
    for (const auto& e : doc.at("traceEvents")) {
        const std::string cat = e.value("cat", "");
        if (e.at("ph") != "X" || (cat != "start" && cat != "wait")) continue;
        const double ts = e.at("ts");
        quarel.emplace_back(e.at("name"), e.at("pid"), e.at("tid"), ts, ts + e.at("dur").get<double>());
        EXPECT_EQ(e.at("args").at("child"), e.at("name") == "starts Fervane" || e.at("name") == "wait4 Fervane" ? 7 : 8);
    }
    ASSERT_EQ(quarel.size(), 4U);
    // Each start on a track of its own, the child's pid: they overlap the
    // waits.
    const std::vector<std::tuple<const char*, int, double, double>> want = {
        {"starts Fervane", 7, 1403.543, 1724.304}, {"wait4 Fervane", 6, 1530.601, 7543.846},
        {"starts Tolvisse", 8, 1694.639, 2054.343}, {"wait4 Tolvisse", 6, 7646.9, 7701.522}};
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(std::get<0>(quarel[k]), std::get<0>(want[k])) << k;
        EXPECT_EQ(std::get<1>(quarel[k]), 6) << k;
        EXPECT_EQ(std::get<2>(quarel[k]), std::get<1>(want[k])) << k;
        EXPECT_NEAR(std::get<3>(quarel[k]), std::get<2>(want[k]), 0.0015) << k;
        EXPECT_NEAR(std::get<4>(quarel[k]), std::get<3>(want[k]), 0.0015) << k;
    }
}

// The kernel records Quarel's forks and its waits: its lane has an arrow
// from each fork to the child's exec and a bar for each wait; run.json a
// slice from each fork to the exec, with a flow to the child's life. A
// wait's pids are the run's own, the rest the machine's: a wait is known
// by the child that ended last before it returned.
TEST(KernelPicture, TheLauncherForksThenWaits) {
    constexpr int kQuarel = 303;
    Events r;
    r.t.calls[0].start = r.t.calls[0].end = 20000;  // Fervane's exec
    r.t.calls[1].start = r.t.calls[1].end = 26000;  // Tolvisse's
    r.start(kQuarel, "Quarel", 5);
    r.t.calls[r.call(kQuarel, "fork", 5, 5)].result = kFervane;
    r.t.calls[r.call(kQuarel, "fork", 6, 6)].result = kTolvisse;
    // Its waits give the run's own pids, 3 for Fervane, 4 for Tolvisse:
    // wait4(3), then wait4(-1), any child. Tolvisse ends first.
    Call& first = r.t.calls[r.call(kQuarel, "wait4", 30, 150)];
    first.args = {"pid=3"};
    first.result = 3;
    Call& any = r.t.calls[r.call(kQuarel, "wait4", 151, 160)];
    any.args = {"pid=-1"};
    any.result = 4;
    r.t.exits.push_back({kTolvisse, 120000, false, 0, ""});
    r.t.exits.push_back({kFervane, 140000, false, 0, ""});
    const Model m = trace::build(r.t);
    ASSERT_EQ(m.starts.size(), 2U);
    EXPECT_EQ(std::make_tuple(m.starts[0].parent, m.starts[0].child, m.starts[0].at, m.starts[0].forked),
              std::make_tuple(kQuarel, kFervane, std::int64_t{5000}, true));
    EXPECT_EQ(std::make_tuple(m.starts[1].parent, m.starts[1].child, m.starts[1].at, m.starts[1].forked),
              std::make_tuple(kQuarel, kTolvisse, std::int64_t{6000}, true));
    ASSERT_EQ(m.child_waits.size(), 2U);
    EXPECT_EQ(std::make_tuple(m.child_waits[0].pid, m.child_waits[0].child, m.child_waits[0].from, m.child_waits[0].to),
              std::make_tuple(kQuarel, kFervane, std::int64_t{30000}, std::int64_t{150000}));
    EXPECT_EQ(std::make_tuple(m.child_waits[1].pid, m.child_waits[1].child, m.child_waits[1].from, m.child_waits[1].to),
              std::make_tuple(kQuarel, kTolvisse, std::int64_t{151000}, std::int64_t{160000}));

    const trace::About a = kernel_about("launcher", "by hand");
    const trace::Plot p = trace::plot(r.t, m, a, "run.svg");
    std::map<std::string, std::string> files;
    for (const trace::Plot::File& f : p.data) files[f.name] = f.text;
    EXPECT_NE(p.script.find("set ytics ('Quarel' 3, 'Fervane' 2, 'Tolvisse' 1)\n"), std::string::npos);
    EXPECT_EQ(files["starts.dat"], "0.005000 2.700000 0.015000 -0.400000\n0.006000 2.700000 0.020000 -1.400000\n");
    EXPECT_EQ(files["wait.dat"],
              "0.090000 3 0.030000 0.150000 2.700000 3.300000\n0.155500 3 0.151000 0.160000 2.700000 3.300000\n");
    EXPECT_NE(p.script.find("title 'a start, from the fork to the exec'"), std::string::npos);

    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(r.t, m, a));
    std::map<int, std::pair<int, double>> flows;  // id: pid, ts of its start ("s"); its end ("f") at -id
    std::vector<std::tuple<std::string, int, int, double>> slices;
    std::vector<std::string> waits;
    for (const nlohmann::json& e : doc["traceEvents"]) {
        if (e.value("cat", "") == "wait") waits.push_back(e["name"]);
        if (e.value("cat", "") != "start") continue;
        if (e["ph"] == "X") slices.emplace_back(e["name"], e["pid"], e["tid"], e["ts"].get<double>());
        if (e["ph"] == "s") flows[e["id"].get<int>()] = {e["pid"], e["ts"].get<double>()};
        if (e["ph"] == "f") flows[-e["id"].get<int>()] = {e["pid"], e["ts"].get<double>()};
    }
    EXPECT_EQ(slices, (std::vector<std::tuple<std::string, int, int, double>>{
                          {"starts Fervane", kQuarel, kFervane, 5.001},
                          {"starts Tolvisse", kQuarel, kTolvisse, 6.001},
                          {"starts Fervane", kFervane, kFervane, 20.001},
                          {"starts Tolvisse", kTolvisse, kTolvisse, 26.001}}));
    EXPECT_EQ(waits, (std::vector<std::string>{"wait4 Fervane", "wait4 Tolvisse"}));
    ASSERT_EQ(flows.size(), 4U);
    for (const auto& [id, end] : flows) {
        if (id < 0) continue;
        const auto to = flows.find(-id);
        ASSERT_NE(to, flows.end());
        EXPECT_EQ(end.first, kQuarel);
        EXPECT_EQ(to->second.first, end.second == 5.001 ? kFervane : kTolvisse);
        EXPECT_DOUBLE_EQ(to->second.second, end.second == 5.001 ? 20.001 : 26.001);
    }
}

// ---------------------------------------------------------------- many processes and queues

// Three processes on two queues, a pipeline: p1 sends four records through
// /q1 to p2, which sends three through /q2 to p3; p1 started the other two.
// A lane for each in the order of the tree (the model lists them from the
// last), a depth plot for each queue under the lanes, named, with its
// capacity; the close-up draws both queues, which change within it. The
// whole script, byte for byte, and each queue's depth.
TEST(Outputs, PlotOfTwoQueuesAndThreeProcesses) {
    const made::Run r = made::run(3, {4, 3});
    const trace::Plot p = trace::plot(r.t, r.m, made::about(3, 2), "run.svg");
    EXPECT_EQ(p.script,
              "set terminal svg size 1000,1070 dynamic font 'sans,12' background rgb 'white' noenhanced\n"
              "set output 'run.svg'\n"
              "set multiplot title 'serveur-trace, scenario made-3-processes-2-queues: 3 processes on 2 queues, made by hand, recorded by strace'\n"
              "set lmargin at screen 0.10\n"
              "set rmargin at screen 0.70\n"
              "set grid xtics lc rgb '#e0e0e0'\n"
              "set style fill solid 1.0 noborder\n"
              "set object 1 rect from 0.898000, graph 0 to 3.102000, graph 1 behind fc rgb '#dde6f5' fs solid 1.0 noborder\n"
              "set label 1 'A' at 2.000000, graph 1.04 center font 'sans,12'\n"
              "set xrange [0.000000:4.100000]\n"
              "set tmargin at screen 0.953271\n"
              "set bmargin at screen 0.728972\n"
              "set yrange [0.4:3.6]\n"
              "set ytics ('p1' 3, 'p2' 2, 'p3' 1)\n"
              "set format x ''\n"
              "unset xlabel\n"
              "unset ylabel\n"
              "set key at screen 0.72,0.953271 left top Left reverse samplen 2 spacing 1.2\n"
              "plot keyentry with boxes fc rgb '#c8c8c8' title 'running', \\\n"
              "     keyentry with boxes fc rgb '#7a5195' title 'in a queue call', \\\n"
              "     keyentry with boxes fc rgb '#d62728' title 'blocked in send (queue full)', \\\n"
              "     keyentry with boxes fc rgb '#1f77b4' title 'blocked in receive (queue empty)', \\\n"
              "     keyentry with points pt 9 ps 0.7 lc rgb '#d62728' title 'a call began to wait (blue: a receive)', \\\n"
              "     keyentry with boxes fc rgb '#f2b134' title 'pausing between queue calls', \\\n"
              "     'running.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#c8c8c8' notitle, \\\n"
              "     'calls.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#7a5195' notitle, \\\n"
              "     'records.dat' using 1:2 with linespoints pt 7 ps 0.3 lw 0.8 lc rgb '#606060' notitle, \\\n"
              "     'starts.dat' using 1:2:3:4 with vectors head filled size screen 0.008,20 lw 1.2 lc rgb '#8c564b' notitle, \\\n"
              "     1/0 notitle\n"
              "set tmargin at screen 0.691589\n"
              "set bmargin at screen 0.570093\n"
              "set yrange [-0.6:6]\n"
              "set ytics 0,1,5\n"
              "set format x ''\n"
              "unset xlabel\n"
              "set ylabel 'records in /q1'\n"
              "set key at screen 0.72,0.691589 left top Left reverse samplen 2 spacing 1.2\n"
              "plot keyentry with lines lw 1.2 lc rgb '#8c564b' title 'a start (strace: at the exec)', \\\n"
              "     keyentry with linespoints pt 7 ps 0.3 lw 0.8 lc rgb '#606060' title 'a record, from its send to its receive', \\\n"
              "     keyentry with points pt 2 ps 1.2 lw 2 lc rgb '#000000' title 'failed queue call', \\\n"
              "     keyentry with points pt 6 ps 1.2 lw 2 lc rgb '#2a9d3f' title 'open of a queue made (expected)', \\\n"
              "     'depth.dat' using 1:2 with steps lw 2 lc rgb '#2a9d3f' title 'depth of /q1', \\\n"
              "     5 with lines dt 2 lw 1.5 lc rgb '#d62728' title 'capacity 5'\n"
              "set tmargin at screen 0.546729\n"
              "set bmargin at screen 0.425234\n"
              "set yrange [-0.6:5]\n"
              "set ytics 0,1,4\n"
              "set format x '%g'\n"
              "set xlabel 'time since the first program started (ms)'\n"
              "set ylabel 'records in /q2'\n"
              "set key at screen 0.72,0.546729 left top Left reverse samplen 2 spacing 1.2\n"
              "plot 'depth-2.dat' using 1:2 with steps lw 2 lc rgb '#2a9d3f' title 'depth of /q2', \\\n"
              "     4 with lines dt 2 lw 1.5 lc rgb '#d62728' title 'capacity 4'\n"
              "unset object\n"
              "unset label\n"
              "set rmargin at screen 0.97\n"
              "set label 100 'A: 0.898 to 3.102 ms, 14 changes of the queues'' depths' at screen 0.10,0.357944 left font 'sans,12'\n"
              "set xrange [0.898000:3.102000]\n"
              "set tmargin at screen 0.345794\n"
              "set bmargin at screen 0.205607\n"
              "set yrange [0.4:3.6]\n"
              "set ytics ('p1' 3, 'p2' 2, 'p3' 1)\n"
              "set format x ''\n"
              "unset xlabel\n"
              "unset ylabel\n"
              "unset key\n"
              "plot 1/0 notitle, \\\n"
              "     'running.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#c8c8c8' notitle, \\\n"
              "     'calls.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#7a5195' notitle, \\\n"
              "     'records.dat' using 1:2 with linespoints pt 7 ps 0.3 lw 0.8 lc rgb '#606060' notitle, \\\n"
              "     'starts.dat' using 1:2:3:4 with vectors head filled size screen 0.008,20 lw 1.2 lc rgb '#8c564b' notitle\n"
              "set tmargin at screen 0.191589\n"
              "set bmargin at screen 0.126168\n"
              "set yrange [-0.6:6]\n"
              "set ytics 0,3,5\n"
              "set format x ''\n"
              "unset xlabel\n"
              "set ylabel '/q1'\n"
              "unset key\n"
              "plot 'depth.dat' using 1:2 with steps lw 2 lc rgb '#2a9d3f' title 'depth of /q1', \\\n"
              "     5 with lines dt 2 lw 1.5 lc rgb '#d62728' title 'capacity 5'\n"
              "set tmargin at screen 0.112150\n"
              "set bmargin at screen 0.046729\n"
              "set yrange [-0.6:5]\n"
              "set ytics 0,2,4\n"
              "set format x '%g'\n"
              "set xlabel 'time since the first program started (ms)'\n"
              "set ylabel '/q2'\n"
              "unset key\n"
              "plot 'depth-2.dat' using 1:2 with steps lw 2 lc rgb '#2a9d3f' title 'depth of /q2', \\\n"
              "     4 with lines dt 2 lw 1.5 lc rgb '#d62728' title 'capacity 4'\n"
              "unset label 100\n"
              "unset multiplot\n");
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    EXPECT_EQ(files["depth.dat"], "0.000000 0\n1.050000 1\n1.250000 2\n1.450000 3\n1.650000 4\n2.350000 3\n"
                                  "2.550000 2\n2.750000 1\n2.950000 0\n4.100000 0\n");
    EXPECT_EQ(files["depth-2.dat"], "0.000000 0\n1.350000 1\n1.550000 2\n1.750000 3\n2.450000 2\n2.650000 1\n"
                                    "2.850000 0\n4.100000 0\n");
    // Each record's line from its sender's lane down to its receiver's: /q1
    // from p1 (3) to p2 (2), /q2 from p2 to p3 (1).
    std::istringstream lines(files["records.dat"]);
    std::vector<std::pair<double, double>> ends;
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    while (lines >> x0 >> y0 >> x1 >> y1) ends.emplace_back(y0, y1);
    EXPECT_EQ(ends, (std::vector<std::pair<double, double>>{{2.7, 2.3}, {2.7, 2.3}, {1.7, 1.3}, {2.7, 2.3},
                                                           {1.7, 1.3}, {2.7, 2.3}, {1.7, 1.3}}));
}

// Twenty processes on ten queues: sixteen lanes, the first in the tree's
// order (p1, then its children p2 and p3 each with theirs, depth first),
// and eight depth plots, those of the most records (of /q2, /q4 and /q9 of
// one record each, the later two are left out), in their order; and the
// picture says what it leaves out. No record line reaches a lane not drawn
// (p7's: of /q6 and /q7).
TEST(Outputs, PlotOfManyProcessesAndQueuesSaysWhatItLeavesOut) {
    const made::Run r = made::run(20, {5, 1, 4, 1, 3, 9, 2, 6, 1, 2});
    const trace::Plot p = trace::plot(r.t, r.m, made::about(20, 10), "run.svg");
    EXPECT_NE(p.script.find("set ytics ('p1' 16, 'p2' 15, 'p4' 14, 'p8' 13, 'p16' 12, 'p17' 11, 'p9' 10, "
                            "'p18' 9, 'p19' 8, 'p5' 7, 'p10' 6, 'p20' 5, 'p11' 4, 'p3' 3, 'p6' 2, 'p12' 1)\n"),
              std::string::npos)
        << p.script;
    EXPECT_NE(p.script.find("set label 97 'not drawn (see summary.txt):' at screen 0.72,"), std::string::npos);
    EXPECT_NE(p.script.find("set label 98 '4 more processes, the last in the tree' at screen 0.72,"),
              std::string::npos);
    EXPECT_NE(p.script.find("set label 99 '2 more queues, of the fewest records' at screen 0.72,"),
              std::string::npos);
    // Each depth plot of the whole run, in order: its file, its queue, its capacity.
    std::vector<std::string> depths;
    std::istringstream script(p.script);
    std::string line;
    std::string last;
    const std::string steps = "' using 1:2 with steps ";
    const std::string titled = " title 'depth of ";
    const std::string dashed = " with lines dt 2 ";
    while (std::getline(script, line)) {
        const std::size_t file = line.find("'depth");
        const std::size_t step = file == std::string::npos ? file : line.find(steps, file);
        const std::size_t title = step == std::string::npos ? step : line.find(titled, step);
        const std::size_t number = line.find_first_not_of(' ');
        const std::size_t number_end = line.find_first_not_of("0123456789", number);
        if (title != std::string::npos) {
            const std::size_t name = title + titled.size();
            last = line.substr(file + 1, step - file - 1) + " " + line.substr(name, line.find('\'', name) - name);
        } else if (!last.empty() && number != std::string::npos && number > 0 && number_end != number &&
                   number_end != std::string::npos && line.compare(number_end, dashed.size(), dashed) == 0) {
            depths.push_back(last + " " + line.substr(number, number_end - number));
            last.clear();
        }
    }
    // (The close-up draws them again.)
    depths.resize(std::min<std::size_t>(depths.size(), 8));
    EXPECT_EQ(depths, (std::vector<std::string>{"depth.dat /q1 6", "depth-2.dat /q2 2", "depth-3.dat /q3 5",
                                                "depth-4.dat /q5 4", "depth-5.dat /q6 10", "depth-6.dat /q7 3",
                                                "depth-7.dat /q8 7", "depth-8.dat /q10 3"}));
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    EXPECT_EQ(files.count("depth-9.dat"), 0U);
    std::size_t lines = 0;
    for (std::size_t at = files["records.dat"].find("\n\n"); at != std::string::npos;
         at = files["records.dat"].find("\n\n", at + 2)) {
        ++lines;
    }
    EXPECT_EQ(lines, 34U - 9U - 2U);
}

// Processes of one long-named program: each lane's label is the name cut
// short with its pid, and the left margin widens to hold it (a tenth of the
// width holds 12 characters).
TEST(Outputs, LongLabelsWidenTheLeftMargin) {
    made::Run r = made::run(2, {2});
    for (trace::Process& p : r.m.processes) p.program = "two_producers_one_consumer";
    const trace::Plot p = trace::plot(r.t, r.m, made::about(2, 1), "run.svg");
    EXPECT_NE(p.script.find("set ytics ('two_produce~ 100' 2, 'two_produce~ 101' 1)\n"), std::string::npos)
        << p.script;
    EXPECT_NE(p.script.find("set lmargin at screen 0.128\n"), std::string::npos) << p.script;
    const trace::Plot short_names = trace::plot(r.t, made::run(2, {2}).m, made::about(2, 1), "run.svg");
    EXPECT_NE(short_names.script.find("set lmargin at screen 0.10\n"), std::string::npos);
}

// Process `pid` of a made run, to be changed by the test.
// cppcheck-suppress constParameterReference
trace::Process& process_of(made::Run& r, int pid) {
    for (trace::Process& p : r.m.processes) {
        if (p.pid == pid) return p;
    }
    ADD_FAILURE() << "no process " << pid;
    return r.m.processes.front();
}

// The lanes in the order of the process tree, whatever order the model
// lists the processes in: siblings in the order they started; a process
// that used no queue shown where it started one that did, but not the
// tool's own serveur-trace nor a process that started none; the exchange's
// programs in their places (the producer above the consumer, though the
// consumer started first); processes whose parents run in a circle all
// drawn still.
TEST(Outputs, LanesFollowTheProcessTree) {
    struct Case {
        const char* what;
        void (*change)(made::Run&);
        const char* tics;
    };
    const Case cases[] = {
        {"as made", [](made::Run&) {}, "'p1' 3, 'p2' 2, 'p3' 1"},
        {"p3 started first",
         [](made::Run& r) {
             for (trace::Start& s : r.m.starts) s.at = s.child == 102 ? r.m.origin : s.at;
         },
         "'p1' 3, 'p3' 2, 'p2' 1"},
        {"started by a shell",
         [](made::Run& r) {
             process_of(r, 100).parent = 90;
             for (const auto& [pid, program, parent] :
                  {std::make_tuple(80, "serveur-trace", 0), std::make_tuple(90, "sh", 80),
                   std::make_tuple(91, "sleep", 90)}) {
                 trace::Process& p = r.m.processes.emplace_back();
                 p.pid = pid;
                 p.program = program;
                 p.parent = parent;
             }
         },
         "'sh' 4, 'p1' 3, 'p2' 2, 'p3' 1"},
        {"the exchange's",
         [](made::Run& r) {
             process_of(r, 100).program = "Tolvisse";
             process_of(r, 100).role = trace::Role::consumer;
             process_of(r, 101).program = "Fervane";
             process_of(r, 101).role = trace::Role::producer;
             process_of(r, 101).parent = 0;
             process_of(r, 102).parent = 0;
             r.m.starts.clear();
         },
         "'Fervane' 3, 'Tolvisse' 2, 'p3' 1"},
        {"in a circle", [](made::Run& r) { process_of(r, 100).parent = 102; }, "'p3' 3, 'p1' 2, 'p2' 1"},
    };
    for (const Case& c : cases) {
        made::Run r = made::run(3, {4, 3});
        c.change(r);
        const trace::Plot p = trace::plot(r.t, r.m, made::about(3, 2), "run.svg");
        EXPECT_NE(p.script.find(std::string("set ytics (") + c.tics + ")\n"), std::string::npos)
            << c.what << "\n" << p.script.substr(0, 800);
    }
}

}  // namespace

// A run of more records than a viewer draws as lines (librsvg refuses a
// picture of 500,000 marks, and each line has two): of one pair of lanes,
// every third record's line, the first included, said beside the legend;
// a run of as many as the picture draws keeps every line and says nothing.
// Of more than 4,000 bars of a kind, those less than a pixel apart are
// joined, and of more than 4,000 depth steps, those of a pixel column
// reduced to its least and most; and that is said too.
TEST(Outputs, PictureOfManyRecordsDrawsAnEvenShareOfTheirLines) {
    const struct {
        int records;
        std::size_t step;
        bool joined;  // the calls' bars and the depth's steps: beyond 4,000
    } cases[] = {{1000, 1, false}, {2000, 1, true}, {5000, 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        const made::Run r = made::run(2, {c.records});
        const trace::Plot p = trace::plot(r.t, r.m, made::about(2, 1), "run.svg");
        std::map<std::string, std::string> files;
        for (const auto& f : p.data) files[f.name] = f.text;
        std::istringstream rows(files["records.dat"]);
        std::vector<double> sent;
        std::string row;
        for (int k = 0; std::getline(rows, row); k = (k + 1) % 3) {
            if (k == 0) sent.push_back(std::stod(row));
        }
        std::vector<double> expected;
        for (std::size_t k = 0; k < r.m.records.size(); k += c.step) {
            // As the data files write it: ms from the origin, "%.6f".
            char ms[48];
            (void)std::snprintf(ms, sizeof ms, "%.6f", static_cast<double>(r.m.records[k].sent_at - r.m.origin) / 1e6);
            expected.push_back(std::stod(ms));
        }
        EXPECT_EQ(sent, expected);
        const bool said = p.script.find("'records drawn: 1 in 3' at screen 0.72,") != std::string::npos;
        EXPECT_EQ(said, c.step == 3) << p.script.substr(0, 3000);
        // The calls' bars, 200 us apart where a pixel column is some 2 ms,
        // joined into a few bars.
        const std::size_t bars = std::count(files["calls.dat"].begin(), files["calls.dat"].end(), '\n');
        const bool joined = p.script.find("'bars less than a pixel apart: joined' at screen") != std::string::npos;
        EXPECT_EQ(joined, c.joined);
        // The depth's steps (two a record): of each pixel column its
        // least and most (and first and last) only, the highest still there.
        const std::string& depth = files["depth.dat"];
        const std::size_t steps = std::count(depth.begin(), depth.end(), '\n');
        const bool thinned = p.script.find("'depth: its least and most a pixel' at screen") != std::string::npos;
        EXPECT_EQ(thinned, c.joined);
        if (c.joined) {
            EXPECT_LT(steps, std::size_t{4000});
            int highest = 0;
            for (const trace::Step& x : r.m.queues.empty() ? r.m.depth : r.m.queues[0].depth) {
                highest = std::max(highest, x.depth);
            }
            EXPECT_NE(depth.find(" " + std::to_string(highest) + "\n"), std::string::npos);
        } else {
            EXPECT_GE(steps, 2 * static_cast<std::size_t>(c.records));
        }
        if (c.joined) {
            EXPECT_LT(bars, std::size_t{100});
        } else {
            EXPECT_GE(bars, std::size_t{2000});
        }
    }
}
