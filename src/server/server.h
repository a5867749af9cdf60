// The tunnel server: one listener (Server), one object per inbound link
// (Proxy) and one per client session (Session). Every completion handler of
// every object runs on the server's one strand, so program state needs no
// locks; the registry's lock exists only for session destructors, which can
// run on any thread.
#pragma once

#include "accept_loop.h"
#include "attachment.h"
#include "charge.h"
#include "charge_meter.h"
#include "context.h"
#include "frame_reader.h"
#include "frames.h"
#include "gather.h"
#include "handover.h"
#include "handover_state.h"
#include "link_intake.h"
#include "link_writer.h"
#include "linkless_index.h"
#include "metrics.h"
#include "proxy_header.h"
#include "session_core.h"
#include "write_batch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using tcp = boost::asio::ip::tcp;
using Strand = boost::asio::io_context::strand;
using ErrorCode = boost::system::error_code;
using wire::Packet;

class HttpListener;
class JsonWriter;
class Session;
class Proxy;

class Server {
  public:
    Server(Context& context, std::uint16_t port, const char* version);
    ~Server();

    // Binds BRAID_ADMIN_ADDRESS when it is set: empty when it listens (or is
    // not set), else the line that says why it cannot. Before run().
    std::string listenAdmin();
    void run(std::uint64_t threadCount);
    void open();

    // True from the moment braid is on its way out: a graceful stop, or a
    // handover that has frozen this process (cleared again if the handover
    // fails). The admin listener answers /healthz with 503 while it is set.
    // Read from any thread.
    bool stopping() const { return context.stopping.load(); }

    // A new process of a handover (BRAID_HANDOVER_FD): takes the listening
    // socket and the sessions from the old one, before run(). False when it
    // cannot; the old process then serves on, and this one should exit.
    bool takeOver(int descriptor);

  private:
    void onAccept(tcp::socket socket);
    void onAcceptFailed(const ErrorCode& error);
    void retry();
    void trim(const ErrorCode& error);
    void sweep(const ErrorCode& error);
    void awaitSignal();
    void onSignal(const ErrorCode& error, int number);
    void stop(const char* signal);
    void onStopTick(const ErrorCode& error);
    void finishStop();

    Context& context;
    std::uint16_t port;
    const char* version;
    boost::asio::io_context ioContext;
    Strand strand;
    // Accepts links, on the strand.
    AcceptLoop listener;
    tcp::acceptor& acceptor; // the listener's
    // SIGTERM and SIGINT (graceful stop), SIGHUP and SIGUSR2 (handover).
    boost::asio::signal_set signals;
    Handover handover;
    bool adopted = false; // the listening socket came from a handover
    // The second after a failed bind.
    boost::asio::steady_timer retryTimer;
    // Once a second: hands freed memory back to the system once the load
    // has dropped.
    boost::asio::steady_timer trimTimer;
    // Once a second: ends the sessions that have had no live link for
    // BRAID_LINKLESS_TIMEOUT.
    boost::asio::steady_timer sweepTimer;
    std::size_t peakInUse = 0;
    std::size_t leastFree = 0;
    // The admin listener's accepts, reads and writes run on a context and a
    // thread of their own, so that /healthz answers whatever holds the
    // strand (a handover's freeze); its pages are built on the strand.
    boost::asio::io_context adminContext{1};
    std::thread adminThread;
    std::unique_ptr<HttpListener> admin;
    // Every link accepted, weakly, so that a stop can reach those that carry
    // no session; expired entries go at the once-a-second trim.
    std::vector<std::weak_ptr<Proxy>> links;
    // While stopping: the poll of the links' drain, and when braid exits
    // whatever is left.
    boost::asio::steady_timer stopTimer;
    std::chrono::steady_clock::time_point stopDeadline;
};

// One inbound link: the PROXY v2 header, then frames in both directions.
//
// Upstream, a data packet that its session cannot take yet (its store is
// full) stays with the link, which reads nothing more until the session
// offers it the turn again (resume). Downstream, the link writes its own
// packets (ping replies, session ends) and, behind them, the frames of each
// session it carries, taken from the session's store of unacknowledged
// frames as the client reads: a frame is stored once, whatever the number of
// links that send it. When a session ends, the frames of it the link has not
// sent yet join its queue ahead of the session end: they are owed for the
// session, bounded by its store, and do not count as the link's own.
class Proxy : public std::enable_shared_from_this<Proxy> {
  public:
    Proxy(Context& context, tcp::socket socket, boost::asio::io_context& ioContext, Strand& strand);
    ~Proxy();

