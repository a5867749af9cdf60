// braid-connect's listener: every accepted connection becomes a
// ClientSession under a random session id. At maxSessions it stops accepting
// (new clients wait in the backlog) until a session ends.
#pragma once

#include "client_session.h"
#include "connect_options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <memory>

namespace tools {

class ConnectListener {
  public:
    using tcp = boost::asio::ip::tcp;

    // Throws boost::system::system_error when the address cannot be bound.
    ConnectListener(boost::asio::io_context& io, const ConnectOptions& options);

    tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
    // Stops accepting; every session tells braid-forward to reset its
    // backend connection and leaves.
    void stop();

  private:
    void accept();
    void onAccept(const boost::system::error_code& error, tcp::socket socket);
    std::uint32_t newSessionId();

    boost::asio::io_context& io;
    const ConnectOptions& options;
    tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
    std::map<std::uint32_t, std::shared_ptr<ClientSession>> sessions;
    bool accepting = false;
    bool stopped = false;
};

} // namespace tools
