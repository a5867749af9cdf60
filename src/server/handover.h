// Hands every session of this process to a new process started from the
// binary on disk, and takes them in that new process (docs/ARCHITECTURE.md,
// "The handover"): the listening socket and each session's local connection
// as descriptors, and each session's state (wire::HandoverState).
//
// The old process goes on serving while the new one starts and reads the
// state's version. Then it freezes (one handler on the strand: nothing else
// of braid's runs, and no byte of a local connection moves) and sends
// everything; the new process answers "taken" once it owns every descriptor
// and has parsed every session; the old one answers "released", closes its
// links and exits without running another handler. Only on "released" does
// the new one act. Any failure before it (the new process does not start,
// refuses the version, dies, or does not answer in time) and the old one
// kills it and serves on as before; a stop that comes meanwhile abandons
// the handover, and the old process stops. The admin listener, when there
// is one, goes over with the listening socket.
//
// The old process never waits on its strand for the new one to end: a new
// process that closes its socket is given a moment to exit (for the line to
// say how), checked on a timer, then killed; the killed are reaped on a
// timer too.
#pragma once

#include "accept_loop.h"
#include "handover_state.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Context;
class Session;

class Handover {
  public:
    using Strand = boost::asio::io_context::strand;
    using ErrorCode = boost::system::error_code;

    // listener: braid's, whose socket is passed on (or taken over); its
    // accepting stops for a freeze and resumes when a frozen handover fails.
    Handover(Context& context, boost::asio::io_context& ioContext, Strand& strand,
             AcceptLoop& listener);

    // The binary and arguments a handover starts, taken at start: after a
    // package upgrade /proc/self/exe names the deleted file this process
    // runs, while the path it was started from names the new binary.
    static void recordCommandLine(Context& context, int argc, char* argv[]);
    // BRAID_HANDOVER_FD, taken out of the environment: the socket to a
    // process handing over, or -1 when braid starts afresh. Malformed: -2.
    static int inheritedDescriptor();

    // --- the old process, on the strand ---
    void start(const char* signal);
    // A stop while the new process is starting: it is killed.
    void abandon();
    // The admin listener's socket, passed to the new process beside the
    // listening one.
    void passAlso(int adminDescriptor) { adminListener = adminDescriptor; }

    // --- the new process, before its strand runs ---
    // Takes the listening socket and every session; false (with a line
    // saying why, and the old process told) when it cannot. On true the
    // sessions serve once the I/O context runs.
    bool receive(int descriptor);
    // After receive(): the admin listener the old process passed, listening
    // at the admin address, now the caller's; -1 when none came.
    int takeAdminListener();
    // The steps the fuzz harness's in-process handover takes too. Every
    // live session's state, on the strand: each local connection's
    // descriptor is appended to `descriptors`, at the index its session
    // names.
    static wire::HandoverState takeState(const Context& context,
                                         std::chrono::steady_clock::time_point frozenAt,
                                         std::vector<int>& descriptors);
    // The last two of receive(): builds the state's sessions, each on the
    // descriptor it names, registered and charged, serving nothing yet.
    // Empty when every one is built; else which one could not be (those
    // built so far are the caller's to drop).
    static std::string restoreSessions(Context& context, boost::asio::io_context& ioContext,
                                       Strand& strand, wire::HandoverState& state,
                                       const std::vector<int>& descriptors,
                                       std::vector<std::shared_ptr<Session>>& sessions);
    // Sets the restored sessions serving.
    static void serveSessions(const std::vector<std::shared_ptr<Session>>& sessions,
                              const wire::HandoverState& state,
                              std::chrono::steady_clock::time_point now);

  private:
    void onReply(const ErrorCode& error);
    void onTimeout(const ErrorCode& error);
    void transfer();
    void fail(const std::string& why);
    bool stopCame();
    void end(const std::string& why, bool abandoned);
    void awaitChildEnd(const std::string& when);
    void checkChildEnd(const std::string& when, int checksLeft);
    void thaw();
    void bury(pid_t pid);
    void onReapTick(const ErrorCode& error);
    std::string refusal(int descriptor, std::chrono::steady_clock::time_point deadline);
    std::string childEnd();
    bool refuse(int descriptor, const std::string& why);
    void keepAdminListener(const std::vector<int>& descriptors, const std::vector<bool>& named,
                           std::string& problem);

    Context& context;
    boost::asio::io_context& ioContext;
    Strand& strand;
    AcceptLoop& listener;
    boost::asio::ip::tcp::acceptor& acceptor; // the listener's
    // The old process's end of the socket to the new one, while a handover
    // is under way.
    boost::asio::local::stream_protocol::socket control;
    // The handover's limit, or the checks on a new process that closed its
    // socket.
    boost::asio::steady_timer timer;
    // New processes killed and not reaped yet, and the timer that reaps them.
    std::vector<pid_t> dying;
    boost::asio::steady_timer reaper;
    // The old process's admin listener, or the one the new process received.
    int adminListener = -1;
    pid_t child = -1;
    std::uint8_t reply = 0;
    bool frozen = false;
};
