#include "log.h"

#include <cerrno>
#include <unistd.h>

namespace logs {

void writeLine(std::string& line) {
    // One write per line; a short write (a full pipe) carries on where it
    // stopped. A reader that went away (EPIPE, with SIGPIPE ignored) or any
    // other failure drops the line: logging never stops the server.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace logs
