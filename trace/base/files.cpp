// The file operations of files.h over open, read, write and the directory
// calls, retried where a signal interrupts them.
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trace {
namespace files {

namespace {

// Closes fd, keeping the errno of an earlier failure.
void close_keeping_errno(int fd) {
    const int saved = errno;
    (void)::close(fd);
    errno = saved;
}

// A single write may take only part of the text, so this loops from the first byte not yet
// written; empty text succeeds without a write.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Tested before the general failure below, so an interrupted write resumes at the same
        // offset.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// On a failed read, text keeps the chunks that arrived before the error; on a failed open it is
// empty.
bool read(const std::string& path, std::string& text) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close_keeping_errno(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    (void)::close(fd);
    return true;
}

std::string read(const std::string& path) {
    std::string text;
    (void)read(path, text);
    return text;
}

// O_EXCL makes the open fail when path already exists, so existing content is never overwritten.
bool write_new(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd == -1) return false;
    if (!write_all(fd, text)) {
        close_keeping_errno(fd);
        return false;
    }
    // Close can report a delayed write error, so its result counts too.
    return ::close(fd) == 0;
}

bool append(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd == -1) return false;
    // One write: a tracing file takes each write as one command.
    const ssize_t n = ::write(fd, text.data(), text.size());
    const bool whole = n == static_cast<ssize_t>(text.size());
    // A short write, say 3 of 5 bytes, sets no errno itself, so callers get EIO.
    if (n >= 0 && !whole) errno = EIO;
    close_keeping_errno(fd);
    return whole;
}

bool names(const std::string& dir, std::vector<std::string>& out) {
    out.clear();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // remove_tree recurses on these names, and "." or ".." would lead it back into dir or up
        // to its parent.
        if (name != "." && name != "..") out.push_back(name);
    }
    (void)::closedir(d);
    return true;
}

void remove_tree(const std::string& dir) {
    if (dir.empty()) return;
    // The listing is complete and closed before anything is deleted, so recursion holds no
    // directory open.
    std::vector<std::string> entries;
    (void)names(dir, entries);
    for (const std::string& name : entries) {
        std::string entry = dir;
        entry.append("/").append(name);
        // Linux unlink refuses a directory with EISDIR, which selects the recursion; a symbolic
        // link is itself removed, not followed.
        if (::unlink(entry.c_str()) == -1 && errno == EISDIR) remove_tree(entry);
    }
    (void)::rmdir(dir.c_str());
}

}  // namespace files
}  // namespace trace
