#include "bounds.h"
#include "budget.h"
#include "handler.h"
#include "json_writer.h"
#include "log.h"
#include "preamble.h"
#include "server.h"
#include "settings.h"
#include "tcp_state.h"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace asio = boost::asio;

namespace {
// Where a local-server frame lands in its packet buffer: its length field
// right behind the frame length and packet header of the tunnel frame that
// will carry it.
constexpr std::size_t kSizeOffset = wire::kLengthSize + wire::kHeaderSize;
} // namespace

Session::Session(Context& context, asio::io_context& ioContext, Strand& strand, std::uint32_t id,
                 const IpEndpoint& client, const IpEndpoint& front, std::string identity)
    : context(context), strand(strand), socket(ioContext), id(id), client(client), front(front),
      identity(std::move(identity)), started(context.now()), timer(ioContext) {}

// May run on any worker thread once the last handler has let go. Our own
// entry has expired by now; a live entry under the same key belongs to a
// newer session and stays.
Session::~Session() {
    releaseDescriptor();
    // The stores are cleared on the strand when the session ends; only a
    // session whose local connection never came up still holds frames here.
    if (recvQueue.beyondGap() > 0)
        context.metrics.gapFrames -= recvQueue.beyondGap();
    if (!sentPackets.empty())
        context.metrics.unacknowledgedBytes -= sentPackets.bytes();
    context.sessions.eraseIfExpired(id, identity);
}

// --- links ---------------------------------------------------------------------

// The link's attachment, if it has one. Attachments of links that are gone,
// and of links that neither follow the session nor wait for it any more, are
// dropped on the way.
std::vector<std::shared_ptr<Attachment>>::iterator
Session::attachmentOf(const std::shared_ptr<Proxy>& proxy) {
    for (auto entry = attachments.begin(); entry != attachments.end();) {
        if ((*entry)->linkGone() || (!(*entry)->following() && !(*entry)->held())) {
            entry = attachments.erase(entry);
            continue;
        }
        if ((*entry)->isOf(proxy))
            return entry;
        ++entry;
    }
    return attachments.end();
}

void Session::addProxy(const std::shared_ptr<Proxy>& proxy) {
    logLine("[Session ", id, "] addProxy");
    auto entry = attachmentOf(proxy);
    if (entry != attachments.end() && (*entry)->following())
        return;
    std::shared_ptr<Attachment> attachment;
    if (entry != attachments.end()) {
        // Held before it followed: it now follows after the links that did.
        attachment = std::move(*entry);
        attachments.erase(entry);
    } else {
        attachment = std::make_shared<Attachment>(proxy, weak_from_this(), id);
    }
    attachment->follow();
    attachments.push_back(attachment);
    leaveLinkless();
    // Everything the client has not acknowledged yet, in order, then every
    // later frame, taken from sentPackets as the link drains.
    proxy->follow(attachment);
}

// A link that waits for the session keeps its attachment until it is
// offered its turn.
void Session::removeProxy(const std::shared_ptr<Proxy>& proxy) {
    logLine("[Session ", id, "] removeProxy");
    auto entry = attachmentOf(proxy);
    if (entry != attachments.end()) {
        const auto attachment = *entry;
        if (attachment->held())
            attachment->unfollow();
        else
            attachments.erase(entry);
        proxy->unfollow(attachment);
    }
    linkEnded();
}

// Called as links end, so that no one has to look for sessions without one.
void Session::linkEnded() {
    if (!terminated && !hasOpenLink())
        enterLinkless();
}

// Does not prune the list: a link ending may be told while the session walks it.
bool Session::hasOpenLink() const {
    for (const auto& attachment : attachments)
        if (auto link = attachment->link(); link && attachment->following() && link->isOpen())
            return true;
    return false;
}

// Only sessions that hold a local connection: a closing one has given its
// descriptor back, and its linger limit bounds it.
void Session::enterLinkless() {
    if (linkless || tailOnly || !holdsDescriptor)
        return;
    linkless = true;
    linklessPlace = context.linkless.add(shared_from_this(), context.now());
}

