#include "server.h"
#include "admin_pages.h"
#include "bounds.h"
#include "budget.h"
#include "handler.h"
#include "http_listener.h"
#include "linkless_index.h"
#include "log.h"
#include "settings.h"
#include "stop_request.h"
#include "systemd_notify.h"
#include "tcp_state.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <thread>

#include <unistd.h>

// The I/O context is told that one thread at a time does its work: every
// handler runs on the one strand anyway, and with the hint the scheduler
// stops waking another worker to take over the event loop on every socket
// event (a wake-up costs about as much as handling the event). The eight
// workers stay, and so do the context's locks.
Server::Server(Context& context, std::uint16_t port, const char* version)
    : context(context), port(port), version(version), ioContext(1), strand(ioContext),
      listener(
          ioContext, &strand, [this](tcp::socket socket) { onAccept(std::move(socket)); },
          [this](const ErrorCode& error) { onAcceptFailed(error); }),
      acceptor(listener.acceptor()), signals(ioContext, SIGTERM, SIGINT, SIGHUP),
      handover(context, ioContext, strand, listener), retryTimer(ioContext), trimTimer(ioContext),
      sweepTimer(ioContext), stopTimer(ioContext) {
    signals.add(SIGUSR2);
    stopRequest::watch();
    context.budget.attach(&strand);
    // The lines of a handler go to the writer as it ends (see runAfterHandler).
    logs::startWriter([this] { runAfterHandler(strand, [] { logs::flush(); }); });
}

// The threads have stopped: holders destroyed with the I/O context give
// their charges back at once.
Server::~Server() {
    context.budget.attach(nullptr);
    logs::stopWriter();
}

std::string Server::listenAdmin() {
    const int handed = handover.takeAdminListener();
    if (!context.settings.adminAddressSet)
        return std::string();
    admin = std::make_unique<HttpListener>(
        adminContext, strand, "[Admin]",
        [pages = AdminPages(context, version)](const HttpRequest& request,
                                               std::size_t connections) {
            return pages.answer(request, connections);
        },
        [&context = context](const HttpRequest& request) {
            return AdminPages::immediate(context, request);
        });
    const auto& address = context.settings.adminAddress;
    ErrorCode error;
    if (handed >= 0 && (error = admin->adopt(handed)))
        ::close(handed);
    if (handed < 0 || error)
        error = admin->listen(address);
    // A process that handed over without passing its admin listener (an
    // older braid) still holds the address while it exits.
    const auto deadline = std::chrono::steady_clock::now() + bounds::kReleaseWait;
    while (adopted && handed < 0 && error == boost::asio::error::address_in_use &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        error = admin->listen(address);
    }
    handover.passAlso(error ? -1 : admin->nativeHandle());
    if (error)
        return "Cannot listen on BRAID_ADMIN_ADDRESS " + address.address().to_string() + ":" +
               std::to_string(address.port()) + ": " + error.message();
    return std::string();
}

bool Server::takeOver(int descriptor) {
    adopted = handover.receive(descriptor);
    return adopted;
}

void Server::run(std::uint64_t threadCount) {
    if (adopted && acceptor.is_open() && tcpState::listening(acceptor.native_handle()))
        listener.resume();
    else
        open();
    trim(ErrorCode());
    sweep(ErrorCode());
    awaitSignal();
    if (threadCount == 0)
        return;
    // The admin thread starts before the workers and stops after they have
    // returned (a stop), so that every page the strand builds is handed to
    // a running thread; the listener goes after both, with the server.
    if (admin) {
        admin->start();
        adminThread = std::thread([this] {
            const auto work = boost::asio::make_work_guard(adminContext);
            adminContext.run();
        });
    }
    std::vector<std::thread> threads;
    threads.reserve(threadCount);
    for (std::uint64_t i = 0; i < threadCount; ++i)
        threads.emplace_back([this] { ioContext.run(); });
    for (auto& thread : threads)
        thread.join();
    if (adminThread.joinable()) {
        adminContext.stop();
        adminThread.join();
    }
}