    void start();
    void send(const Packet& packet, bool front);
    void sendPing();
    void sendSessionEnd(std::uint32_t id, wire::EndReason reason);
    void terminate();
    // The link's client announced the feature (wire::kFeature...) in an open.
    bool speaks(std::uint32_t feature) const { return (features & feature) != 0; }

    // Sends the session's unacknowledged frames from the first on, then
    // every frame it stores later, until endSession.
    void follow(const std::shared_ptr<Attachment>& attachment);
    // Stops taking the session's frames: with keepUnsent, the ones not
    // written yet are queued first; then the session-end packet.
    void endSession(const Session& session, const std::shared_ptr<Attachment>& attachment,
                    bool keepUnsent);
    // Stops taking the session's frames (the client left the session here).
    void unfollow(const std::shared_ptr<Attachment>& attachment);
    // A session this link follows stored a frame: write it if idle.
    void sendStored();

    // The session holding this link's held packet offers it the turn again.
    void resume();

    bool isOpen() const { return socket.is_open(); }
    // The client's address and port from the PROXY header ("192.168.1.20:40000",
    // "[2001:db8::1]:40000").
    std::string clientAddress() const;
    // Nothing of the link's is queued or being written.
    bool idle() const { return writer.idle(); }
    // A stop: what was written goes out, then the end of the stream; the
    // link writes nothing more and reads on until its client closes.
    void shutDownSending();
    // Bytes this link holds beyond its sessions' stores: its queue, its read
    // buffer and the link itself.
    std::size_t heldBytes() const;
    // Ends the link for the memory budget.
    void evict();

    // What the frames owed for sessions that ended cost (part of heldBytes).
    std::size_t owedBytes() const { return writer.owedBytes(); }
    // Test access to the link's write queue, in order.
    std::vector<Packet> queue() const;

  private:
    void readSome();
    void onRead(const ErrorCode& error, std::size_t n);
    void readOn();
    bool consumeUnits();
    bool takeHeader();
    void takeClient(LinkIntake::Header& header);
    bool refuseInput(const LinkIntake::Error& error);
    bool dispatch(const LinkIntake::Packet& packet);
    bool onOpen(const wire::PacketHeader& header);
    bool onLeave(const wire::PacketHeader& header);
    bool onData(const LinkIntake::Packet& packet);
    bool onAcknowledgement(const wire::PacketHeader& header);
    void answerFeatures(std::uint32_t id, std::uint32_t announced);
    bool deliver(const std::shared_ptr<Session>& session, const wire::PacketHeader& header,
                 wire::FrameView frame, bool first, std::chrono::steady_clock::time_point now);
    std::shared_ptr<Session> registered(std::uint32_t id, bool& foreign) const;
    bool refuse(std::uint32_t id, bool foreign);
    // The client's certificate name, empty without one.
    std::string_view identity() const {
        return certificateName ? std::string_view(*certificateName) : std::string_view();
    }
    bool openSession(std::uint32_t id, std::uint16_t port);
    void refuseOpen(std::uint32_t id, SessionRefusal refusal);
    void hold(const std::shared_ptr<Session>& session);
    void release();
    void onSent(const ErrorCode& error);
    void write(std::chrono::steady_clock::time_point now);
    void check(const ErrorCode& error);
    // False when the link has ended, or owes its client more than it may
    // hold while the client has taken none of it for too long (the link is
    // then closed).
    bool clientReads();
    // Counts why the link ends, unless it has ended already.
    void countEnd(LinkEnd reason);
    // Whom the link's bytes are charged to.
    ClientId clientId() const;

    Context& context;
    boost::asio::io_context& ioContext;
    Strand& strand;
    boost::asio::steady_timer timer;
    tcp::socket socket;
    // The local port of the last session this link opened (0 before): the
    // label of its log lines, nothing more.
    std::uint16_t lastOpenedPort = 0;
    // The client, and the address it reached, from the PROXY header (a
    // LOCAL header: the connection's own ends).
    IpEndpoint client;
    IpEndpoint front;
    // The client's verified certificate name from the PROXY header; none
    // without one. The link reaches only sessions of this identity. Held
    // apart, since most links have none and a link's size counts thousandfold.
    std::unique_ptr<const std::string> certificateName;
    // What the link has read, and what it means: the PROXY header, then
    // frames.
    FrameReader reader;
    LinkIntake intake;
    // The sessions whose local writes the packets being taken made due:
    // started together where the read's packets are done (readOn).
    WriteBatch writes;
    std::chrono::steady_clock::time_point lastActivity;