void Session::leaveLinkless() {
    if (!linkless)
        return;
    linkless = false;
    context.linkless.remove(linklessPlace);
}

void Session::abandon(const char* reason, std::chrono::steady_clock::time_point since) {
    linkless = false; // the index gave up its entry
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(context.now() - since);
    logLine("[Session ", id, "] ", reason, "no live link for ", seconds.count(), " s");
    terminate();
}

void Session::evict() {
    logLine("[Session ", id, "] evicted: memory budget exceeded, ", charge.bytes(), " bytes held");
    context.metrics.sessionEnded(SessionEnd::EvictedMemory);
    evicted = true;
    terminate();
}

// Links get the frames they have not sent yet, then the session end, unless
// the session is evicted: then the memory goes at once. Once only: a later
// call (the cancelled local read, a failed write) would send each link a
// second end, which may reach the client of a newer session under the id.
// The write in flight keeps its own references.
void Session::terminate() {
    if (terminated)
        return;
    // Frames already taken reach the local server before its connection ends.
    flushWrite();
    terminated = true;
    logLine("[Session ", id, "] terminate");
    // A copy: a link's end may reach back into the list.
    const auto attached = attachments;
    for (const auto& attachment : attached)
        if (auto link = attachment->link(); link && attachment->following())
            link->endSession(*this, attachment, !evicted);
    unregister();
    leaveLinkless();
    ErrorCode ignored;
    socket.close(ignored);
    timer.cancel();
    releaseDescriptor();
    charge.retire();
    clearRecvQueue();
    context.metrics.unacknowledgedBytes -= sentPackets.bytes();
    sentPackets.clear();
    recvBytes = 0;

    // Nothing will drain the stores any more: let waiting links read on
    // (their packets are answered with session ends).
    resumeProxies();
    readHeld = false;
}

// The local connection ended (the application closed it, or it failed):
// the frames the application sent are whole, and the client may be
// re-attaching to take them. They stay, without the local descriptor, until
// the client has acknowledged them all (then the session ends as usual) or
// the linger limit passes. What the client sends meanwhile has nowhere to go.
void Session::closeLocal() {
    if (terminated || tailOnly)
        return;
    // Whole frames read before a hold are the application's as well.
    draining = true;
    consumeFrames();
    if (terminated)
        return;
    if (sentPackets.empty()) {
        context.metrics.sessionEnded(SessionEnd::LocalClose);
        terminate();
        return;
    }
    tailOnly = true;
    logLine("[Session ", id, "] closing, ", sentPackets.size(), " frames unacknowledged");
    leaveLinkless();
    ErrorCode ignored;
    socket.close(ignored);
    releaseDescriptor();
    writeScheduled = false;
    charge.remove(recvBytes);
    clearRecvQueue();
    recvBytes = 0;
    readHeld = false;
    timer.expires_after(context.lingerLimit());
    timer.async_wait(viaStrand(
        strand, [self = shared_from_this()](const ErrorCode& error) { self->onLinger(error); }));
    // Waiting links read on: their packets are taken (and dropped) now; the
    // last acknowledgement may be among them.
    resumeProxies();
}

void Session::onLinger(const ErrorCode& error) {
    if (error || terminated)
        return;
    logLine("[Session ", id, "] linger limit reached, ", sentPackets.size(),
            " frames unacknowledged");
    context.metrics.sessionEnded(SessionEnd::LingerLimit);
    terminate();
}

void Session::clearRecvQueue() {
    context.metrics.gapFrames -= recvQueue.beyondGap();
    recvQueue.clear();
}

void Session::releaseDescriptor() {
    if (holdsDescriptor) {
        holdsDescriptor = false;
        --context.localConnections;
    }
}

void Session::unregister() {
    context.sessions.eraseIfOurs(id, identity, weak_from_this());
}

// --- local server connection -----------------------------------------------------

ClientId Session::clientId() const {
    return identity.empty() ? ClientId{{}, client.budgetKey()} : ClientId{identity, {}};
}

