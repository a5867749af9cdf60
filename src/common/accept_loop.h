// The accept loop of every listener of the three programs: braid's links,
// braid-connect's clients, braid-forward's sessions, and the operators' HTTP
// listeners. It owns the listening socket, which its owner opens, binds or
// adopts through acceptor(); once resumed it accepts one connection at a
// time and hands each to onAccepted, then accepts the next.
//
// A failed accept (most often the descriptor limit, which connections that
// end relieve) goes to onFailed, which logs the program's own line; the loop
// then pauses for a second and accepts again on the same listening socket,
// so that connections waiting in its backlog are kept. While admits() says
// no (a cap on connections), no accept is started: new connections wait in
// the kernel's backlog until resume() is called again, as a connection ends.
//
// Given a strand, every completion runs on it; otherwise on the I/O
// context's thread. After stop() no callback runs again.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>

class AcceptLoop {
  public:
    using tcp = boost::asio::ip::tcp;
    using ErrorCode = boost::system::error_code;
    using Accepted = std::function<void(tcp::socket)>;
    using Failed = std::function<void(const ErrorCode&)>;
    using Admits = std::function<bool()>;

    // strand may be null. admits, if empty, always says yes.
    AcceptLoop(boost::asio::io_context& ioContext, boost::asio::io_context::strand* strand,
               Accepted onAccepted, Failed onFailed, Admits admits = Admits());

    // The listening socket, to open, bind, adopt or pass on.
    tcp::acceptor& acceptor() { return listening; }
    const tcp::acceptor& acceptor() const { return listening; }

    // Accepts, unless an accept or the pause after a failed one is under
    // way, admits() says no, or the loop has stopped.
    void resume();
    // The accept under way is dropped, the listening socket stays open (a
    // handover's freeze): nothing is accepted until resume().
    void cancel();
    // Closes the listening socket: nothing is accepted or handed on again.
    void stop();

  private:
    void accept();
    void onAccept(std::uint64_t turn, const ErrorCode& error, tcp::socket socket);
    void onPaused(const ErrorCode& error);

    boost::asio::io_context::strand* strand;
    tcp::acceptor listening;
    boost::asio::steady_timer pause;
    Accepted onAccepted;
    Failed onFailed;
    Admits admits;
    // Each accept's number: one cancel() made stale completes as it may
    // (a connection accepted before it is still handed on) but leaves the
    // state to the accepts after it.
    std::uint64_t turns = 0;
    bool accepting = false; // an accept is outstanding
    bool pausing = false;   // the second after a failed one
    bool stopped = false;
};
