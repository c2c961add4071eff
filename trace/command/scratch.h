// The scratch directory of a run: the tool's own files, removed unless
// kept. A single run's outputs are written there and it takes the output's
// name only once they are whole; each of the traced runs of --runs is
// recorded into one. Uses the kernel recorder's way of telling a process's
// start, and the base's file operations.
#ifndef TRACE_COMMAND_SCRATCH_H
#define TRACE_COMMAND_SCRATCH_H

#include <string>

namespace trace {
namespace tool {

// It is named ".STEM-NS-PID-START.XXXXXX" after this process, its PID
// namespace (the inode of /proc/self/ns/pid) and when it started, as the
// tracing instances are: one that a killed tool left is known as such, and
// removed by the next tool of the same PID namespace that makes one there
// (a pid means nothing in another: tools in namespaces of their own share
// a /tmp).
class Scratch {
public:
    // Makes the directory in `near`; false, with errno set, when refused.
    bool make(const std::string& near, const std::string& stem);
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void keep() { path_.clear(); }
    ~Scratch();
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // The scratch directories in `near` of tools of PID namespace `ns` that
    // no longer run (or are zombies); those of running tools stay.
    static void remove_stale(const std::string& near, const std::string& stem, const std::string& ns);

private:
    std::string path_;
};

}  // namespace tool
}  // namespace trace

#endif
