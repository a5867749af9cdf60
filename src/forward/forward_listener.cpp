/*
 * Accepts loopback connections one at a time and starts a session for each. Each accept arms the
 * next, directly or through the retry timer, until stop() closes the acceptor. Sessions live
 * through their own pending handlers; the list here only observes them.
 */
#include "forward_listener.h"

#include "accept_retry.h"

#include <algorithm>

namespace asio = boost::asio;

namespace tools {

ForwardListener::ForwardListener(asio::io_context& io, std::uint16_t port, ForwardOptions options)
    : io(io), acceptor(io), retryTimer(io), options(std::move(options)) {
    const tcp::endpoint local(asio::ip::address_v4::loopback(), port);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    accept();
}

void ForwardListener::stop() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    for (auto& entry : live)
        if (auto session = entry.lock())
            session->stop();
    live.clear();
}

void ForwardListener::accept() {
    acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        onAccept(error, std::move(socket));
    });
}

void ForwardListener::onAccept(const boost::system::error_code& error, tcp::socket socket) {
    // An accept that succeeded just before stop() can still arrive here; its socket is dropped.
    if (error == asio::error::operation_aborted || !acceptor.is_open())
        return;
    if (error) {
        retryAccept(retryTimer, "braid-forward", error, [this] { accept(); });
        return;
    }
    // Swept before each new session, so ended ones do not pile up in the list.
    live.erase(std::remove_if(live.begin(), live.end(),
                              [](const std::weak_ptr<ForwardSession>& s) { return s.expired(); }),
               live.end());
    auto session =
        std::make_shared<ForwardSession>(io, std::move(socket), options, nonces, ++sessions);
    live.push_back(session);
    // The read started here holds the session once the local pointer goes.
    session->start();
    accept();
}

} // namespace tools