    // The sessions this link sends frames of, by their attachments. Shared
    // with the session: an attachment refers to both weakly, so no cycle
    // forms, and a write finds a feed's session with one look-up.
    struct SessionStores {
        using Key = std::shared_ptr<Attachment>;
        using Holder = std::shared_ptr<Session>;
        static Holder lock(const Key& attachment) { return attachment->session(); }
        static const UnackedStore& store(const Holder& session);
        // Whether the link follows the session is the attachment's to say:
        // the writer keeps only where the link stands in the session's store.
        static bool gone(const Key& attachment) {
            return attachment->sessionGone() || !attachment->following();
        }
        static bool same(const Key& a, const Key& b) { return a == b; }
        // The link's round trip in the session is measured from here.
        static void written(const Key& attachment, std::uint32_t frameId,
                            std::chrono::steady_clock::time_point now) {
            attachment->written(frameId, now);
        }
    };
    // What the link holds, charged to its client once the PROXY header names
    // it; inboxCharge is the read buffer's part. Its write queue is charged
    // through queueMeter, as the writer queues and writes.
    Charge charge{context.budget};
    std::size_t inboxCharge = 0;
    ChargeMeter queueMeter{charge};
    // What the link writes: its own packets (ping replies, session ends)
    // and, owed, the frames an ended session left unsent on it, each ahead
    // of that session's end; then the frames of the sessions it follows.
    // The queue's own packets count against the link's limit, the owed ones
    // apart (charged to the link all the same).
    LinkWriter<SessionStores> writer{&queueMeter};
    // Bytes of the write in flight the client had taken at the last check,
    // and when it last took any (or the link had nothing in flight).
    std::size_t takenSeen = 0;
    std::chrono::steady_clock::time_point lastTaken;
    bool closed = false;
    bool sendingShut = false; // see shutDownSending()
    // The union of the features its opens announced that braid knows
    // (wire::kFeature...); none keeps the base protocol's bytes.
    std::uint8_t features = 0;

    // While the packet at the front of the reader is held by its session
    // (see hold()): the session's attachment of this link, which keeps the
    // hold's state and the session's id (the session end answers it once
    // the session is gone).
    std::shared_ptr<Attachment> heldBy;
    // The session of the last data packet, to find the next one's fast.
    std::weak_ptr<Session> recent;
    std::uint32_t recentId = 0;
    // The client closed its side: everything it sent is read and taken,
    // whatever the limits, since nothing can follow.
    bool draining = false;
};

