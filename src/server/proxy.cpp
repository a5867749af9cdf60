#include "bounds.h"
#include "budget.h"
#include "end_reasons.h"
#include "handler.h"
#include "log.h"
#include "server.h"
#include "settings.h"
#include "tcp_state.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cassert>
#include <utility>

namespace asio = boost::asio;

Proxy::Proxy(Context& context, tcp::socket socket, asio::io_context& ioContext, Strand& strand)
    : context(context), ioContext(ioContext), strand(strand), timer(ioContext),
      socket(std::move(socket)) {}

// The members close the socket, cancel the timer, release the queued
// packets (which live on in the sessions and other links that hold them) and
// give the charge back.
Proxy::~Proxy() = default;

// Charged to no client until its PROXY header names one.
void Proxy::start() {
    charge.open(ClientId{}, weak_from_this());
    charge.add(bounds::kLinkCost);
    lastActivity = context.now();
    check(ErrorCode());
    readSome();
}

// --- intake ------------------------------------------------------------------

// One read takes whatever the socket holds; every complete unit in it (the
// PROXY header, then frames) is acted on in order before the next.
void Proxy::readSome() {
    reader.readSome(
        socket, intake.framing(),
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onRead(error, n);
        }));
    charge.track(inboxCharge, reader.capacity());
}

void Proxy::onRead(const ErrorCode& error, std::size_t n) {
    if (error) {
        // Named after the unit the stream ended in.
        logLine("[Proxy ", lastOpenedPort, "] ", intake.unitAt(reader),
                " error: ", error.message());
        countEnd(LinkEnd::ClientClose);
        terminate();
        return;
    }
    context.metrics.upstreamWireBytes += n;
    // Bytes of packets are activity, the PROXY header's alone are not.
    if (intake.framing())
        lastActivity = context.now();
    reader.commit(n);
    readOn();
}

// Acts on every complete unit held, in order, then reads on. Stops when the
// link ended, or is held: then the held frame and everything behind it stay
// in the reader, unread as far as the link is concerned, until resume().
// Either way the local writes the taken packets made due start here, one per
// session.
void Proxy::readOn() {
    const bool goOn = consumeUnits();
    writes.flush();
    if (!goOn)
        return;
    reader.settle();
    readSome();
}

// False when the link ended or is held.
bool Proxy::consumeUnits() {
    if (!intake.framing() && !takeHeader())
        return !closed;
    LinkIntake::Packet packet;
    LinkIntake::Error error;
    for (;;) {
        switch (LinkIntake::readPacket(reader, packet, error)) {
        case LinkIntake::Step::More:
            return true;
        case LinkIntake::Step::Packet:
            lastActivity = context.now();
            if (!dispatch(packet))
                return false;
            reader.popFrame();
            break;
        default:
            return refuseInput(error);
        }
    }
}

// The PROXY header, once it is whole. False while it is not, or when the
// link ended.
bool Proxy::takeHeader() {
    LinkIntake::Header header;
    LinkIntake::Error error;
    switch (intake.readHeader(reader.buffer(), header, error)) {
    case LinkIntake::Step::More:
        return false;
    case LinkIntake::Step::Header:
        takeClient(header);
        // Packet bytes behind the header in the same read.
        if (reader.buffer().size() > 0)
            lastActivity = context.now();
        return true;
    default:
        return refuseInput(error);
    }
}

// Whom the header names: the link is charged to that client from now on.
void Proxy::takeClient(LinkIntake::Header& header) {
    if (header.local) {
        // A load balancer's own connection (health check): no client behind
        // it, so the address is the connection's own peer.
        ErrorCode peerError, localError;
        const auto peer = socket.remote_endpoint(peerError);
        const auto local = socket.local_endpoint(localError);
        client = peerError ? IpEndpoint() : IpEndpoint::from(peer);
        front = localError ? IpEndpoint() : IpEndpoint::from(local);
    } else {
        client = header.client;
        front = header.front;
        if (!header.certificateName.empty())
            certificateName =
                std::make_unique<const std::string>(std::move(header.certificateName));
    }
    charge.open(clientId(), weak_from_this());
}

