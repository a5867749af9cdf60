#include "connect_listener.h"

#include "log.h"
#include "system_random.h"

#include <boost/asio/post.hpp>

namespace asio = boost::asio;

namespace tools {

ConnectListener::ConnectListener(asio::io_context& io, ConnectContext& context)
    : io(io), context(context),
      acceptLoop(
          io, nullptr, [this](tcp::socket socket) { onAccept(std::move(socket)); },
          [](const boost::system::error_code& error) {
              logLine("braid-connect: accept failed: ", error.message(), "; retrying in 1 s");
          },
          [this] { return sessions.size() < this->context.options.maxSessions; }) {
    tcp::resolver resolver(io);
    const HostPort& listen = context.options.listen;
    const tcp::endpoint local =
        *resolver.resolve(listen.host, listen.port, tcp::resolver::passive).begin();
    tcp::acceptor& acceptor = acceptLoop.acceptor();
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    acceptLoop.resume();
}

void ConnectListener::stop() {
    acceptLoop.stop();
    auto all = std::move(sessions);
    sessions.clear();
    for (auto& [id, session] : all)
        session->stop();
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

void ConnectListener::onAccept(tcp::socket socket) {
    const std::uint32_t id = newSessionId();
    auto session = std::make_shared<ClientSession>(io, std::move(socket), context, id, [this, id] {
        // Posted: the session may be deep in its own handler.
        asio::post(io, [this, id] {
            sessions.erase(id);
            acceptLoop.resume();
        });
    });
    sessions.emplace(id, session);
    session->start();
}

} // namespace tools
