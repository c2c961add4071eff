// The helpers of programs.h over readlink, stat, access, fork, exec and a
// pipe. After fork the child only moves its output, changes directory and
// execs, or _exits.
#include "base/programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace trace {

// The pointers lead into the strings of `words` themselves, so changing or resizing `words`
// afterwards can leave them dangling. The closing null is what ends the list for exec.
std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> v;
    v.reserve(words.size() + 1);
    for (std::size_t i = 0; i < words.size(); ++i) v.push_back(words[i].data());
    v.push_back(nullptr);
    return v;
}

std::string self_path() {
    char buf[4096];
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::string pid_namespace() {
    char buf[64];
    const ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
    if (n <= 0) return "0";
    const std::string link(buf, static_cast<std::size_t>(n));  // "pid:[4026531836]"
    const std::size_t open = link.find('[');
    const std::size_t close = link.find(']');
    // For "pid:[4026531836]", `open` is 4 and `close` 15, which leaves the ten digits from index
    // 5; an empty "[]" gives "0".
    if (open == std::string::npos || close == std::string::npos || close <= open + 1) return "0";
    return link.substr(open + 1, close - open - 1);
}

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string on_path(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::istringstream dirs(env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        // An empty entry between two colons means the current directory.
        const std::string f = (d.empty() ? "." : d) + "/" + name;
        struct stat st {};
        // Directories can pass X_OK too, hence the regular file test.
        if (stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(f.c_str(), X_OK) == 0) return f;
    }
    return "";
}

int run_in(const std::string& dir, const std::vector<std::string>& command, std::string& log) {
    int p[2];
    // Close-on-exec drops both pipe ends in the program, while the dup2 copies on 1 and 2 stay
    // open.
    if (pipe2(p, O_CLOEXEC) == -1) return -1;
    std::vector<std::string> words = command;
    const std::vector<char*> argv = argv_of(words);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        if (chdir(dir.c_str()) == 0) execv(argv[0], argv.data());
        _exit(127);
    }
    // Without this the read loop would never see the end, as the parent would still hold a write
    // end.
    close(p[1]);
    char buf[512];
    ssize_t n = 0;
    while ((n = read(p[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int st = 0;
    // A failed fork must not reach waitpid, where -1 means any child.
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    // A program killed by SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string first_line_of(const std::vector<std::string>& command) {
    std::string out;
    (void)run_in(".", command, out);
    return out.substr(0, out.find('\n'));
}

std::string trimmed(const std::string& text) {
    const std::size_t from = text.find_first_not_of(" \t\n");
    if (from == std::string::npos) return "";
    // For "  a b\n", `from` is 2 and the last kept index 4, so 3 characters remain.
    return text.substr(from, text.find_last_not_of(" \t\n") + 1 - from);
}

}  // namespace trace
