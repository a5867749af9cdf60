#include "log.h"

#include "bounds.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace logs {

namespace {

// A batch this large goes to the writer at once, so that a long burst is not
// held back until its end.
constexpr std::size_t kHandOverBytes = 32 << 10;

// After each write the writer rests this long before it takes the next
// batch: waking a thread costs about as much as the write itself, and under
// load one wake-up then carries the lines of many bursts instead of one.
// Idle, the first line wakes it at once.
constexpr std::chrono::microseconds kWriterRest{2000};

std::mutex lock;
std::string pending; // lines not handed to the kernel yet
std::function<void()> scheduleFlush;
bool flushQueued = false;
std::string* captured = nullptr; // see captureInto

// The writer thread and what it waits for. No cycle of waits: the writer
// waits for the sink and, between batches, for the lock; everyone else waits
// only for the lock, which no one holds across a write or a wait for the
// sink. A thread writing a line never waits for the writer: past the bound
// its line is dropped instead.
std::thread writer;
std::condition_variable wake;
bool writerRunning = false;
bool due = false; // pending is the writer's to take
bool stopping = false;
// Lines are being dropped: from the first line over the bound until the
// writer takes the batch, so that the batch ends where the gap begins.
bool dropping = false;
std::uint64_t dropped = 0;
std::uint64_t droppedTotal = 0; // since start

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

// The line that stands for the lines dropped, where they would have been.
void appendDropped(std::string& text, std::uint64_t count) {
    const char* const what = " log lines dropped: standard error did not keep up\n";
    const std::size_t start = text.size();
    text.resize(start + kTimestampWidth + 20 + std::strlen(what));
    char* end = text.data() + start;
    if (timestamps) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        end = putTimestamp(end, now);
    }
    end = put(end, count);
    std::memcpy(end, what, std::strlen(what));
    end += std::strlen(what);
    text.resize(static_cast<std::size_t>(end - text.data()));
}

void handOver() {
    if (!due) {
        due = true;
        wake.notify_one();
    }
}

// Takes every batch handed over and writes it, the count of lines dropped
// behind it, if any, at its end. Blocks in write(2) as long as the sink does.
void run() {
    std::string batch;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [] { return due || stopping; });
        due = false;
        batch.swap(pending);
        if (dropping) {
            appendDropped(batch, dropped);
            dropping = false;
            dropped = 0;
        }
        const bool last = stopping;
        guard.unlock();
        writeOut(batch);
        batch.clear();
        if (last)
            return;
        std::this_thread::sleep_for(kWriterRest);
        guard.lock();
    }
}

} // namespace

Line::Line()
    : text((lock.lock(), captured ? *captured : pending)), start(text.size()),
      exceptions(std::uncaught_exceptions()) {}

Line::~Line() {
    if (std::uncaught_exceptions() > exceptions) {
        // A line cut short by an exception (no memory) is taken back whole.
        text.resize(start);
    } else if (captured) {
        // Kept where it was written.
    } else if (!writerRunning) {
        writeOut(pending);
        pending.clear();
    } else if (dropping || pending.size() > bounds::kLogBufferBytes) {
        pending.resize(start);
        dropping = true;
        ++dropped;
        ++droppedTotal;
    } else if (stopping) {
        // stopWriter() writes it: the strand may be gone.
    } else if (pending.size() >= kHandOverBytes) {
        handOver();
    } else if (!flushQueued) {
        flushQueued = true;
        scheduleFlush();
    }
    lock.unlock();
}

void startWriter(std::function<void()> schedule) {
    std::lock_guard<std::mutex> guard(lock);
    if (writerRunning)
        return;
    scheduleFlush = std::move(schedule);
    stopping = false;
    due = false;
    writerRunning = true;
    // The writer takes no signal: a stop signal goes to a thread that runs
    // the event loop, whose handler (or a sanitizer's deferred delivery)
    // then runs at once rather than when the writer next wakes.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    writer = std::thread(run);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void captureInto(std::string* capture) {
    std::lock_guard<std::mutex> guard(lock);
    captured = capture;
}

std::uint64_t droppedLines() {
    std::lock_guard<std::mutex> guard(lock);
    return droppedTotal;
}

void flush() {
    std::lock_guard<std::mutex> guard(lock);
    flushQueued = false;
    if (writerRunning && !pending.empty())
        handOver();
}

void stopWriter() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!writerRunning)
            return;
        stopping = true;
        scheduleFlush = nullptr;
        wake.notify_one();
    }
    writer.join();
    std::lock_guard<std::mutex> guard(lock);
    writerRunning = false;
    stopping = false;
    flushQueued = false;
    writeOut(pending);
    pending.clear();
}

} // namespace logs