// One client session's shell: the connection to the local server, the
// timers, the log lines and the figures around the session's protocol, which
// its core (SessionCore) keeps without I/O: ids, acknowledgements, the two
// stores, the links that follow it and those it holds back.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Context& context, boost::asio::io_context& ioContext, Strand& strand, std::uint32_t id,
            const IpEndpoint& client, const IpEndpoint& front, std::string identity);
    ~Session();

    void start(std::uint16_t port);
    void addProxy(const std::shared_ptr<Proxy>& proxy);
    void removeProxy(const std::shared_ptr<Proxy>& proxy);
    // Logs and offers one upstream data packet. False when the session cannot
    // take it yet: the calling link keeps it and waits (holdProxy) until
    // resumed. With force the packet is taken whatever the limits.
    // The frame is copied only when it is stored. A write to the local
    // server it makes due joins `writes`, whose owner starts it. now: when
    // the link read it (its acknowledgement gives round trip samples).
    bool onProxyPacket(std::uint32_t packetId, std::uint32_t last, wire::FrameView frame,
                       bool force, WriteBatch& writes, std::chrono::steady_clock::time_point now);
    // The same for a packet offered again, without the log line.
    bool offer(std::uint32_t packetId, std::uint32_t last, wire::FrameView frame, bool force,
               WriteBatch& writes, std::chrono::steady_clock::time_point now);
    // An acknowledgement packet's `last`, applied as a data packet's is; it
    // is never held.
    void onAcknowledgement(std::uint32_t last, WriteBatch& writes,
                           std::chrono::steady_clock::time_point now);
    // Starts the write offer() made due, if it is still due.
    void flushWrite();
    // The link's packet waits for the session: offered its turn again by
    // Proxy::resume() once the store drains. The link's attachment.
    std::shared_ptr<Attachment> holdProxy(const std::shared_ptr<Proxy>& proxy);
    // A link the session counts ended: without another live one, the session
    // enters the linkless index.
    void linkEnded();
    // With evicted, the links get none of the frames they have not sent.
    // The reason is what the links that asked for reasons are told.
    void terminate(wire::EndReason reason, bool evicted = false);
    // Ends the session for the memory budget: its unsent frames are dropped.
    void evict();
    // Ends a session that has had no live link since `since` (taken out of
    // the linkless index): for the linkless timeout, or evicted for a new
    // session at the descriptor share (the reason, counted here; why says it
    // in the log line).
    void abandon(SessionEnd reason, const char* why, std::chrono::steady_clock::time_point since);

    // --- the handover (handover.cpp carries sessions to another process) ---
    // Both only between handlers, on the strand (or before it runs).
    // The local connection's descriptor; -1 without one (a tail).
    int localDescriptor() {
        return holdsDescriptor && socket.is_open() ? socket.native_handle() : -1;
    }
    // Everything the session is, as the state carries it (the descriptor's
    // index is the caller's to fill in).
    wire::SessionState handoverState() const;
    // A session taken over, on its local connection (-1 for a tail):
    // registered and charged, serving nothing until serveHandedOver. Null
    // when the descriptor is not a socket of ours.
    static std::shared_ptr<Session> restore(Context& context, boost::asio::io_context& ioContext,
                                            Strand& strand, wire::SessionState& state,
                                            int descriptor);
    // Takes up the local connection where the other process left it. Called
    // for the taken sessions in the order they lost their last link.
    void serveHandedOver(const wire::SessionState& state,
                         std::chrono::steady_clock::time_point linklessSince);

    std::uint32_t sessionId() const { return core.sessionId(); }
    bool ended() const { return core.ended(); }
    // Why it ended, as a session end tells it (once ended).
    wire::EndReason endReasonTold() const { return endReason; }
    std::size_t heldBytes() const { return core.heldBytes(); }
    // Downstream frames not acknowledged yet, by packet id.
    const UnackedStore& unacknowledged() const { return core.unacknowledged(); }
    // The session as GET /sessions shows it: one JSON object.
    void describe(JsonWriter& json, std::chrono::steady_clock::time_point now) const;

  private:
    void onConnect(const ErrorCode& error, std::uint16_t port);
    void failLocal();
    void writePreamble(Packet preamble, std::size_t written, std::uint16_t port);
    void onPreamble(const ErrorCode& error, std::uint16_t port);
    void onConnectTaken(const ErrorCode& error);
    void resumeWrite(std::size_t frames, std::size_t written);
    void scheduleWrite(WriteBatch& writes);
    void write();
    void onSent(const ErrorCode& error);
    void readSome();
    void onRead(const ErrorCode& error, std::size_t n);
    void resumeRead();
    bool consumeFrames();
    void end(SessionEnd reason, bool evicted = false);
    bool answer(const SessionCore::Offer& offer, std::uint32_t last, WriteBatch& writes);
    void resumeProxies();
    void watchLocal();
    void onWatch(const ErrorCode& error);
    void closeLocal();
    void onLinger(const ErrorCode& error);
    bool hasOpenLink() const;
    void enterLinkless();
    void leaveLinkless();
    void releaseDescriptor();
    void unregister();
    ClientId clientId() const;
    wire::Bytes preamble() const;

    Context& context;
    Strand& strand;
    tcp::socket socket;
    // The client and the address it reached, as the opening link learnt them.
    IpEndpoint client;
    IpEndpoint front;
    std::string identity; // of the link that opened it: see Proxy::certificateName
    std::chrono::steady_clock::time_point started;
    std::uint16_t localPort = 0;
    // Everything the session holds (its stores, its read buffer, itself),
    // charged to the client that opened it; inboxCharge is the read
    // buffer's part. Before the core, whose stores charge it.
    Charge charge{context.budget};
    std::size_t inboxCharge = 0;
    SessionCore core;
    // Bytes from the local server not made into frames yet.
    FrameReader reader;
    // The frames of the write in flight to the local server: the run the
    // core's upstream store begins with, which stays there until the write
    // completes. While the preamble is written, the preamble alone.
    Gather gather;
    std::vector<Packet> sending;
    bool writing = false;
    // A taken packet made the store drainable with no write in flight: the
    // write waits in the taking link's batch until every packet of its read
    // is taken, so that the packets one read brings leave in one write, not
    // the first alone.
    bool writeScheduled = false;
    // While the local read is held: a once-a-second watch for the local
    // server closing (its end of stream waits behind the frames not read).
    // While closing: the linger limit. The stage says which.
    boost::asio::steady_timer timer;
    bool holdsDescriptor = false;
    wire::EndReason endReason = wire::EndReason::UnknownSession;
    // In the linkless index, at this place: no live link, and a local
    // connection held.
    bool linkless = false;
    LinklessIndex::Place linklessPlace;
};
