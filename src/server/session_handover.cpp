// The session as the handover carries it to another process, and taken up
// there: its core's snapshot and frames, with what the shell has in flight
// (the preamble or the write begun, the bytes read and not framed yet).
#include "handler.h"
#include "server.h"

#include <sys/socket.h>

#include <algorithm>

namespace asio = boost::asio;

namespace {
// The stage as the handover state carries it, and back. An ended session is
// not carried.
wire::SessionStage carriedStage(SessionStage stage) {
    switch (stage) {
    case SessionStage::Connecting:
        return wire::SessionStage::Connecting;
    case SessionStage::Preamble:
        return wire::SessionStage::Preamble;
    case SessionStage::Closing:
        return wire::SessionStage::Tail;
    default:
        return wire::SessionStage::Connected;
    }
}

SessionStage coreStage(wire::SessionStage stage) {
    switch (stage) {
    case wire::SessionStage::Connecting:
        return SessionStage::Connecting;
    case wire::SessionStage::Preamble:
        return SessionStage::Preamble;
    case wire::SessionStage::Tail:
        return SessionStage::Closing;
    case wire::SessionStage::Connected:
        break;
    }
    return SessionStage::Open;
}
} // namespace

wire::SessionState Session::handoverState() const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now = context.now();
    const SessionCore::Snapshot core = this->core.snapshot();
    wire::SessionState state;
    state.id = this->core.sessionId();
    state.client = client;
    state.front = front;
    state.identity = identity;
    state.port = localPort;
    state.stage = carriedStage(core.stage);
    state.nextSendId = core.nextSendId;
    state.recvNext = core.recvNext;
    state.sentFirst = core.sentFirst;
    state.readHeld = core.readHeld;
    state.draining = core.draining;
    if (linkless)
        state.linklessMs = static_cast<std::uint64_t>(
            duration_cast<milliseconds>(now - linklessPlace->since).count());
    if (core.stage == SessionStage::Closing)
        state.lingerMs = static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, duration_cast<milliseconds>(this->core.lingerDeadline() - now).count()));
    const UnackedStore& sent = this->core.unacknowledged();
    state.sent.reserve(sent.size());
    sent.walkFrom(sent.firstId(), [&state](std::uint32_t, const Packet& frame) {
        state.sent.push_back(frame);
        return true;
    });
    std::uint32_t next = core.recvNext;
    for (const Packet& frame : this->core.run())
        state.received.emplace_back(next++, frame);
    for (const auto& [frameId, frame] : this->core.framesBeyondGap())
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
    state.upstreamBytes = core.upstreamPayload;
    state.downstreamBytes = core.downstreamPayload;
    return state;
}

std::shared_ptr<Session> Session::restore(Context& context, asio::io_context& ioContext,
                                          Strand& strand, wire::SessionState& state,
                                          int descriptor) {
    auto session = std::make_shared<Session>(context, ioContext, strand, state.id, state.client,
                                             state.front, std::move(state.identity));
    Session& s = *session;
    s.localPort = state.port;
    const auto now = context.now();
    // Both processes read the same monotonic clock: the age goes on.
    if (state.openedNs != 0)
        s.started =
            std::min(s.started, std::chrono::steady_clock::time_point(
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::nanoseconds(state.openedNs))));
    if (descriptor >= 0) {
        ErrorCode error;
        s.socket.assign(tcp::v4(), descriptor, error);
        if (error)
            return nullptr;
        ++context.localConnections;
        s.holdsDescriptor = true;
    }
    // Charged from the first frame on: the stores' meters charge as they fill.
    s.charge.open(s.clientId(), session);
    s.charge.add(bounds::kSessionCost);
    const SessionCore::Snapshot snapshot{
        coreStage(state.stage), state.nextSendId, state.recvNext,      state.sentFirst,
        state.readHeld,         state.draining,   state.upstreamBytes, state.downstreamBytes};
    s.core.restore(snapshot, now + std::chrono::milliseconds(state.lingerMs));
    for (const auto& [frameId, frame] : state.received)
        s.core.restoreReceived(frameId, frame);
    for (const Packet& frame : state.sent)
        s.core.restoreSent(frame);
    s.reader.restore(state.unread.data(), state.unread.size());
    s.charge.track(s.inboxCharge, s.reader.capacity());
    context.sessions.insert(state.id, s.identity, session);
    return session;
}

void Session::serveHandedOver(const wire::SessionState& state,
                              std::chrono::steady_clock::time_point linklessSince) {
    if (holdsDescriptor && !core.closing()) {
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
        else if (core.canDrain())
            write();
        if (core.readHeld())
            watchLocal();
        else
            resumeRead();
        break;
    case wire::SessionStage::Tail:
        timer.expires_at(core.lingerDeadline());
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
        sending.push_back(core.run()[i]);
        gather.add(sending.back());
    }
    gather.skip(written);
    sendGathered(socket, gather,
                 viaStrand(strand, [self = shared_from_this()](const ErrorCode& error) {
                     self->onSent(error);
                 }));
}
