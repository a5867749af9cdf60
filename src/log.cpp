#include "log.h"

#include <cerrno>
#include <exception>
#include <mutex>
#include <unistd.h>

namespace logs {

namespace {

// A buffer this full leaves at once, so that a long burst is not held back.
constexpr std::size_t kFlushBytes = 32 << 10;

std::mutex lock;
std::string pending;
std::function<void()> scheduleFlush;
bool flushQueued = false;

// One write per call; a short write (a full pipe) carries on where it
// stopped. A reader that went away (EPIPE, with SIGPIPE ignored) or any
// other failure drops the lines: logging never stops the server.
void writeOut(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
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

} // namespace

Line::Line()
    : text((lock.lock(), pending)), start(pending.size()), exceptions(std::uncaught_exceptions()) {}

Line::~Line() {
    // A line cut short by an exception (no memory) is taken back whole.
    if (std::uncaught_exceptions() > exceptions)
        pending.resize(start);
    if (!scheduleFlush || pending.size() >= kFlushBytes) {
        writeOut(pending);
        pending.clear();
    } else if (!flushQueued) {
        flushQueued = true;
        scheduleFlush();
    }
    lock.unlock();
}

void deferTo(std::function<void()> schedule) {
    std::lock_guard<std::mutex> guard(lock);
    scheduleFlush = std::move(schedule);
}

void flush() {
    std::lock_guard<std::mutex> guard(lock);
    flushQueued = false;
    writeOut(pending);
    pending.clear();
}

} // namespace logs
