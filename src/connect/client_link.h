// One link of a braid-connect session: a TCP connection to HAProxy (or to
// braid itself with a PROXY v2 header written here) that carries the open
// packet, then every upstream frame of the session, and brings the session's
// downstream frames. A link that fails is opened again with back-off; on
// every (re)connection it sends the open packet and then everything braid
// has not acknowledged yet, in id order. Frames are taken from the session's
// store as the link drains, so a slow link holds no copies. Idle links are
// pinged; a link on which nothing arrives for 15 s is taken for dead.
#pragma once

#include "connect_context.h"
#include "frame_reader.h"
#include "frames.h"
#include "link_stream.h"
#include "link_writer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tools {

class ClientSession;

class ClientLink : public std::enable_shared_from_this<ClientLink> {
  public:
    using tcp = boost::asio::ip::tcp;
    using ErrorCode = boost::system::error_code;
    using Clock = std::chrono::steady_clock;

    ClientLink(boost::asio::io_context& io, std::weak_ptr<ClientSession> session,
               std::uint32_t sessionId, const LinkTarget& target, std::size_t index,
               ConnectContext& context);

    void start();
    // Connected, and braid has answered on this connection (HAProxy accepts
    // links even while braid is down).
    bool isLive() const { return state == State::Up && confirmed; }
    // Connected, and nothing from braid yet: HAProxy holds the link while it
    // tries to reach braid.
    bool isAwaitingBraid() const { return state == State::Up && !confirmed; }
    // The session stored new frames.
    void sendStored();
    // Stops or resumes reading (the session holds too much for its client).
    void pauseReading(bool paused);
    // Trying it out: a reset as a flaky network gives one, then the usual
    // reconnection.
    void reset();
    // The session is over here: the link closes at once.
    void close();
    // The session is given up here: what it stored (with flushStored), then
    // these last frames (a leave) go out, then the link closes.
    void retire(std::vector<wire::Bytes> last, bool flushStored);
    bool isRetiring() const { return state == State::Retiring; }
    // braid answered this connection's open with the acknowledgement
    // feature, and the link's writes are not stalled: an acknowledgement
    // needs no data packet here.
    bool takesAcknowledgements() const;
    // An acknowledgement packet of what the client has taken, ahead of the
    // stored frames (not stored: a later one supersedes it).
    void sendAcknowledgement(std::uint32_t last);
    // Why the last connection attempts failed, and how many times since the
    // last connection (empty until one failed, and again after braid answered).
    const std::string& lastFailure() const { return failure; }
    std::size_t failuresInARow() const { return failures; }

  private:
    enum class State { Connecting, Handshaking, Up, Waiting, Retiring, Closed };

    void connect();
    void onResolve(const ErrorCode& error, const tcp::resolver::results_type& results);
    void onConnect(const ErrorCode& error);
    void onHandshake(const ErrorCode& error);
    // Connected (and through TLS when it is on): the link starts its work.
    void up();
    void readSome();
    void onRead(const ErrorCode& error, std::size_t n);
    bool consume();
    void queue(wire::Bytes frame);
    void write();
    void onSent(const ErrorCode& error);
    void check();
    // The connection failed: closed, and tried again after the back-off.
    void fail(LinkFailure kind, const std::string& reason);
    // A read or a write failed.
    void broken(LinkFailure kind, const std::string& reason);
    // braid answered on this connection: the link is live.
    void confirm();
    // The link stops being live, if it was (the figure of links up).
    void leaveLive();
    // The count of a failure logged once and repeated since, when there is one.
    void logRepeats();
    std::string name() const;

    // Each connection attempt makes its stream here.
    boost::asio::io_context& io;
    std::weak_ptr<ClientSession> session;
    const std::uint32_t sessionId;
    const LinkTarget& target;
    const std::size_t index;
    ConnectContext& context;
    // This connection attempt's; each handler holds the one it began on.
    std::shared_ptr<LinkStream> stream;
    tcp::resolver resolver;
    boost::asio::steady_timer timer;
    boost::asio::steady_timer retryTimer;
    State state = State::Waiting;
    // Handlers of an earlier connection find a newer number and do nothing.
    unsigned generation = 0;
    std::chrono::milliseconds backoff;
    bool confirmed = false;          // something arrived on this connection
    std::uint32_t braidFeatures = 0; // braid's features answer on this connection
    bool wasLive = false;            // on an earlier connection
    std::string failure;             // logged once, then counted while it repeats
    std::size_t failures = 0;

    FrameReader reader;
    bool reading = false;
    bool consuming = false; // frames of the reader are being handled
    bool paused = false;
    // The link's one feed: its session's store.
    struct SessionStore {
        using Key = std::weak_ptr<ClientSession>;
        using Holder = std::shared_ptr<ClientSession>;
        static Holder lock(const Key& session) { return session.lock(); }
        static const UnackedStore& store(const Holder& session);
        static bool gone(const Key& session) { return session.expired(); }
        static bool same(const Key& a, const Key& b) {
            return !a.owner_before(b) && !b.owner_before(a);
        }
    };
    // Its own frames (open, pings, last words), then the session's stored
    // frames from the first not written on this connection.
    LinkWriter<SessionStore> writer;
    std::uint32_t resendBelow = 0; // frames below went out on an earlier connection
    bool shutDown = false;         // a retiring link has said all
    Clock::time_point attemptStart, lastRead, lastWrite, lastPing;
};

} // namespace tools