// Input that breaks the protocol ends the link, and nothing behind it is
// acted on. False.
bool Proxy::refuseInput(const LinkIntake::Error& error) {
    errorLine("[Proxy ", lastOpenedPort, "] ", error.text());
    countEnd(LinkEnd::BadInput);
    terminate();
    return false;
}

// --- dispatch ----------------------------------------------------------------

// One complete packet. False when the link ended or is held.
bool Proxy::dispatch(const LinkIntake::Packet& packet) {
    switch (packet.kind) {
    case wire::Kind::Ping:
        // Only a link that announced acknowledgements sends them; on any
        // other a packet of session 0 is a ping whatever it carries.
        if (wire::isAcknowledgement(packet.header) && speaks(wire::kFeatureAcknowledgements))
            return onAcknowledgement(packet.header);
        sendPing();
        return !closed;
    case wire::Kind::Open:
        return onOpen(packet.header);
    case wire::Kind::Leave:
        return onLeave(packet.header);
    default:
        return onData(packet);
    }
}

// The live session registered under id for this link's identity; none when
// it has ended or there is none (foreign: a session of another identity
// holds the id).
std::shared_ptr<Session> Proxy::registered(std::uint32_t id, bool& foreign) const {
    auto found = context.sessions.find(id, identity());
    foreign = found.foreign;
    return std::move(found.session);
}

// Answered like an unknown session, so that the client learns nothing of
// other identities' sessions (and no reason but that).
bool Proxy::refuse(std::uint32_t id, bool foreign) {
    ++context.metrics.unknownSessionPackets;
    if (foreign)
        logLine("[Proxy ", lastOpenedPort, "] identity mismatch, refusing session ", id,
                certificateName ? " from client " : "",
                certificateName ? logs::quoted(*certificateName) : std::string());
    sendSessionEnd(id, wire::EndReason::UnknownSession);
    return !closed;
}

// The features it announces are the link's from now on, whatever becomes of
// the open. One that created or joined its session is answered with those
// braid speaks, ahead of the session's frames on the link (a new session
// has none yet; a joined one's stored frames go out as the link attaches);
// a refused one gets its session end alone.
bool Proxy::onOpen(const wire::PacketHeader& header) {
    const std::uint32_t announced = wire::openFeatures(header.last) & wire::kFeaturesKnown;
    features |= static_cast<std::uint8_t>(announced);
    const auto found = context.sessions.find(header.sessionId, identity());
    if (!found.registered) {
        if (openSession(header.sessionId, wire::openPort(header.last)))
            answerFeatures(header.sessionId, announced);
        return !closed;
    }
    if (!found.session)
        return refuse(header.sessionId, false);
    answerFeatures(header.sessionId, announced);
    found.session->addProxy(shared_from_this());
    return !closed;
}

void Proxy::answerFeatures(std::uint32_t id, std::uint32_t announced) {
    if (announced != 0)
        send(wire::makePacket(wire::featuresFrame(id, announced)), false);
}

// An acknowledgement packet names its session in its packet id. For a
// session this client has none of it is answered as a data packet is.
bool Proxy::onAcknowledgement(const wire::PacketHeader& header) {
    bool foreign = false;
    const auto session = registered(header.packetId, foreign);
    if (!session)
        return refuse(header.packetId, foreign);
    session->onAcknowledgement(header.last, writes, lastActivity); // when it was read
    return !closed;
}

bool Proxy::onLeave(const wire::PacketHeader& header) {
    bool foreign = false;
    auto session = registered(header.sessionId, foreign);
    if (!session)
        return refuse(header.sessionId, foreign);
    session->removeProxy(shared_from_this());
    return !closed;
}

// Offers a data packet to its session, logged the first time. False when the
// link ended, or holds the packet because the session cannot take it yet.
inline bool Proxy::deliver(const std::shared_ptr<Session>& session,
                           const wire::PacketHeader& header, wire::FrameView frame, bool first,
                           std::chrono::steady_clock::time_point now) {
    const bool taken =
        first ? session->onProxyPacket(header.packetId, header.last, frame, draining, writes, now)
              : session->offer(header.packetId, header.last, frame, draining, writes, now);
    if (!taken) {
        hold(session);
        return false;
    }
    return !closed;
}

