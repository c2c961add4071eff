// The kernel recorder's reading: a record that Recorder::save wrote is read
// back into the event list and the text of run.events. The formats it holds
// make a libtraceevent parser; each CPU's raw pages give its events and its
// statistics the events lost; all of them, in the mono clock's order, go
// through the decoder (kernel_decoder.h); last, the texts the programs told
// are matched to their calls. It also finds the mark by which the recording
// learns its own pid. Uses libtraceevent (its kbuffer too), the event list,
// the events of a record (kernel_events.h) and the base's file operations.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "model/events.h"
#include "record/kernel.h"

#ifdef SERVEUR_KERNEL_RECORDER
#include <event-parse.h>
// kbuffer.h declares C functions without saying so to C++.
extern "C" {
#include <kbuffer.h>
}

#include "base/files.h"
#include "record/kernel_decoder.h"
#include "record/kernel_events.h"
#endif

namespace trace {
namespace kernel {

#ifndef SERVEUR_KERNEL_RECORDER

std::string read(const std::string&, const std::string&, Trace&, std::string&) { return unavailable(); }

#else

using recorded::Event;
using recorded::kEvents;

namespace {

// One event out of the ring buffers.
struct Raw {
    std::uint64_t ts = 0;
    int cpu = 0;
    std::size_t order = 0;
    std::vector<char> data;
};

// The machine that recorded it: the size of a long and of a page.
struct Machine {
    int long_size = 8;
    int page_size = 4096;
};

// The record's "machine" file ("long 8\npage 4096\n"); false where there is
// none.
bool machine_of(const std::string& dir, Machine& m) {
    std::string text;
    if (!files::read(dir + "/machine", text)) return false;
    std::istringstream in(text);
    std::string key;
    int v = 0;
    while (in >> key >> v) {
        if (key == "long") m.long_size = v;
        if (key == "page") m.page_size = v;
    }
    return true;
}

// A parser for events as machine `m` wrote them, or nullptr.
tep_handle* parser_for(const Machine& m) {
    tep_handle* tep = tep_alloc();
    if (tep == nullptr) return nullptr;
    tep_set_long_size(tep, m.long_size);
    tep_set_page_size(tep, m.page_size);
    tep_set_file_bigendian(tep, TEP_LITTLE_ENDIAN);
    tep_set_local_bigendian(tep, tep_is_bigendian() != 0 ? TEP_BIG_ENDIAN : TEP_LITTLE_ENDIAN);
    return tep;
}

// The page header's format and every event's into the parser; an event
// recorded only by newer tools may be missing. Returns "" or which file
// cannot be read.
std::string parse_formats(tep_handle* tep, const std::string& dir, const Machine& m) {
    std::string header;
    bool ok = files::read(dir + "/header_page", header);
    if (!ok || tep_parse_header_page(tep, header.data(), header.size(), m.long_size) != 0) {
        return dir + "/header_page: cannot be read";
    }
    for (const Event& e : kEvents) {
        std::string f;
        ok = files::read(recorded::file_of(dir, e), f);
        if (!ok && e.newer) continue;
        if (!ok || tep_parse_event(tep, f.data(), f.size(), e.system) != TEP_ERRNO__SUCCESS) {
            return recorded::file_of(dir, e) + ": cannot be read";
        }
    }
    return "";
}

// What the record can tell: the creating opens' attributes, where the
// probe was made, and the sends' bytes, where their tracepoint carries them.
void what_is_read(tep_handle* tep, const std::string& dir, Trace& t) {
    std::string f;
    const bool ok = files::read(dir + "/" + recorded::kAttrFormat, f);
    t.attributes_read = ok && tep_parse_event(tep, f.data(), f.size(), "serveur_trace") == TEP_ERRNO__SUCCESS;
    tep_event* send = tep_find_event_by_name(tep, "syscalls", "sys_enter_mq_timedsend");
    t.bytes_read = send != nullptr && tep_find_field(send, "__u_msg_ptr_val") != nullptr;
}

// The CPUs whose statistics a saved record holds ("cpu12.stats"), in order:
// read off the directory once, as the machine that recorded it had them.
std::vector<int> cpus_saved(const std::string& dir) {
    std::vector<int> cpus;
    std::vector<std::string> names;
    (void)files::names(dir, names);
    const std::string tail = ".stats";
    for (const std::string& name : names) {
        if (name.size() <= 3 + tail.size() || name.compare(0, 3, "cpu") != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        const std::string digits = name.substr(3, name.size() - 3 - tail.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) continue;
        cpus.push_back(std::stoi(digits));
    }
    std::sort(cpus.begin(), cpus.end());
    return cpus;
}

// "overrun: 3" and the like, summed over the counts of lost events.
long lost_in(const std::string& stats) {
    long lost = 0;
    std::istringstream in(stats);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key == "overrun" || key == "commit overrun" || key == "dropped events") {
            lost += std::strtol(line.c_str() + colon + 1, nullptr, 10);
        }
    }
    return lost;
}

// Whether the sub-buffer at `sub` keeps within its `page` bytes, as a
// machine whose long is `long_size` wrote it: its header (a time stamp, then
// a long whose low 27 bits count the bytes of events it holds, and whose top
// two bits say that the count of events lost before it is stored after
// them), those bytes and that count. libtraceevent reads as far as the
// header says, however far that is.
bool within_page(const char* sub, std::size_t page, int long_size) {
    const std::size_t width = long_size == 8 ? 8 : 4;
    if (page < 8 + width) return false;
    std::uint64_t commit = 0;
    for (std::size_t i = 0; i < width; ++i) {
        commit |= static_cast<std::uint64_t>(static_cast<unsigned char>(sub[8 + i])) << (8 * i);
    }
    const std::uint64_t events = commit & ((1U << 27) - 1);
    const std::uint64_t stored = (commit >> 30 & 3) == 3 ? width : 0;
    return 8 + width + events + stored <= page;
}

// The events of one sub-buffer of CPU `cpu`, `page` bytes at `sub` loaded in
// `kb`, after `raws`; a gap the kernel marks before it (events it lost)
// counted in `t`. False where an event runs out of the page.
bool take_subbuffer(kbuffer* kb, const char* sub, std::size_t page, int cpu, Trace& t, std::vector<Raw>& raws) {
    const int missed = kbuffer_missed_events(kb);
    if (missed != 0) t.lost += missed > 0 ? missed : 1;
    unsigned long long ts = 0;
    for (void* data = kbuffer_read_event(kb, &ts); data != nullptr; data = kbuffer_next_event(kb, &ts)) {
        const char* from = static_cast<char*>(data);
        const int size = kbuffer_event_size(kb);
        if (size < 0 || from < sub || static_cast<std::size_t>(from - sub) + static_cast<std::size_t>(size) > page) {
            return false;
        }
        Raw r;
        r.ts = ts;
        r.cpu = cpu;
        r.order = raws.size();
        r.data.assign(from, from + size);
        raws.push_back(std::move(r));
    }
    return true;
}

// The events of CPU `cpu`'s raw `pages`, in sub-buffers of `size` bytes,
// after `raws`. Each is read from a copy with room after it for the few
// bytes of an event's header that libtraceevent may read past the last
// event. False where a sub-buffer cannot be read.
bool take_pages(kbuffer* kb, const std::string& pages, std::size_t size, const Machine& m, int cpu, Trace& t,
                std::vector<Raw>& raws) {
    std::vector<char> sub(size + 16);
    for (std::size_t off = 0; off + size <= pages.size(); off += size) {
        std::copy(pages.begin() + static_cast<std::ptrdiff_t>(off), pages.begin() + static_cast<std::ptrdiff_t>(off + size),
                  sub.begin());
        if (!within_page(sub.data(), size, m.long_size) || kbuffer_load_subbuffer(kb, sub.data()) != 0 ||
            !take_subbuffer(kb, sub.data(), size, cpu, t, raws)) {
            return false;
        }
    }
    return true;
}

// CPU `cpu`'s part of the record: the events its statistics count lost,
// and the events of its raw pages, where it saw the run. Returns "" or
// which file cannot be read.
std::string take_cpu(kbuffer* kb, const std::string& dir, const Machine& m, int cpu, Trace& t, std::vector<Raw>& raws) {
    const std::string stem = dir + "/cpu" + std::to_string(cpu);
    std::string stats;
    if (!files::read(stem + ".stats", stats)) return "";
    t.lost += lost_in(stats);
    std::string pages;
    if (!files::read(stem + ".raw", pages)) return "";
    std::string page_text;
    const bool ok = files::read(stem + ".page", page_text);
    const long page = std::strtol(page_text.c_str(), nullptr, 10);
    if (!ok || page <= 0) return stem + ".page: cannot be read";
    if (!take_pages(kb, pages, static_cast<std::size_t>(page), m, cpu, t, raws)) {
        return stem + ".raw: a sub-buffer cannot be read";
    }
    return "";
}

// Every CPU's events, in one order across the CPUs: the mono clock's.
// Returns "" or what cannot be read.
std::string take_cpus(tep_handle* tep, const std::string& dir, const Machine& m, Trace& t, std::vector<Raw>& raws) {
    kbuffer* kb = tep_kbuffer(tep);
    if (kb == nullptr) return "cannot allocate a ring buffer reader";
    std::string why;
    // Every CPU has its statistics; those that saw the run, their buffers.
    for (const int cpu : cpus_saved(dir)) {
        why = take_cpu(kb, dir, m, cpu, t, raws);
        if (!why.empty()) break;
    }
    kbuffer_free(kb);
    std::stable_sort(raws.begin(), raws.end(), [](const Raw& a, const Raw& b) { return a.ts < b.ts; });
    return why;
}

// Each event through the decoder; one the parser does not know is counted
// by the line it would have had.
void decode_all(tep_handle* tep, std::vector<Raw>& raws, Trace& t, reading::Decoder& d) {
    for (Raw& raw : raws) {
        tep_record r {};
        r.ts = raw.ts;
        r.cpu = raw.cpu;
        r.size = static_cast<int>(raw.data.size());
        r.data = raw.data.data();
        tep_event* e = tep_find_event_by_record(tep, &r);
        if (e == nullptr) {
            t.unread.push_back(t.lines + 1);
            continue;
        }
        d.event(tep, e, &r);
    }
}

// The records' texts, from what the programs printed: the producer's
// "'J'ai produit TEXT'" before each send, the consumer's "Consommateur ---
// Code de retour =  N'" then "'J'ai consomme TEXT'" after each receive. A
// failed receive is told too (code -1, then whatever the buffer held): it
// took no record, and its text is no record's.
void narrated(const std::string& out, std::vector<std::string>& sent, std::vector<std::string>& received) {
    std::istringstream in(out);
    std::string line;
    bool after_receive = false;
    bool receive_failed = false;
    const std::string produced = "'J'ai produit ";
    const std::string consumed = "'J'ai consomme ";
    const std::string code = "Consommateur --- Code de retour = ";
    while (std::getline(in, line)) {
        if (line.compare(0, produced.size(), produced) == 0 && line.back() == '\'') {
            sent.push_back(line.substr(produced.size(), line.size() - produced.size() - 1));
        } else if (line.compare(0, code.size(), code) == 0) {
            after_receive = true;
            receive_failed = std::strtol(line.c_str() + code.size(), nullptr, 10) < 0;
            continue;
        } else if (after_receive && !receive_failed && line.compare(0, consumed.size(), consumed) == 0 &&
                   line.back() == '\'') {
            received.push_back(line.substr(consumed.size(), line.size() - consumed.size() - 1));
        }
        after_receive = false;
    }
}

// The texts the programs told, call by call: the producer tells each text
// before its send, so the k-th send is the k-th told, failed or not; the
// consumer tells each receive's after it returned, and a failed one apart.
// A send whose record carries no bytes takes the text told as its record's.
void tell(const std::string& narration, Trace& t) {
    std::vector<std::string> sent;
    std::vector<std::string> received;
    narrated(narration, sent, received);
    std::size_t k_send = 0;
    std::size_t k_receive = 0;
    for (Call& c : t.calls) {
        if (c.name == "mq_timedsend") {
            if (k_send < sent.size()) {
                c.has_told = true;
                c.told = sent[k_send];
                if (!c.has_record && !c.failed) {
                    c.has_record = true;
                    c.record = c.told;
                }
            }
            ++k_send;
        } else if (c.name == "mq_timedreceive" && c.finished && !c.failed) {
            if (k_receive < received.size()) {
                c.has_told = true;
                c.told = received[k_receive];
                c.has_record = true;
                c.record = c.told;
            }
            ++k_receive;
        }
    }
}

}  // namespace

std::string read(const std::string& dir, const std::string& narration, Trace& t, std::string& text) {
    t = Trace();
    t.recorder = RecordedBy::kernel;
    t.bytes_read = false;
    t.attributes_read = false;
    text.clear();
    Machine m;
    if (!machine_of(dir, m)) return dir + ": not a saved kernel record (no machine file)";
    tep_handle* tep = parser_for(m);
    if (tep == nullptr) return "cannot allocate an event parser";
    std::string why = parse_formats(tep, dir, m);
    std::vector<Raw> raws;
    if (why.empty()) {
        what_is_read(tep, dir, t);
        why = take_cpus(tep, dir, m, t, raws);
    }
    reading::Decoder d(t, text);
    if (why.empty()) decode_all(tep, raws, t, d);
    tell(narration, t);
    tep_free(tep);
    return why;
}

namespace recorded {

// Parsed as this machine writes its events, with the print event alone:
// the instance holds nothing else when the mark is read.
int writer_of(const std::string& mark, const std::string& header_page, const std::string& format,
              const std::vector<Pages>& cpus) {
    const Machine m {static_cast<int>(sizeof(long)), static_cast<int>(sysconf(_SC_PAGESIZE))};
    tep_handle* tep = parser_for(m);
    if (tep == nullptr) return -1;
    std::string header = header_page;
    kbuffer* kb = nullptr;
    if (tep_parse_header_page(tep, header.data(), header.size(), m.long_size) == 0 &&
        tep_parse_event(tep, format.data(), format.size(), "ftrace") == TEP_ERRNO__SUCCESS) {
        kb = tep_kbuffer(tep);
    }
    std::vector<Raw> raws;
    Trace unused;
    for (std::size_t cpu = 0; kb != nullptr && cpu < cpus.size(); ++cpu) {
        const auto page = static_cast<std::size_t>(std::max(cpus[cpu].page, 0));
        if (page > 0) (void)take_pages(kb, cpus[cpu].raw, page, m, static_cast<int>(cpu), unused, raws);
    }
    if (kb != nullptr) kbuffer_free(kb);
    int pid = -1;
    for (Raw& raw : raws) {
        tep_record r {};
        r.size = static_cast<int>(raw.data.size());
        r.data = raw.data.data();
        tep_event* e = tep_find_event_by_record(tep, &r);
        const tep_format_field* buf = e == nullptr ? nullptr : tep_find_field(e, "buf");
        if (buf == nullptr || buf->offset < 0 || buf->offset > r.size) continue;
        const char* from = raw.data.data() + buf->offset;
        const std::string text(from, strnlen(from, static_cast<std::size_t>(r.size - buf->offset)));
        // The kernel ends a mark with a new line where it has none.
        if (text == mark + "\n" || text == mark) pid = tep_data_pid(tep, &r);
    }
    tep_free(tep);
    return pid;
}

}  // namespace recorded

#endif

}  // namespace kernel
}  // namespace trace