// The first bytes the application reads: by default a marker and four bytes
// of address, which an IPv6 client fills with 0.0.0.0; with
// BRAID_CLIENT_ADDRESS=proxy-v2 a PROXY v2 header naming the client whole.
wire::Bytes Session::preamble() const {
    if (context.settings.clientAddressForm == ClientAddressForm::ProxyV2)
        return wire::proxyHeader(client, front);
    return wire::preamble(wire::clientIpFromBytes(client.ipv4().data()));
}

void Session::start(std::uint16_t port) {
    if (!identity.empty())
        logLine("[Session ", id, "] client identity: ", logs::quoted(identity));
    // The four-byte preamble cannot name this client: the log does.
    if (client.nativeV6())
        logLine("[Session ", id, "] client address: ", client.toString());
    logLine("[Session ", id, "] start, port: ", port);
    localPort = port;
    charge.open(clientId(), weak_from_this());
    charge.add(bounds::kSessionCost);
    ++context.localConnections;
    holdsDescriptor = true;
    const tcp::endpoint local = context.localEndpoint(port);
    socket.async_connect(
        local, viaStrand(strand, [self = shared_from_this(), port](const ErrorCode& error) {
            self->onConnect(error, port);
        }));
}

void Session::onConnect(const ErrorCode& error, std::uint16_t port) {
    // Ended while connecting (closing the socket cut the connect short, or
    // came just after it completed): nothing failed, and nothing is to follow.
    if (terminated)
        return;
    if (error) {
        errorLine("Can't establish connection with local server (port ", port, ")");
        ++context.metrics.localConnectFailures;
        context.metrics.sessionEnded(SessionEnd::LocalConnectFailed);
        leaveLinkless();
        return;
    }
    logLine("[Session ", id, "] connected to remote server");

    ErrorCode failure, optionError;
    socket.set_option(tcp::no_delay(true), optionError);
    if (optionError)
        failure = optionError;
    socket.set_option(asio::socket_base::send_buffer_size(65536), optionError);
    if (optionError)
        failure = optionError;
    socket.set_option(asio::socket_base::receive_buffer_size(65536), optionError);
    if (optionError)
        failure = optionError;
    if (failure)
        errorLine("[Session ", id, "] start error: ", failure.message());

    writePreamble(wire::makePacket(preamble()), 0, port);
}

// Through the gather like every local write, so that how much of it is out
// is known between handlers (a handover carries it).
void Session::writePreamble(Packet preamble, std::size_t written, std::uint16_t port) {
    gather.clear();
    sending.assign(1, preamble);
    gather.add(preamble);
    gather.skip(written);
    sendGathered(socket, gather,
                 viaStrand(strand, [self = shared_from_this(), port](const ErrorCode& error) {
                     self->onPreamble(error, port);
                 }));
}

void Session::onPreamble(const ErrorCode& error, std::uint16_t port) {
    if (terminated)
        return;
    gather.clear();
    sending.clear();
    if (error) {
        errorLine("Can't send real IP to local server (port ", port, ")");
        ++context.metrics.localConnectFailures;
        context.metrics.sessionEnded(SessionEnd::LocalConnectFailed);
        leaveLinkless();
        return;
    }
    connected = true;
    readSome();
    if (canDrain())
        write();
}

// --- upstream ------------------------------------------------------------------------

bool Session::onProxyPacket(std::uint32_t packetId, std::uint32_t last, wire::FrameView frame,
                            bool force, WriteBatch& writes) {
    packetLine("[Session ", id, "] onProxyPacket, id: ", packetId, " (", recvQueue.next(),
               ") last: ", last, " (", nextSendId, ") size: ", frame.size);
    ++context.metrics.upstreamPackets;
    return offer(packetId, last, frame, force, writes);
}