bool Proxy::onData(const LinkIntake::Packet& packet) {
    const wire::PacketHeader& header = packet.header;
    // A session stays registered until it ends: while the last one this link
    // fed lives on, its packets need no look-up in the shared registry.
    std::shared_ptr<Session> session;
    if (header.sessionId == recentId) {
        session = recent.lock();
        if (session && session->ended())
            session.reset();
    }
    if (!session) {
        bool foreign = false;
        session = registered(header.sessionId, foreign);
        if (!session)
            return refuse(header.sessionId, foreign);
        recent = session;
        recentId = header.sessionId;
    }
    // The size field and payload form one local-server frame; never take
    // more than the frame holds. Asked only of a packet for a session: one
    // for none is answered with a session end, whatever its size field.
    if (const LinkIntake::Error error = packet.dataError())
        return refuseInput(error);
    // lastActivity: the time the packet was read.
    return deliver(session, header, packet.data(), true, lastActivity);
}

// A new session costs a local connection and memory: past either share it is
// refused like an ended one, and the sessions already open go on. A port
// outside BRAID_LOCAL_PORTS is refused alike, before any connection is made.
// False when refused.
bool Proxy::openSession(std::uint32_t id, std::uint16_t port) {
    if (!context.settings.allowsPort(port)) {
        logLine("[Proxy ", lastOpenedPort, "] port ", port, " not allowed, refusing session ", id);
        refuseOpen(id, SessionRefusal::PortNotAllowed);
        return false;
    }
    // At the descriptor share, the session that has gone without a link the
    // longest makes room: its client is the likeliest to be gone for good.
    if (context.budget.admitsSessions() &&
        context.localConnections.load() >= context.sessionSlots) {
        LinklessIndex::Clock::time_point since;
        if (auto oldest = context.linkless.takeOldest(since))
            oldest->abandon(SessionEnd::EvictedDescriptors, "evicted: descriptor limit reached, ",
                            since);
    }
    const char* refusal = context.stopping.load()            ? "stopping"
                          : !context.budget.admitsSessions() ? "memory budget reached"
                          : context.localConnections.load() >= context.sessionSlots
                              ? "descriptor limit reached"
                              : nullptr;
    if (refusal) {
        logLine("[Proxy ", lastOpenedPort, "] ", refusal, ", refusing session ", id);
        refuseOpen(id, !context.budget.admitsSessions() ? SessionRefusal::MemoryBudget
                                                        : SessionRefusal::DescriptorLimit);
        return false;
    }
    logLine("[Proxy ", lastOpenedPort, "] creating new session: ", id);
    ++context.metrics.sessionsOpened;
    lastOpenedPort = port;
    auto session = std::make_shared<Session>(context, ioContext, strand, id, client, front,
                                             std::string(identity()));
    session->start(port);
    context.sessions.insert(id, std::string(identity()), session);
    session->addProxy(shared_from_this());
    return true;
}

void Proxy::refuseOpen(std::uint32_t id, SessionRefusal refusal) {
    context.metrics.sessionRefused(refusal);
    sendSessionEnd(id, endReasonOf(refusal, context.stopping.load()));
}

// --- upstream backpressure ---------------------------------------------------------

// The session cannot take the packet at the front of the reader yet. The
// link keeps it, and whatever it read behind it, and reads nothing more (the
// client feels TCP backpressure) until the session offers the turn again.
// Its acknowledgement has been applied already.
void Proxy::hold(const std::shared_ptr<Session>& session) {
    // One packet waits at a time, for one session.
    assert(!heldBy || (!heldBy->waiting() && heldBy->sessionId() == session->sessionId()));
    ++context.metrics.upstreamHolds;
    heldBy = session->holdProxy(shared_from_this());
}

