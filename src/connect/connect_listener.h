// braid-connect's listener: every accepted connection becomes a
// ClientSession under a random session id. At maxSessions it stops accepting
// (new clients wait in the backlog) until a session ends.
#pragma once

#include "accept_loop.h"
#include "client_session.h"
#include "connect_context.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>

namespace tools {

class ConnectListener {
  public:
    using tcp = boost::asio::ip::tcp;

    // Throws boost::system::system_error when the address cannot be bound.
    ConnectListener(boost::asio::io_context& io, ConnectContext& context);

    tcp::endpoint endpoint() const { return acceptLoop.acceptor().local_endpoint(); }
    // Stops accepting; every session tells braid-forward to reset its
    // backend connection and leaves.
    void stop();

  private:
    void onAccept(tcp::socket socket);
    std::uint32_t newSessionId();

    boost::asio::io_context& io;
    ConnectContext& context;
    std::map<std::uint32_t, std::shared_ptr<ClientSession>> sessions;
    // Accepts while fewer than maxSessions are open.
    AcceptLoop acceptLoop;
};

} // namespace tools