// A packet is taken when the store has room, and beyond it when it is the one
// the local server waits for (the store cannot drain without it), or when the
// local read waits for acknowledgements (they ride on these packets), up to
// the hard cap. Its acknowledgement is applied before the room is looked at,
// so it counts whether the packet is taken or its link held; a copy of a
// packet delivered already is dropped before it.
bool Session::offer(std::uint32_t packetId, std::uint32_t last, wire::FrameView frame, bool force,
                    WriteBatch& writes) {
    // An acknowledgement of a frame this session never numbered comes from
    // the client of another session under the same id (one this process lost
    // in a restart, or one on another process): applied, it would make the
    // client drop our frames as copies of its old ones. Ended instead.
    if (!terminated && last >= nextSendId) {
        errorLine("[Session ", id, "] incarnation mismatch: acknowledgement ", last,
                  " beyond last sent packet ", nextSendId - 1);
        context.metrics.sessionEnded(SessionEnd::Incarnation);
        terminate();
        return true;
    }
    if (terminated)
        return true; // nowhere to go
    if (tailOnly) {
        // Only its acknowledgement counts; the last one ends the session.
        acknowledge(last);
        if (sentPackets.empty()) {
            context.metrics.sessionEnded(SessionEnd::TailAcknowledged);
            terminate();
        }
        return true;
    }
    if (packetId < recvQueue.next()) {
        ++context.metrics.duplicatePackets;
        return true; // delivered already
    }

    acknowledge(last);

    if (recvQueue.contains(packetId)) {
        ++context.metrics.duplicatePackets;
        return true; // a copy from another link is queued already
    }
    const bool room = recvBytes < context.limits.sessionBytes ||
                      (readHeld && recvBytes < context.limits.sessionHardBytes());
    if (!force && !room && packetId != recvQueue.next())
        return false;

    Packet data = wire::makePacket(frame.data, frame.size);
    context.metrics.gapFrames -= recvQueue.beyondGap();
    recvQueue.insert(packetId, data);
    context.metrics.gapFrames += recvQueue.beyondGap();
    recvBytes += bounds::cost(data);
    charge.add(bounds::cost(data));
    if (packetId == recvQueue.next() && connected)
        scheduleWrite(writes);
    return true;
}

// The write of what was taken starts once the link that took it has taken
// every packet of its read. Every offer comes from a link's handler (its
// read, or its held packet's turn), which owns the batch and flushes it
// before it returns, so the session needs no deferred handler of its own (a
// strand handler more per read) and no fallback: with the batch in the
// signature, no caller can offer without one.
void Session::scheduleWrite(WriteBatch& writes) {
    if (writing || writeScheduled)
        return;
    writeScheduled = true;
    writes.add(*this);
}

void Session::flushWrite() {
    if (!writeScheduled)
        return;
    writeScheduled = false;
    if (!writing && canDrain())
        write();
}

std::shared_ptr<Attachment> Session::holdProxy(const std::shared_ptr<Proxy>& proxy) {
    auto entry = attachmentOf(proxy);
    if (entry == attachments.end())
        entry = attachments.insert(attachments.end(),
                                   std::make_shared<Attachment>(proxy, weak_from_this(), id));
    (*entry)->hold(++holds, context.now());
    return *entry;
}

// The store can drain by itself: the frame the local server waits for is in
// it (and being written or due to be, once connected).
bool Session::canDrain() const {
    return recvQueue.runLength() > 0;
}

// Every waiting link, in the order they were held, offers its packet again;
// those still not taken wait on. Each in a handler of its own: a packet it
// acts on may end another session (or this one), which must not happen
// inside this session's handler. The handler keeps the attachment: until the
// link has had its turn, one that does not follow the session neither
// follows nor waits, and the session drops it from its list when it next
// looks (another link attaching); the link still finds its session by it.
void Session::resumeProxies() {
    // Nothing was held since the last call: nothing is held now (every
    // local write's completion asks).
    if (resumed == holds)
        return;
    resumed = holds;
    std::vector<std::shared_ptr<Attachment>> waiting;
    for (const auto& attachment : attachments)
        if (attachment->held()) {
            attachment->unhold();
            waiting.push_back(attachment);
        }
    std::sort(waiting.begin(), waiting.end(),
              [](const auto& a, const auto& b) { return a->heldTurn() < b->heldTurn(); });
    for (auto& attachment : waiting)
        if (auto link = attachment->link())
            asio::post(strand, [link = std::move(link), attachment = std::move(attachment)] {
                link->resume();
            });
}

