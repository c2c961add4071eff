// The refusals and statuses of tool.h, printed on standard error; uses the
// namespaces' own words from isolation.h.
#include "command/tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "isolation.h"

namespace trace {
namespace tool {

int refused(const std::string& why) {
    (void)std::fprintf(stderr, "serveur-trace: %s\n", why.c_str());
    return kRefused;
}

int stopped_by_signal() {
    (void)std::fprintf(stderr, "serveur-trace: interrupted: nothing written\n");
    return kInterrupted;
}

int flushed(int status) {
    // Both checks are needed: fflush reports what fails now, ferror remembers an earlier write
    // that failed when the buffer filled.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
    // Saved first, because fprintf may change errno before strerror reads it.
    const int e = errno;
    (void)std::fprintf(stderr, "serveur-trace: cannot write on standard output: %s\n", std::strerror(e));
    // An interruption keeps its own status even when the output also failed.
    return status == kInterrupted ? status : kRefused;
}

std::string no_namespaces(const std::string& why) {
    std::string s = isolation::refusal(why);
    // The comparison is on the whole text, so the advice appears only while the wording of `why`
    // stays exactly this; other reasons get just the general refusal.
    if (why == std::string("unshare with a user namespace: ") + std::strerror(ENOSPC)) {
        s += "\nserveur-trace: this user may create no user namespace: user.max_user_namespaces is 0 "
             "(or its limit is used up); run as root, or raise it: sysctl -w user.max_user_namespaces=10000";
    }
    return s;
}

}  // namespace tool
}  // namespace trace
