// braid-forward's listener: braid connects to 127.0.0.1 at the port its
// clients name, and every connection becomes a ForwardSession.
#pragma once

#include "accept_loop.h"
#include "forward_session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace tools {

class ForwardListener {
  public:
    using tcp = boost::asio::ip::tcp;

    // Throws boost::system::system_error when the port cannot be bound.
    ForwardListener(boost::asio::io_context& io, std::uint16_t port, ForwardOptions options);

    std::uint16_t port() const { return acceptLoop.acceptor().local_endpoint().port(); }
    // Stops accepting and ends every session.
    void stop();

  private:
    void onAccept(tcp::socket socket);

    boost::asio::io_context& io;
    AcceptLoop acceptLoop;
    const ForwardOptions options;
    std::uint64_t sessions = 0;
    std::vector<std::weak_ptr<ForwardSession>> live;
    SeenNonces nonces;
};

} // namespace tools