// Offers the held packet again; once it is taken (or its session has gone)
// the link acts on what it read behind it and reads on. The packet goes the
// way of any data packet (deliver), to the session that held it.
void Proxy::resume() {
    if (!heldBy)
        return;
    const auto attachment = heldBy;
    const auto session = attachment->session();
    if (closed)
        return;
    assert(reader.hasFrame());
    if (session && !session->ended()) {
        // The frame was read and checked before it was held.
        LinkIntake::Packet packet;
        LinkIntake::Error unused;
        LinkIntake::readPacket(reader, packet, unused);
        if (!deliver(session, packet.header, packet.data(), false, context.now()) && heldBy &&
            heldBy->waiting()) {
            assert(writes.empty()); // not taken: no write became due
            return;
        }
    } else {
        // The session ended while the packet waited: answered like any packet
        // for an ended session.
        sendSessionEnd(attachment->sessionId(), wire::EndReason::UnknownSession);
    }
    release();
    reader.popFrame();
    lastActivity = context.now();
    if (closed) {
        writes.flush(); // what the packet made due, with no read to follow
        return;
    }
    readOn();
}

// The held packet is done with (taken, answered, or the link ended).
void Proxy::release() {
    if (heldBy)
        heldBy->release();
    heldBy.reset();
}

// --- output ------------------------------------------------------------------

// The link's own packets are bounded here: a client that lets them pile up
// past the limit is not reading.
void Proxy::send(const Packet& packet, bool front) {
    if (closed || sendingShut)
        return;
    writer.push(packet, front);
    if (!writer.writing())
        write(context.now());

    if (writer.ownBytes() > bounds::kLinkQueueBytes) {
        logLine("[Proxy ", lastOpenedPort,
                "] client not reading, write queue over limit: ", writer.ownBytes(),
                " bytes queued");
        countEnd(LinkEnd::QueueLimit);
        terminate();
    }
}

const UnackedStore& Proxy::SessionStores::store(const Holder& session) {
    return session->unacknowledged();
}

// Everything the session has not had acknowledged yet, from the first frame.
void Proxy::follow(const std::shared_ptr<Attachment>& attachment) {
    if (closed)
        return;
    writer.follow(attachment);
    sendStored();
}

void Proxy::unfollow(const std::shared_ptr<Attachment>& attachment) {
    writer.unfollow(attachment, nullptr);
}

void Proxy::endSession(const Session& session, const std::shared_ptr<Attachment>& attachment,
                       bool keepUnsent) {
    // Held on to, the ended session's memory would stay with its control block.
    if (recentId == session.sessionId())
        recent.reset();
    // What the session left unsent here is owed for it, charged to the link.
    writer.unfollow(attachment, keepUnsent && !closed ? &session.unacknowledged() : nullptr);
    sendSessionEnd(session.sessionId(), session.endReasonTold());
}

void Proxy::sendStored() {
    if (!writer.writing() && !closed)
        write(context.now());
}

// One write in flight: the link's own packets first (a ping reply put in
// front waits for at most the write in flight), then frames of its sessions
// from where each stands, the sessions taking turns from one write to the
// next (LinkWriter::prepare). The frames' sessions learn when their frames
// went out: the link's round trip in each is measured from the time.
void Proxy::write(std::chrono::steady_clock::time_point now) {
    if (!writer.prepare(now))
        return;
    sendGathered(socket, writer.gather(),
                 viaStrand(strand, [self = shared_from_this()](const ErrorCode& error) {
                     self->onSent(error);
                 }));
}

void Proxy::onSent(const ErrorCode& error) {
    if (error) {
        writer.onFailed();
        logLine("[Proxy ", lastOpenedPort, "] onSent error: ", error.message());
        countEnd(LinkEnd::WriteError);
        terminate();
        return;
    }
    context.metrics.downstreamWireBytes += writer.gather().totalBytes();
    lastTaken = context.now();
    writer.onSent();
    if (!closed)
        write(lastTaken);
}

void Proxy::sendPing() {
    send(wire::makePacket(wire::pingReply()), true);
}

// A link that did not ask for reasons reads none (0).
void Proxy::sendSessionEnd(std::uint32_t id, wire::EndReason reason) {
    logLine("[Proxy ", lastOpenedPort, "] sendSessionEnd: ", id);
    const bool told = speaks(wire::kFeatureReasons);
    send(wire::makePacket(wire::sessionEnd(id, told ? reason : wire::EndReason::UnknownSession)),
         false);
}