// Writes the run of consecutive frames from recvQueue.next() on in one write; the
// local server sees them in id order.
void Session::write() {
    assert(!writing && canDrain());
    writing = true;
    gather.clear();
    sending.clear();
    gather.addFrom(recvQueue.run(), sending);
    sendGathered(socket, gather,
                 viaStrand(strand, [self = shared_from_this()](const ErrorCode& error) {
                     self->onSent(error);
                 }));
}

void Session::onSent(const ErrorCode& error) {
    writing = false;
    // Cut short by the session's own end or close: nothing failed.
    if (terminated || tailOnly)
        return;
    if (error) {
        logLine("[Session ", id, "] onSent error: ", error.message());
        closeLocal();
        return;
    }
    // The frames just written lead the queue, from recvQueue.next() on.
    assert(recvQueue.runLength() >= sending.size());
    std::size_t written = 0;
    for (std::size_t i = 0; i < sending.size(); ++i)
        written += bounds::cost(recvQueue.takeFirst());
    const std::size_t payload = gather.totalBytes() - sending.size() * wire::kLengthSize;
    upstreamPayload += payload;
    context.metrics.upstreamPayloadBytes += payload;
    recvBytes -= written;
    charge.remove(written);
    gather.clear();
    sending.clear();
    if (recvQueue.next() == wire::kSessionEndId) {
        // Every upstream id has been delivered: a later packet could only
        // be taken for a copy of one.
        errorLine("[Session ", id, "] upstream packet ids exhausted");
        context.metrics.sessionEnded(SessionEnd::IdsExhausted);
        terminate();
        return;
    }
    if (canDrain())
        write();
    // Waiting links read on once the store is below half its limit, or at
    // once when the store is stuck behind a gap: one of them may hold the
    // packet that fills it.
    if (recvBytes < context.limits.sessionBytes / 2 || !canDrain())
        resumeProxies();
}

void Session::acknowledge(std::uint32_t last) {
    const std::size_t acknowledged = sentPackets.acknowledge(last);
    context.metrics.unacknowledgedBytes -= acknowledged;
    charge.remove(acknowledged);
    if (readHeld && sentPackets.isBelowHalf()) {
        readHeld = false;
        timer.cancel();
        // Frames read before the hold come first; posted, so that the link
        // whose packet brought the acknowledgement finishes its own work.
        asio::post(strand, [self = shared_from_this()] { self->resumeRead(); });
    }
}

// --- downstream ------------------------------------------------------------------------

// One read takes whatever the local server has sent; every complete frame in
// it is numbered, stored and fanned out before the next read.
void Session::readSome() {
    // Read on the strand only: a handover takes the connection and the
    // reader's bytes between two handlers.
    reader.readSomeHere(
        socket, true,
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onRead(error, n);
        }));
    charge.track(inboxCharge, reader.capacity());
}

void Session::onRead(const ErrorCode& error, std::size_t n) {
    // Cut short by the session's own end, or read just before it: nowhere to go.
    if (terminated || tailOnly)
        return;
    if (error) {
        // Named after the part of a frame the stream ended in.
        logLine("[Session ", id,
                reader.hasLength() ? "] onPacket error: " : "] onHeader error: ", error.message());
        closeLocal();
        return;
    }
    reader.commit(n);
    if (!consumeFrames())
        return;
    reader.settle();
    readSome();
}

// Frames read before a hold, then reading on.
void Session::resumeRead() {
    if (readHeld || terminated || tailOnly)
        return;
    if (consumeFrames())
        readSome();
}

