// An HTTP listener for operators: braid's admin address and braid-connect's
// --metrics-address. Its accepts, reads, writes and deadlines run on the I/O
// context it is given, which one thread runs (braid gives it a context and
// a thread of its own); answers that need the program's state are built on
// the program's strand, each in one handler, and handed back. Health
// checks and refusals are answered on the listener's thread at once, so
// they never wait for the strand: braid's /healthz answers while a
// handover's freeze holds the strand.
//
// At most bounds::kAdminConnections connections at once. One that arrives
// at the limit takes the place of the connection that has waited longest
// without sending a byte of its request; when every other connection has
// sent something, the listener stops accepting until one ends, so that the
// others wait in the kernel's backlog and hold nothing of the program's.
// At most bounds::kAdminPages answers built on the strand are held at once.
// It carries no authentication: bind it to loopback.
#pragma once

#include "accept_loop.h"
#include "http_answer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HttpConnection;

class HttpListener {
  public:
    // The answer to one request, built on the strand, given the connections
    // open (the asking one included).
    using Answer = std::function<HttpResponse(const HttpRequest&, std::size_t connections)>;
    // The answer to one request on the listener's own thread, when it needs
    // none of the program's state (/healthz, a refusal); nothing when the
    // strand must answer it. Reads only what is safe from any thread.
    using Immediate = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

    // logName starts the line of a failed accept ("[Admin]"). ioContext
    // runs the listener's I/O on one thread; strand builds the answers.
    HttpListener(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                 const char* logName, Answer answer, Immediate immediate);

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
    int nativeHandle() { return acceptLoop.acceptor().native_handle(); }
    // On the listener's thread, or before it runs.
    void start() { acceptLoop.resume(); }
    // Accepts no more and closes every connection (on the listener's
    // thread): the program stops.
    void stop();

    // --- for its connections, on the listener's thread ---
    // Answers the connection's request: at once when it can, else once the
    // strand has built the answer (in turn, at most kAdminPages at once).
    void respond(HttpConnection& connection);
    // An answer built on the strand has been written, or its connection
    // ended: its place is free.
    void releasePage();
    // A connection ended: its place is free.
    void onConnectionEnd(HttpConnection& connection);

  private:
    void onAccept(boost::asio::ip::tcp::socket socket);
    // The connection that has waited longest for its client's first byte,
    // other than newest; null when none waits so.
    HttpConnection* longestIdle(const HttpConnection* newest) const;
    void buildPage(HttpConnection& connection);
    void onPage(const std::weak_ptr<HttpConnection>& connection, HttpResponse page);

    boost::asio::io_context& ioContext;
    boost::asio::io_context::strand& strand;
    const char* logName;
    Answer answers;
    Immediate immediate;
    // Those open: each is here from its accept until it ends, and ends
    // before it is destroyed.
    std::vector<HttpConnection*> connections;
    // Those whose request waits for a page place, first come first; each is
    // also in connections, and leaves both as it ends.
    std::deque<HttpConnection*> waitingForPage;
    std::size_t pagesHeld = 0; // built or being built, not yet written
    bool stopped = false;
    // Accepts while fewer than kAdminConnections are open.
    AcceptLoop acceptLoop;
};