void Server::open() {
    // At every level, as are the listener's failures.
    logs::line("[Server] open : ", port);

    ErrorCode ignored;
    if (acceptor.is_open())
        acceptor.close(ignored);

    // The four steps share one status: the first failure skips the rest.
    ErrorCode error;
    const tcp::endpoint listening(context.settings.listenAddress, port);
    acceptor.open(listening.protocol(), error);
    // "::" takes IPv4 clients too, whatever the host's default.
    if (!error && listening.address().is_v6())
        acceptor.set_option(boost::asio::ip::v6_only(!listening.address().is_unspecified()), error);
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(listening, error);
    if (!error)
        acceptor.listen(INT_MAX, error);
    if (error) {
        // Closed, so that it says it does not listen (no handover).
        acceptor.close(ignored);
        errorLine("Server can't bind port ", port, ", error: ", error.message());
        errorLine("Retry in 1 second");
        retry();
        return;
    }

    acceptor.set_option(tcp::no_delay(true)); // throws: a failure here ends the process
    if (port == 0) {
        const tcp::endpoint chosen = acceptor.local_endpoint(ignored);
        logs::line("[Server] listening on port ", chosen.port(),
                   ", which the system chose for port 0");
    }
    systemdNotify::send("READY=1");
    listener.resume();
}

// The listener stays open: connections that arrive meanwhile wait in its
// backlog (the usual failure, the descriptor limit, passes as links close).
void Server::onAcceptFailed(const ErrorCode& error) {
    errorLine("Server::accept error: ", error.message());
    ++context.metrics.acceptErrors;
    errorLine("Did you set system connection limit correctly?");
    errorLine("Usually it is 1023, you can change it by using ulimit -n");
}

void Server::onAccept(tcp::socket socket) {

    // A link costs memory before it has read a byte: at the budget it is
    // closed at once, and the links and sessions already open keep theirs.
    if (!context.budget.admitsLinks()) {
        logLine("[Server] memory budget reached, refusing link");
        ++context.metrics.linksRefused;
        ErrorCode ignored;
        socket.close(ignored);
        return;
    }
    logLine("[Server] new connection");
    ++context.metrics.linksAccepted;
    ErrorCode sendError, receiveError;
    socket.set_option(boost::asio::socket_base::send_buffer_size(65536), sendError);
    socket.set_option(boost::asio::socket_base::receive_buffer_size(65536), receiveError);
    if (sendError || receiveError)
        errorLine("[Server] sock error ", (receiveError ? receiveError : sendError).message());

    auto link = std::make_shared<Proxy>(context, std::move(socket), ioContext, strand);
    links.push_back(link);
    link->start();
}

// Cancelled by a stop, which closed the listener for good.
void Server::retry() {
    retryTimer.expires_after(std::chrono::seconds(1));
    retryTimer.async_wait(viaStrand(strand, [this](const ErrorCode& error) {
        if (!error)
            open();
    }));
}

// Freed packet buffers go back to the allocator, which keeps them for reuse.
// Once the load has dropped (less in use than a second ago by a good margin,
// or more lying free than since the last look) and as much lies free as is in
// use, they go back to the system, so that resident memory follows the load.
void Server::trim(const ErrorCode& error) {
    if (error)
        return;
    const struct mallinfo2 heap = mallinfo2();
    peakInUse = std::max(peakInUse, heap.uordblks);
    leastFree = std::min(leastFree, heap.fordblks);
    const bool dropped = peakInUse - heap.uordblks >= bounds::kTrimBytes ||
                         heap.fordblks - leastFree >= bounds::kTrimBytes;
    links.erase(std::remove_if(links.begin(), links.end(),
                               [](const std::weak_ptr<Proxy>& link) { return link.expired(); }),
                links.end());
    if (dropped && heap.fordblks >= heap.uordblks) {
        malloc_trim(0);
        const struct mallinfo2 trimmed = mallinfo2();
        peakInUse = trimmed.uordblks;
        leastFree = trimmed.fordblks;
    }
    trimTimer.expires_after(std::chrono::seconds(1));
    trimTimer.async_wait(viaStrand(strand, [this](const ErrorCode& error) { trim(error); }));
}