// Each complete frame becomes a downstream data frame: the 14 header bytes of
// the tunnel frame, then the local-server frame unchanged. False when the
// session ended, or its read is held (the frames behind wait in the reader).
bool Session::consumeFrames() {
    bool stored = false;
    bool goOn = true;
    while (reader.hasLength()) {
        const std::size_t size = reader.frameLength();
        if (size == 0 || size > wire::kMaxLocalPayload) {
            errorLine("[Session ", id, "] wrong packet size: ", size);
            context.metrics.sessionEnded(SessionEnd::LocalBadFrame);
            terminate();
            return false;
        }
        if (!reader.hasFrame())
            break;
        if (nextSendId == wire::kSessionEndId) {
            // The next id would read as a session end on the client side.
            errorLine("[Session ", id, "] downstream packet ids exhausted");
            context.metrics.sessionEnded(SessionEnd::IdsExhausted);
            terminate();
            return false;
        }
        auto bytes = wire::PacketBuffer::make(kSizeOffset + wire::kLengthSize + size);
        std::memcpy(bytes->data() + kSizeOffset, reader.frame() - wire::kLengthSize,
                    wire::kLengthSize + size);
        reader.popFrame();
        downstreamPayload += size;
        context.metrics.downstreamPayloadBytes += size;
        ++context.metrics.downstreamPackets;
        const std::uint32_t packetId = nextSendId++;
        wire::writeDataHeader(bytes->data(), id, packetId, recvQueue.next() - 1);
        Packet packet = std::move(bytes);
        context.metrics.unacknowledgedBytes += bounds::cost(packet);
        charge.add(bounds::cost(packet));
        sentPackets.push(std::move(packet));
        stored = true;
        // The client has too much unacknowledged: the local server waits (TCP
        // backpressure) until acknowledgements bring the store below half
        // the limit.
        if (sentPackets.isFull() && !draining) {
            goOn = false;
            break;
        }
    }
    if (stored)
        fanOut();
    if (!goOn && !terminated)
        holdRead();
    return goOn && !terminated;
}

// Every link of the session takes the new frames as its client reads.
void Session::fanOut() {
    for (auto entry = attachments.begin(); entry != attachments.end();) {
        if (auto link = (*entry)->link()) {
            if ((*entry)->following())
                link->sendStored();
            ++entry;
        } else {
            entry = attachments.erase(entry);
        }
    }
}

// While the read waits for acknowledgements, the links must go on reading:
// the acknowledgements ride on their packets.
void Session::holdRead() {
    ++context.metrics.downstreamHolds;
    readHeld = true;
    watchLocal();
    resumeProxies();
}

// The timer's handler owns the session while no read does.
void Session::watchLocal() {
    timer.expires_after(context.limits.watchInterval);
    timer.async_wait(viaStrand(
        strand, [self = shared_from_this()](const ErrorCode& error) { self->onWatch(error); }));
}

// The local server's end of stream waits behind the frames not read (and,
// behind a full receive window, in its own send queue); its socket's state
// shows it. Then everything it sent is read, whatever the limit, and the end
// of stream ends the session as usual.
void Session::onWatch(const ErrorCode& error) {
    if (error || !readHeld || terminated)
        return;
    if (!tcpState::ended(socket) && !tcpState::peerClosed(socket)) {
        watchLocal();
        return;
    }
    draining = true;
    readHeld = false;
    resumeRead();
}

// --- the admin view ----------------------------------------------------------------

