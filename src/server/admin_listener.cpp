/*
 * Opens the admin port and keeps at most one accept outstanding while places are free. listen()
 * must succeed before accept() is first called; from then on onAccept() starts each next accept,
 * until the limit is reached or an accept fails. After that the chain is picked up by
 * onConnectionEnd() or by the retry timer, and the accepting and retrying flags keep the two from
 * starting an accept twice. Handlers hold a plain this, so the listener must outlive them.
 */
#include "admin_listener.h"

#include "admin_connection.h"
#include "bounds.h"
#include "handler.h"
#include "log.h"

#include <memory>

AdminListener::AdminListener(boost::asio::io_context& ioContext,
                             boost::asio::io_context::strand& strand, AdminPages pages)
    : ioContext(ioContext), strand(strand), acceptor(ioContext), retryTimer(ioContext),
      answers(std::move(pages)) {}

std::string AdminListener::listen(const boost::asio::ip::tcp::endpoint& address) {
    boost::system::error_code error;
    acceptor.open(address.protocol(), error);
    // From here on each step runs only if those before it succeeded, so error keeps the first
    // failure for the message. The options come before bind() because bind() is what they affect.
    if (!error)
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    // The process a handover starts binds the address while this one still
    // holds it; both must say so. A socket of another program without it
    // still makes the address taken.
    if (!error)
        acceptor.set_option(
            boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), error);
    if (!error)
        acceptor.bind(address, error);
    if (!error)
        acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (!error)
        return std::string();
    return "Cannot listen on BRAID_ADMIN_ADDRESS " + address.address().to_string() + ":" +
           std::to_string(address.port()) + ": " + error.message();
}

void AdminListener::accept() {
    accepting = true;
    acceptor.async_accept(ioContext,
                          viaStrand(strand, [this](const boost::system::error_code& error,
                                                   boost::asio::ip::tcp::socket socket) {
                              onAccept(error, std::move(socket));
                          }));
}

void AdminListener::onAccept(const boost::system::error_code& error,
                             boost::asio::ip::tcp::socket socket) {
    accepting = false;
    if (error) {
        errorLine("[Admin] accept error: ", error.message());
        // While this is set, a connection that ends does not start an accept, so the pause holds
        // even when places come free.
        retrying = true;
        retryTimer.expires_after(std::chrono::seconds(1));
        retryTimer.async_wait(viaStrand(strand, [this](const boost::system::error_code&) {
            retrying = false;
            if (!accepting && open < bounds::kAdminConnections)
                accept();
        }));
        return;
    }
    // Counted before the limit is tested: with a limit of 4, the fourth connection makes open 4
    // and no further accept starts until one ends.
    ++open;
    std::make_shared<AdminConnection>(std::move(socket), strand, *this)->start();
    if (open < bounds::kAdminConnections)
        accept();
}

void AdminListener::onConnectionEnd() {
    --open;
    // With an accept outstanding there is nothing to restart; otherwise the listener had stopped
    // at its limit, and the place just freed allows one more.
    if (!accepting && !retrying)
        accept();
}
