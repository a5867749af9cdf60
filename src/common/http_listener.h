// An HTTP listener for operators: braid's admin address and braid-connect's
// --metrics-address. Every handler runs on the strand it is given. At most
// bounds::kAdminConnections connections at once; at the limit it stops
// accepting until one ends, so that the others wait in the kernel's backlog
// and hold nothing of the program's. It carries no authentication: bind it
// to loopback.
#pragma once

#include "http_answer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class HttpConnection;

class HttpListener {
  public:
    // The answer to one request, given the connections open (the asking one
    // included).
    using Answer = std::function<HttpResponse(const HttpRequest&, std::size_t connections)>;

    // logName starts the line of a failed accept ("[Admin]").
    HttpListener(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                 const char* logName, Answer answer);

    // "127.0.0.1:9162": an IPv4 address and a port from 1 to 65535; false
    // when text is not one.
    static bool parseAddress(const std::string& text, boost::asio::ip::tcp::endpoint& address);

    // Binds and listens: what failed, if anything (then nothing is open).
    // An address another socket listens on is taken, whoever holds it.
    boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& address);
    // Takes over a socket that listens already (a handover passed it on):
    // what failed, if anything.
    boost::system::error_code adopt(int descriptor);
    // The listening socket, for a handover to pass on.
    int nativeHandle() { return acceptor.native_handle(); }
    void start() { accept(); }
    // Accepts no more and closes every connection (on the strand): the
    // program stops.
    void stop();

    HttpResponse answer(const HttpRequest& request) const {
        return answers(request, connections.size());
    }
    // A connection ended (on the strand): its place is free.
    void onConnectionEnd(HttpConnection& connection);

  private:
    void accept();
    void onAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioContext;
    boost::asio::io_context::strand& strand;
    const char* logName;
    boost::asio::ip::tcp::acceptor acceptor;
    // A second's pause after a failed accept (the descriptor limit, mostly).
    boost::asio::steady_timer retryTimer;
    Answer answers;
    // Those open: each is here from its accept until it ends, and ends
    // before it is destroyed.
    std::vector<HttpConnection*> connections;
    bool accepting = false; // an accept is outstanding
    bool retrying = false;  // or the pause after a failed one
    bool stopped = false;
};