// Figures of the session's own, cheap to read: a page of sessions is built
// in one turn of the strand. Stored bytes are counted as the budget counts
// them: each frame's bytes and its bookkeeping.
void Session::describe(JsonWriter& json, std::chrono::steady_clock::time_point now) const {
    const auto secondsSince = [now](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration<double>(now - since).count();
    };
    json.beginObject();
    json.key("id");
    json.value(std::uint64_t{id});
    if (!identity.empty()) {
        json.key("identity");
        json.value(identity);
    }
    json.key("client");
    json.value(client.addressText());
    json.key("local_port");
    json.value(std::uint64_t{localPort});
    json.key("state");
    json.value(terminated ? "ended" : tailOnly ? "closing" : connected ? "open" : "connecting");
    json.key("age_seconds");
    json.value(secondsSince(started));
    json.key("linkless_seconds");
    if (linkless)
        json.value(secondsSince(linklessPlace->since));
    else
        json.null();

    std::size_t links = 0;
    json.key("links");
    json.beginArray();
    for (const auto& attachment : attachments) {
        const auto link = attachment->link();
        if (!link || !link->isOpen())
            continue;
        if (++links > bounds::kSessionsPageLinks)
            continue;
        json.beginObject();
        json.key("client");
        json.value(link->clientAddress());
        json.key("following");
        json.value(attachment->following());
        json.key("held");
        json.value(attachment->held());
        json.endObject();
    }
    json.endArray();
    json.key("link_count");
    json.value(std::uint64_t{links});

    json.key("upstream_bytes");
    json.value(upstreamPayload);
    json.key("downstream_bytes");
    json.value(downstreamPayload);
    json.key("unacknowledged_frames");
    json.value(std::uint64_t{sentPackets.size()});
    json.key("unacknowledged_bytes");
    json.value(std::uint64_t{sentPackets.bytes()});
    json.key("upstream_queued_frames");
    json.value(std::uint64_t{recvQueue.size()});
    json.key("upstream_queued_bytes");
    json.value(std::uint64_t{recvBytes});
    json.key("gap_frames");
    json.value(std::uint64_t{recvQueue.beyondGap()});
    json.key("local_read_held");
    json.value(readHeld);
    json.endObject();
}

// --- the handover ------------------------------------------------------------------

wire::SessionState Session::handoverState() const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now = context.now();
    wire::SessionState state;
    state.id = id;
    state.client = client;
    state.front = front;
    state.identity = identity;
    state.port = localPort;
    state.stage = tailOnly           ? wire::SessionStage::Tail
                  : connected        ? wire::SessionStage::Connected
                  : !sending.empty() ? wire::SessionStage::Preamble
                                     : wire::SessionStage::Connecting;
    state.nextSendId = nextSendId;
    state.recvNext = recvQueue.next();
    state.sentFirst = sentPackets.firstId();
    state.readHeld = readHeld;
    state.draining = draining;
    if (linkless)
        state.linklessMs = static_cast<std::uint64_t>(
            duration_cast<milliseconds>(now - linklessPlace->since).count());
    if (tailOnly)
        state.lingerMs = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, duration_cast<milliseconds>(timer.expiry() - now).count()));
    state.sent.reserve(sentPackets.size());
    sentPackets.walkFrom(sentPackets.firstId(), [&state](std::uint32_t, const Packet& frame) {
        state.sent.push_back(frame);
        return true;
    });
    std::uint32_t next = recvQueue.next();
    for (const Packet& frame : recvQueue.run())
        state.received.emplace_back(next++, frame);
    for (const auto& [frameId, frame] : recvQueue.framesBeyondGap())
        state.received.emplace_back(frameId, frame);
    if (state.stage == wire::SessionStage::Preamble)
        state.preamble.assign(sending.front()->data(),
                              sending.front()->data() + sending.front()->size());
    if (state.stage == wire::SessionStage::Preamble || writing) {
        state.inFlight = static_cast<std::uint32_t>(sending.size());
        state.written = gather.written();
    }
    const Inbox& unread = reader.buffer();
    state.unread.assign(unread.data(), unread.data() + unread.size());
    state.openedNs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count());
    state.upstreamBytes = upstreamPayload;
    state.downstreamBytes = downstreamPayload;
    return state;
}

