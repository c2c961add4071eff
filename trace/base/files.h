// The tool's file operations, one helper for each: reading a whole file,
// writing a new one, appending to one that exists, listing a directory and
// removing a directory the tool made. Every stage reads and writes files
// through these, and they use nothing but the C library.
#ifndef TRACE_BASE_FILES_H
#define TRACE_BASE_FILES_H

#include <string>
#include <vector>

namespace trace {
namespace files {

// The whole of the file at `path` into `text`; false, with errno set, when it
// cannot be opened or read (then `text` holds what was read).
bool read(const std::string& path, std::string& text);

// The whole of the file at `path`, or "" when it cannot be read.
std::string read(const std::string& path);

// Makes the file `path`, which must not exist (mode 0666 less the umask), and
// writes all of `text` into it; false, with errno set, when refused.
bool write_new(const std::string& path, const std::string& text);

// Appends all of `text` to the existing file `path` in one write, never
// making or truncating it; false, with errno set, when refused.
bool append(const std::string& path, const std::string& text);

// The names in directory `dir` but "." and "..", in the directory's order;
// false, with errno set, when it cannot be opened.
bool names(const std::string& dir, std::vector<std::string>& out);

// Removes directory `dir` with what it holds: files, and directories of
// files. Nothing when `dir` is "".
void remove_tree(const std::string& dir);

}  // namespace files
}  // namespace trace

#endif
