// The reading's decoder, for kernel_reader.cpp: takes a saved record's
// events one by one, in time order, as libtraceevent parses them, writes
// each as a line of run.events and adds what it tells to the event list:
// the calls begun and returned, forks and execs, ends, wake-ups and
// switches. Implemented in kernel_decoder.cpp (its printing in
// kernel_printed.cpp) over libtraceevent and the event list.
#ifndef TRACE_RECORD_KERNEL_DECODER_H
#define TRACE_RECORD_KERNEL_DECODER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "model/events.h"

struct tep_handle;
struct tep_event;
struct tep_record;

namespace trace {
namespace kernel {
namespace reading {

class Decoder {
public:
    // Fills `t` and appends to `text`, which it holds while it decodes.
    Decoder(Trace& t, std::string& text) : t_(t), text_(text) {}

    // One event of the record, parsed with the parser `tep`.
    void event(tep_handle* tep, tep_event* e, tep_record* r);

private:
    // The steps of event(): the programs its fields name, its text as its
    // format prints it, and what it tells.
    void learn_names(tep_event* e, tep_record* r, int pid, const std::string& name);
    void print(tep_handle* tep, tep_event* e, tep_record* r);
    void decode(tep_event* e, tep_record* r, int pid, std::int64_t at, const std::string& name);

    // What each kind of event tells, one a function: a queue call or a
    // wait begins; the attributes' probe of an open; a call returns; a
    // process asks to exit, is sent a signal, forks, starts a program,
    // ends; the scheduler wakes one or switches a CPU.
    void call_begins(tep_event* e, tep_record* r, int pid, std::int64_t at, const std::string& name);
    void open_begins(tep_event* e, tep_record* r, int pid, Call& c);
    void attributes_asked(tep_event* e, tep_record* r, int pid);
    void call_returns(tep_event* e, tep_record* r, int pid, std::int64_t at);
    void exit_asked(tep_event* e, tep_record* r, int pid);
    void signal_sent(tep_event* e, tep_record* r);
    void forked(tep_event* e, tep_record* r, std::int64_t at);
    void executed(const tep_record* r, int pid, std::int64_t at);
    void ended(tep_event* e, tep_record* r, std::int64_t at);
    void woken(tep_event* e, tep_record* r, int pid, std::int64_t at);
    void switched(tep_event* e, tep_record* r, std::int64_t at);

    void know(int pid, const std::string& comm);

    // A call's end with the value it returned (an error where negative);
    // and after a call a signal interrupted, whether the next entry goes
    // on with it (call_returns says how that is told).
    void returned(Call& c, std::int64_t at, long ret);
    bool goes_on(int pid, const std::string& call, std::int64_t at_entry);

    Trace& t_;
    std::string& text_;
    std::string printed_;                // the event being decoded, as its format prints it
    std::map<int, std::string> names_;   // pid: the program it runs, as last seen
    std::map<int, std::size_t> open_;    // pid: its queue call under way
    std::map<int, int> codes_;           // pid: the status it asked to exit with
    std::map<int, int> signals_;         // pid: the last signal sent to it
    std::map<int, std::pair<long, long>> asked_;  // pid: the capacity and size its next open asks
    // pid: its call a signal interrupted, and when.
    std::map<int, std::pair<std::size_t, std::int64_t>> interrupted_;
};

}  // namespace reading
}  // namespace kernel
}  // namespace trace

#endif
