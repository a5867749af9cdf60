// The admin listener (BRAID_ADMIN_ADDRESS): HTTP for operators on braid's
// own I/O context and strand. At most bounds::kAdminConnections connections
// at once; at the limit it stops accepting until one ends, so that the
// others wait in the kernel's backlog and hold nothing of braid's. It
// carries no authentication: bind it to loopback.
#pragma once

#include "admin_pages.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <string>

class AdminListener {
  public:
    AdminListener(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                  AdminPages pages);

    // Binds and listens: empty when it does, else why it cannot.
    std::string listen(const boost::asio::ip::tcp::endpoint& address);
    void start() { accept(); }

    const AdminPages& pages() const { return answers; }
    std::size_t connections() const { return open; }
    // A connection ended (on the strand): its place is free.
    void onConnectionEnd();

  private:
    void accept();
    void onAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioContext;
    boost::asio::io_context::strand& strand;
    boost::asio::ip::tcp::acceptor acceptor;
    // A second's pause after a failed accept (the descriptor limit, mostly).
    boost::asio::steady_timer retryTimer;
    AdminPages answers;
    std::size_t open = 0;
    bool accepting = false; // an accept is outstanding
    bool retrying = false;  // or the pause after a failed one
};