// --- liveness and end ----------------------------------------------------------

void Proxy::check(const ErrorCode& error) {
    // A wait that completed just before the link ended finds it closed.
    if (error || closed)
        return;

    if (heldBy) {
        // Silence while the server itself holds the link back is not idleness.
        // A session that went away without releasing the link releases it
        // here. A client that closed its side has sent all it will: what it
        // sent is read and delivered before the link ends.
        const auto attachment = heldBy;
        if (attachment->sessionGone()) {
            resume();
        } else if (tcpState::ended(socket)) {
            logLine("[Proxy ", lastOpenedPort, "] client closed the link while it was held back");
            draining = true;
            resume();
        } else if (context.now() - attachment->heldSince() > context.limits.held) {
            logLine("[Proxy ", lastOpenedPort, "] held back for too long");
            countEnd(LinkEnd::HeldTooLong);
            terminate();
            return;
        } else {
            lastActivity = context.now();
        }
    }

    if (!clientReads())
        return;

    const auto idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(context.now() - lastActivity);
    if (idle > context.limits.linkIdle) {
        logLine("[Proxy ", lastOpenedPort, "] timeout");
        countEnd(LinkEnd::Idle);
        terminate();
        return;
    }
    timer.expires_after(context.limits.linkCheckInterval);
    timer.async_wait(viaStrand(
        strand, [self = shared_from_this()](const ErrorCode& error) { self->check(error); }));
}

// What an ended session left unsent is the session's, bounded by its store,
// and a reading client takes it however much it is; a client that takes
// nothing of it, while the link owes more than its own limit, is not
// reading. Progress is what the kernel took of the write in flight: with the
// client's receive window shut, nothing.
bool Proxy::clientReads() {
    if (closed)
        return false;
    const auto now = context.now();
    if (!writer.writing() || writer.gather().written() != takenSeen) {
        takenSeen = writer.writing() ? writer.gather().written() : 0;
        lastTaken = now;
        return true;
    }
    const std::size_t queued = writer.ownBytes() + writer.owedBytes();
    if (queued <= bounds::kLinkQueueBytes || now - lastTaken <= bounds::kUnreadLimit)
        return true;
    logLine("[Proxy ", lastOpenedPort, "] client not reading, write queue over limit: ", queued,
            " bytes queued");
    countEnd(LinkEnd::QueueLimit);
    terminate();
    return false;
}

void Proxy::shutDownSending() {
    if (closed || sendingShut)
        return;
    sendingShut = true;
    ErrorCode ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

std::size_t Proxy::heldBytes() const {
    return charge.bytes();
}

void Proxy::evict() {
    logLine("[Proxy ", lastOpenedPort, "] evicted: memory budget exceeded, ", heldBytes(),
            " bytes queued");
    countEnd(LinkEnd::EvictedMemory);
    terminate();
}

// The first call gives back what the link holds: its queue (the write in
// flight keeps its own references), its read buffer (the link's last
// handler frees it), its place in its sessions' stores.
void Proxy::terminate() {
    logLine("[Proxy ", lastOpenedPort, "] terminate");
    timer.cancel();
    ErrorCode ignored;
    socket.close(ignored);
    if (closed)
        return;
    closed = true;
    charge.retire();
    writer.clearQueue();
    release();
    // The sessions it carried learn it now: one may have no live link left.
    std::vector<std::shared_ptr<Session>> carried;
    for (const auto& feed : writer.takeFeeds())
        if (auto session = feed->session())
            carried.push_back(std::move(session));
    for (const auto& session : carried)
        session->linkEnded();
}

void Proxy::countEnd(LinkEnd reason) {
    if (!closed)
        context.metrics.linkEnded(reason);
}

std::vector<Packet> Proxy::queue() const {
    return writer.queued();
}

std::string Proxy::clientAddress() const {
    return client.toString();
}

ClientId Proxy::clientId() const {
    return certificateName ? ClientId{*certificateName, {}} : ClientId{{}, client.budgetKey()};
}
