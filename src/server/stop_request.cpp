#include "stop_request.h"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// Process-wide by nature: a signal handler reaches no object, only these.
std::atomic<bool> g_stopArrived{false};
std::atomic<pid_t> g_heir{-1};
struct sigaction g_previousTerm {};
struct sigaction g_previousInt {};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "read and written in a signal handler");

// Only async-signal-safe calls: kill, and the handler chained.
void onStopSignal(int number, siginfo_t* info, void* context) {
    const int saved = errno;
    g_stopArrived = true;
    if (const pid_t heir = g_heir.load(); heir > 0)
        ::kill(heir, number);
    const struct sigaction& previous = number == SIGTERM ? g_previousTerm : g_previousInt;
    if (previous.sa_flags & SA_SIGINFO)
        previous.sa_sigaction(number, info, context);
    else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
        previous.sa_handler(number);
    errno = saved;
}

// Once per signal set: a second call finds its own handler in place.
void chain(int number, struct sigaction& previous) {
    struct sigaction current {};
    ::sigaction(number, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == onStopSignal)
        return;
    struct sigaction action {};
    action.sa_sigaction = onStopSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    ::sigaction(number, &action, &previous);
}

} // namespace

namespace stopRequest {

void watch() {
    chain(SIGTERM, g_previousTerm);
    chain(SIGINT, g_previousInt);
}

bool pending() {
    return g_stopArrived.load();
}

void passTo(pid_t heir) {
    g_heir = heir;
}

} // namespace stopRequest