std::shared_ptr<Session> Session::restore(Context& context, asio::io_context& ioContext,
                                          Strand& strand, wire::SessionState& state,
                                          int descriptor) {
    auto session = std::make_shared<Session>(context, ioContext, strand, state.id, state.client,
                                             state.front, std::move(state.identity));
    Session& s = *session;
    s.localPort = state.port;
    // Both processes read the same monotonic clock: the age goes on.
    if (state.openedNs != 0)
        s.started =
            std::min(s.started, std::chrono::steady_clock::time_point(
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::nanoseconds(state.openedNs))));
    s.upstreamPayload = state.upstreamBytes;
    s.downstreamPayload = state.downstreamBytes;
    if (descriptor >= 0) {
        ErrorCode error;
        s.socket.assign(tcp::v4(), descriptor, error);
        if (error)
            return nullptr;
        ++context.localConnections;
        s.holdsDescriptor = true;
    }
    s.connected = state.stage == wire::SessionStage::Connected;
    s.tailOnly = state.stage == wire::SessionStage::Tail;
    s.nextSendId = state.nextSendId;
    s.recvQueue.restart(state.recvNext);
    for (const auto& [frameId, frame] : state.received) {
        s.recvQueue.insert(frameId, frame);
        s.recvBytes += bounds::cost(frame);
    }
    context.metrics.gapFrames += s.recvQueue.beyondGap();
    s.sentPackets.restart(state.sentFirst);
    for (const Packet& frame : state.sent)
        s.sentPackets.push(frame);
    context.metrics.unacknowledgedBytes += s.sentPackets.bytes();
    s.readHeld = state.readHeld;
    s.draining = state.draining;
    s.reader.restore(state.unread.data(), state.unread.size());
    s.charge.open(s.clientId(), session);
    s.charge.add(bounds::kSessionCost + s.recvBytes + s.sentPackets.bytes());
    s.charge.track(s.inboxCharge, s.reader.capacity());
    context.sessions.insert(s.id, s.identity, session);
    return session;
}

void Session::serveHandedOver(const wire::SessionState& state,
                              std::chrono::steady_clock::time_point linklessSince) {
    if (holdsDescriptor && !tailOnly) {
        linkless = true;
        linklessPlace = context.linkless.add(shared_from_this(), linklessSince);
    }
    switch (state.stage) {
    case wire::SessionStage::Connecting:
        socket.async_wait(tcp::socket::wait_write,
                          viaStrand(strand, [self = shared_from_this()](const ErrorCode& error) {
                              self->onConnectTaken(error);
                          }));
        break;
    case wire::SessionStage::Preamble:
        // The rest of the preamble begun, in the form it was begun in.
        writePreamble(wire::makePacket(state.preamble), state.written, localPort);
        break;
    case wire::SessionStage::Connected:
        if (state.inFlight > 0)
            resumeWrite(state.inFlight, state.written);
        else if (canDrain())
            write();
        if (readHeld)
            watchLocal();
        else
            resumeRead();
        break;
    case wire::SessionStage::Tail:
        timer.expires_after(std::chrono::milliseconds(state.lingerMs));
        timer.async_wait(viaStrand(strand, [self = shared_from_this()](const ErrorCode& error) {
            self->onLinger(error);
        }));
        break;
    }
}

// The connect was in progress: writable means it is done, one way or the
// other. Its error may have been taken by the other process's look at it;
// a socket without a peer failed all the same.
void Session::onConnectTaken(const ErrorCode& error) {
    ErrorCode failure = error;
    if (!failure) {
        int code = 0;
        socklen_t size = sizeof code;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &code, &size) == 0 &&
            code != 0)
            failure.assign(code, boost::system::system_category());
        else
            socket.remote_endpoint(failure);
    }
    onConnect(failure, localPort);
}

// The write in flight when the other process stopped: its first `frames`
// frames of the run, `written` bytes of them out already.
void Session::resumeWrite(std::size_t frames, std::size_t written) {
    writing = true;
    gather.clear();
    sending.clear();
    for (std::size_t i = 0; i < frames; ++i) {
        sending.push_back(recvQueue.run()[i]);
        gather.add(sending.back());
    }
    gather.skip(written);
    sendGathered(socket, gather,
                 viaStrand(strand, [self = shared_from_this()](const ErrorCode& error) {
                     self->onSent(error);
                 }));
}
