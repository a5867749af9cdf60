#include "connect_listener.h"

#include "accept_retry.h"
#include "log.h"
#include "system_random.h"

#include <boost/asio/post.hpp>

namespace asio = boost::asio;

namespace tools {

ConnectListener::ConnectListener(asio::io_context& io, const ConnectOptions& options)
    : io(io), options(options), acceptor(io), retryTimer(io) {
    tcp::resolver resolver(io);
    const tcp::endpoint local =
        *resolver.resolve(options.listen.host, options.listen.port, tcp::resolver::passive).begin();
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    accept();
}

void ConnectListener::stop() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    auto all = std::move(sessions);
    sessions.clear();
    for (auto& [id, session] : all)
        session->stop();
}

void ConnectListener::accept() {
    if (accepting || stopped || sessions.size() >= options.maxSessions)
        return;
    accepting = true;
    acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        accepting = false;
        onAccept(error, std::move(socket));
    });
}

// From the system's random source: an id is all it takes to join a session,
// and clients sharing one braid (or one client restarted) must not meet in
// each other's sessions.
std::uint32_t ConnectListener::newSessionId() {
    std::uint32_t id;
    do
        id = SystemRandom::nonZero32();
    while (sessions.count(id));
    return id;
}

void ConnectListener::onAccept(const boost::system::error_code& error, tcp::socket socket) {
    if (stopped || error == asio::error::operation_aborted)
        return;
    if (error) {
        retryAccept(retryTimer, "braid-connect", error, [this] { accept(); });
        return;
    }
    const std::uint32_t id = newSessionId();
    auto session = std::make_shared<ClientSession>(io, std::move(socket), options, id, [this, id] {
        // Posted: the session may be deep in its own handler.
        asio::post(io, [this, id] {
            sessions.erase(id);
            accept();
        });
    });
    sessions.emplace(id, session);
    session->start();
    accept();
}

} // namespace tools