// Sessions leave the index as links attach, so its front is the one that has
// been without a link the longest: the sweep stops at the first that has not
// timed out. With no timeout set, sessions wait for their client for ever.
void Server::sweep(const ErrorCode& error) {
    if (error || context.settings.linklessTimeout.count() == 0)
        return;
    const auto deadline = context.now() - context.settings.linklessTimeout;
    LinklessIndex::Clock::time_point since;
    while (auto session = context.linkless.takeOldestBefore(deadline, since)) {
        session->abandon(SessionEnd::LinklessTimeout, "", since);
    }
    sweepTimer.expires_after(std::chrono::seconds(1));
    sweepTimer.async_wait(viaStrand(strand, [this](const ErrorCode& error) { sweep(error); }));
}

// --- signals and the graceful stop ---------------------------------------------

void Server::awaitSignal() {
    signals.async_wait(
        viaStrand(strand, [this](const ErrorCode& error, int number) { onSignal(error, number); }));
}

void Server::onSignal(const ErrorCode& error, int number) {
    if (error)
        return;
    if (number == SIGTERM || number == SIGINT)
        stop(number == SIGTERM ? "SIGTERM" : "SIGINT");
    else
        handover.start(number == SIGHUP ? "SIGHUP" : "SIGUSR2");
    awaitSignal();
}

// Sessions end as they would for their clients' own reasons: each link gets
// the frames it has not sent yet, then the session end, and the local
// connections close. Each link then sends the end of its stream once it has
// written everything, and braid exits once the clients have closed every
// link (braid-connect closes a session's links on its end), or at the stop
// limit. Closing a link whose client still sends would reset it, and a reset
// can overtake the session end in the kernel's queues.
void Server::stop(const char* signal) {
    if (context.stopping.exchange(true)) {
        logs::line("[Server] ", signal, " while stopping: ignored");
        return;
    }
    const std::vector<std::shared_ptr<Session>> live = context.sessions.live();
    std::size_t open = 0;
    for (const auto& entry : links)
        if (const auto link = entry.lock(); link && link->isOpen())
            ++open;
    logs::line("[Server] stopping on ", signal, ": ", live.size(), " sessions, ", open, " links");
    systemdNotify::send("STOPPING=1");
    handover.abandon();
    listener.stop();
    retryTimer.cancel();
    for (const auto& session : live)
        session->terminate(wire::EndReason::Stopping);
    stopDeadline = std::chrono::steady_clock::now() + context.limits.stopLimit;
    onStopTick(ErrorCode());
}

void Server::onStopTick(const ErrorCode& error) {
    if (error)
        return;
    std::size_t open = 0;
    for (const auto& entry : links) {
        const auto link = entry.lock();
        if (!link || !link->isOpen())
            continue;
        if (link->idle())
            link->shutDownSending();
        ++open;
    }
    if (open == 0) {
        logs::line("[Server] stopped: every link closed");
        finishStop();
        return;
    }
    if (std::chrono::steady_clock::now() >= stopDeadline) {
        logs::line("[Server] stop limit reached, ", open, " links still open");
        finishStop();
        return;
    }
    stopTimer.expires_after(std::chrono::milliseconds(20));
    stopTimer.async_wait(viaStrand(strand, [this](const ErrorCode& error) { onStopTick(error); }));
}

// The workers return from run(); main's return closes what is left.
void Server::finishStop() {
    logs::flush();
    ioContext.stop();
}
