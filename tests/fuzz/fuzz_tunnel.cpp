// braid-connect's link input: what a hostile stand-in for braid sends on the
// links of one session, into a real ClientSession and its ClientLinks, over
// loopback sockets that the target accepts, writes and reads itself, with the
// client application's connection on another. Honest frames (braid-forward's
// Hello, data frames of the session, ping replies, session ends), a new
// session's Hello under the same id, arbitrary bytes, and link resets and
// closes, in any order and on any link; several steps' bytes may go out in
// one write.
//
// What must hold whatever arrives: the bytes the client application receives
// are, in order, the stream bodies braid sent for packets 2, 3, ... (some
// copy of each, once); what braid-connect sends up on any link is its own
// numbering of what the application sent (the same body under the same id
// everywhere, in order, a prefix of the application's bytes); no fault; and
// once the I/O context is gone the session and its links are too, and every
// descriptor they held is closed.
//
// Input: one byte of flags (bits 0-1: links - 1, at most 3), then steps of an
// operation byte (bits 0-2: what, bits 3-4: which link, bit 7: the bytes wait
// for the next step's, in one write) and its operands.
#include "frames.h"
#include "harness.h"
#include "preamble.h"
#include "stream_protocol.h"

#include "client_session.h"
#include "forward_session.h"
#include "seen_nonces.h"

#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>

namespace {

using namespace fuzz;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::uint32_t kSession = 7;
// Not 127.0.0.1: the harness sends every connection to 127.0.0.1 elsewhere.
constexpr std::uint32_t kStandIn = 0x7F000002;

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int listenOn(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kStandIn);
    socklen_t size = sizeof address;
    check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
              ::listen(fd, 16) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0,
          "cannot listen on 127.0.0.2");
    port = ntohs(address.sin_port);
    return fd;
}

// The descriptors open now, each with what it is ("socket:[123]").
std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return open;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) < 0)
            continue;
        open.emplace(static_cast<int>(fd), target);
    }
    ::closedir(dir);
    return open;
}

// One end of a socket the target writes and reads itself.
struct End {
    int fd = -1;
    Bytes out, in, sent; // queued, received, everything written
    bool ended = false;
    bool held = false; // bytes wait for the next step's

    bool pump() {
        if (fd < 0)
            return false;
        bool moved = false;
        if (!held && !out.empty()) {
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent.insert(sent.end(), out.begin(), out.begin() + n);
                out.erase(out.begin(), out.begin() + n);
                moved = true;
            } else if (n < 0 && errno != EAGAIN) {
                out.clear();
            }
        }
        std::uint8_t chunk[65536];
        while (!ended) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                in.insert(in.end(), chunk, chunk + n);
                moved = true;
            } else if (n == 0 || errno != EAGAIN) {
                ended = moved = true;
            } else {
                break;
            }
        }
        return moved;
    }
    void close(bool reset) {
        if (fd < 0)
            return;
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd);
        fd = -1;
    }
};

// The frames of a byte stream, length field included.
std::vector<Bytes> framesOf(const Bytes& stream) {
    std::vector<Bytes> frames;
    for (std::size_t at = 0; stream.size() - at >= wire::kLengthSize;) {
        const std::size_t length = wire::readU16(stream.data() + at);
        if (stream.size() - at < wire::kLengthSize + length)
            break;
        frames.emplace_back(stream.begin() + at, stream.begin() + at + wire::kLengthSize + length);
        at += wire::kLengthSize + length;
    }
    return frames;
}

// A data frame's stream frame (kind and body), when the frame is one of the
// session's data packets with a consistent size.
std::optional<Bytes> streamOf(const Bytes& frame, std::uint32_t& packetId) {
    const std::size_t length = frame.size() - wire::kLengthSize;
    if (length < wire::kDataHeaderSize)
        return std::nullopt;
    const auto header = wire::readPacketHeader(frame.data() + wire::kLengthSize);
    const std::size_t size = wire::readU16(frame.data() + wire::kLengthSize + wire::kHeaderSize);
    if (header.sessionId != kSession || size + wire::kDataHeaderSize != length)
        return std::nullopt;
    packetId = header.packetId;
    return Bytes(frame.begin() + wire::kLengthSize + wire::kDataHeaderSize, frame.end());
}

// The bytes the application received are the Data bodies of packets 2, 3,
// ... in order, each of some copy sent on some link (End and Nop frames
// carry none): followed through every copy, some course reaches the end.
void checkDelivered(const Bytes& received, const std::map<std::uint32_t, std::set<Bytes>>& sent) {
    std::set<std::size_t> at = {0}; // where packet `id`'s bytes may begin
    for (std::uint32_t id = 2; !at.empty(); ++id) {
        if (at.count(received.size()))
            return;
        const auto copies = sent.find(id);
        if (copies == sent.end())
            break;
        std::set<std::size_t> next;
        for (const std::size_t from : at) {
            for (const Bytes& copy : copies->second) {
                const auto kind =
                    copy.empty() ? wire::Stream{} : static_cast<wire::Stream>(copy[0]);
                if (kind == wire::Stream::End || kind == wire::Stream::Nop) {
                    next.insert(from);
                    continue;
                }
                if (kind != wire::Stream::Data || copy.size() < 2)
                    continue;
                const std::size_t body = copy.size() - 1;
                const std::size_t n = std::min(body, received.size() - from);
                if (!std::equal(copy.begin() + 1, copy.begin() + 1 + n, received.begin() + from))
                    continue;
                if (n < body)
                    return; // the rest of this copy is still on its way
                next.insert(from + n);
            }
        }
        at = std::move(next);
    }
    check(at.count(received.size()) > 0, "the application received ", received.size(),
          " bytes that are not braid's data in order");
}

// Runs the io context and every socket until nothing moves.
template <class Accept>
void settleAll(asio::io_context& io, std::vector<End*>& ends, const Accept& accept) {
    const std::clock_t deadline = std::clock() + 10 * CLOCKS_PER_SEC;
    for (int quiet = 0; quiet < 2;) {
        if (io.stopped())
            io.restart();
        bool moved = io.poll() > 0;
        moved |= accept(ends);
        for (End* end : ends)
            moved |= end->pump();
        if (!moved)
            for (End* end : ends)
                moved = moved || (end->fd >= 0 && travelling(end->fd, !end->ended));
        quiet = moved ? 0 : quiet + 1;
        check(std::clock() < deadline, "the program did not settle");
    }
}

int acceptOne(int listener) {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 1000; ++tries)
        fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    check(fd >= 0, "no connection to accept");
    return fd;
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kStandIn);
    to.sin_port = htons(port);
    check(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "cannot connect");
    setNonBlocking(fd);
    return fd;
}

// braid-forward's side: one tunnel from braid (the real-IP preamble, then
// the client's stream frames) into a real ForwardSession, and the backend it
// connects to. The backend receives the Data bodies of the client's stream
// in order up to its End, an Abort or a fault, and nothing else; what goes
// back is braid-forward's Hello, then the backend's bytes in order.
//
// Steps: an operation byte (bits 0-2 what, bit 6 the variant, bit 7 the
// bytes wait for the next step's) and its operands.
void runForward(Input& input) {
    Bytes tunnelSent;
    End tunnel, backend;
    std::weak_ptr<tools::ForwardSession> watched;
    tools::SeenNonces nonces;
    {
        auto io = std::make_unique<asio::io_context>();
        std::uint16_t tunnelPort = 0, backendPort = 0;
        const int tunnels = listenOn(tunnelPort);
        const int backends = listenOn(backendPort);
        tools::ForwardOptions options;
        options.backend = {"127.0.0.2", std::to_string(backendPort)};
        tunnel.fd = connectTo(tunnelPort);
        tcp::socket accepted(*io, tcp::v4(), acceptOne(tunnels));
        ::close(tunnels);
        auto session =
            std::make_shared<tools::ForwardSession>(*io, std::move(accepted), options, nonces, 1);
        watched = session;
        session->start();
        session.reset();
        const auto acceptBackend = [&](std::vector<End*>& ends) {
            const int fd = backend.fd < 0 && !backend.ended
                               ? ::accept4(backends, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)
                               : -1;
            if (fd < 0)
                return false;
            backend.fd = fd;
            ends.push_back(&backend);
            return true;
        };
        std::vector<End*> ends = {&tunnel};
        settleAll(*io, ends, acceptBackend);

        std::uint8_t nonce[wire::kHelloNonceSize] = {8, 7, 6, 5, 4, 3, 2, 1};
        int waits = 0;
        while (!input.empty()) {
            const std::uint8_t op = input.byte();
            Bytes bytes;
            switch (op & 7) {
            case 0:
                bytes = (op & 0x40) ? Bytes{0xFE, 0xFF, 10, 0, 0, 1} : Bytes{1, 2, 3, 4, 5, 6};
                break;
            case 1:
                nonce[0] = input.byte();
                bytes = wire::streamLocalFrame(wire::Stream::Hello, nonce, sizeof nonce);
                break;
            case 2: { // a Data frame
                Bytes body((op & 0x40) ? 4096 + 64 * input.byte() : input.byte());
                for (std::size_t i = 0; i < body.size(); ++i)
                    body[i] = static_cast<std::uint8_t>(tunnelSent.size() + i);
                bytes = wire::streamLocalFrame(wire::Stream::Data, body.data(), body.size());
                break;
            }
            case 3: // another kind, or an acknowledgement alone
                if (op & 0x40)
                    bytes = {0, 0};
                else
                    bytes = wire::streamLocalFrame(static_cast<wire::Stream>(input.byte() % 7),
                                                   nullptr, 0);
                break;
            case 4:
                bytes.resize(input.byte());
                for (auto& byte : bytes)
                    byte = input.byte();
                break;
            case 5: { // the backend sends, or ends its stream
                const std::size_t n = input.byte();
                if (n == 0 && backend.fd >= 0)
                    ::shutdown(backend.fd, SHUT_WR);
                for (std::size_t i = 0; i < n; ++i)
                    backend.out.push_back(
                        static_cast<std::uint8_t>(backend.sent.size() + backend.out.size()));
                break;
            }
            case 6:
                if (waits++ < 2)
                    io->run_for(std::chrono::milliseconds(150));
                break;
            default: // braid closes the tunnel
                tunnel.close(op & 0x40);
                break;
            }
            if (!bytes.empty())
                tunnel.out.insert(tunnel.out.end(), bytes.begin(), bytes.end());
            tunnel.held = (op & 0x80) != 0;
            settleAll(*io, ends, acceptBackend);
            tunnelSent = tunnel.sent;

            // The reference: the preamble, then the client's Hello first,
            // then Data bodies up to an End, an Abort or anything else.
            Bytes expected;
            if (tunnelSent.size() >= wire::kPreambleSize &&
                wire::readU16(tunnelSent.data()) == wire::kPreambleMarker) {
                const Bytes frames(tunnelSent.begin() + wire::kPreambleSize, tunnelSent.end());
                bool greeted = false;
                for (const Bytes& frame : framesOf(frames)) {
                    const std::size_t length = frame.size() - wire::kLengthSize;
                    if (length == 0)
                        continue;
                    const auto kind = static_cast<wire::Stream>(frame[wire::kLengthSize]);
                    if (!greeted) {
                        if (kind != wire::Stream::Hello || length != 1 + wire::kHelloNonceSize)
                            break;
                        greeted = true;
                    } else if (kind == wire::Stream::Data && length > 1) {
                        expected.insert(expected.end(), frame.begin() + 3, frame.end());
                    } else if (kind != wire::Stream::Nop) {
                        break;
                    }
                }
            }
            check(backend.in.size() <= expected.size() &&
                      std::equal(backend.in.begin(), backend.in.end(), expected.begin()),
                  "the backend received ", backend.in.size(),
                  " bytes that are not the client's stream in order");
            // Back: braid-forward's Hello, then the backend's bytes.
            const auto back = framesOf(tunnel.in);
            Bytes returned;
            for (std::size_t i = 0; i < back.size(); ++i) {
                const Bytes& frame = back[i];
                check(frame.size() > wire::kLengthSize, "an empty frame back");
                const auto kind = static_cast<wire::Stream>(frame[wire::kLengthSize]);
                check(i > 0 || kind == wire::Stream::Hello, "the first frame back is no Hello");
                if (kind == wire::Stream::Data)
                    returned.insert(returned.end(), frame.begin() + 3, frame.end());
            }
            check(returned.size() <= backend.sent.size() &&
                      std::equal(returned.begin(), returned.end(), backend.sent.begin()),
                  "what went back is not the backend's stream");
            if (tunnel.ended || tunnel.fd < 0)
                break;
        }
        tunnel.close(false);
        backend.close(false);
        ::close(backends);
        io.reset();
    }
    check(watched.expired(), "the session outlived its I/O context");
}

void runConnect(Input& input, std::uint8_t flags) {
    const std::size_t linkCount = 1 + (flags & 3) % 3;
    Bytes appSent;
    std::map<std::uint32_t, std::set<Bytes>> downSent;
    std::vector<End> links;
    End app;
    std::weak_ptr<tools::ClientSession> watched;
    {
        auto io = std::make_unique<asio::io_context>();
        std::uint16_t braidPort = 0, appPort = 0;
        const int braid = listenOn(braidPort);
        const int appListener = listenOn(appPort);

        // braid-connect's own: its options, its figures.
        tools::ConnectContext context;
        for (std::size_t i = 0; i < linkCount; ++i)
            context.options.links.push_back({{"127.0.0.2", std::to_string(braidPort)}, ""});
        context.options.appPort = 9000;

        // The application's connection: its end here, braid-connect's given
        // to the session.
        app.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kStandIn);
        to.sin_port = htons(appPort);
        check(::connect(app.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0,
              "cannot connect the application");
        setNonBlocking(app.fd);
        int accepted = -1;
        while (accepted < 0)
            accepted = ::accept4(appListener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(appListener);
        tcp::socket client(*io, tcp::v4(), accepted);
        bool ended = false;
        auto session = std::make_shared<tools::ClientSession>(*io, std::move(client), context,
                                                              kSession, [&] { ended = true; });
        watched = session;
        session->start();
        session.reset();

        // Runs braid-connect and every socket until nothing moves.
        auto settle = [&] {
            const std::clock_t deadline = std::clock() + 10 * CLOCKS_PER_SEC;
            for (int quiet = 0; quiet < 2;) {
                if (io->stopped())
                    io->restart();
                bool moved = io->poll() > 0;
                for (int fd; (fd = ::accept4(braid, nullptr, nullptr,
                                             SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                    End accepted;
                    accepted.fd = fd;
                    links.push_back(std::move(accepted));
                    moved = true;
                }
                for (auto& link : links)
                    moved |= link.pump();
                moved |= app.pump();
                if (!moved) {
                    for (auto& link : links)
                        moved = moved || (link.fd >= 0 && travelling(link.fd, !link.ended));
                    moved = moved || travelling(app.fd, !app.ended);
                }
                quiet = moved ? 0 : quiet + 1;
                check(std::clock() < deadline, "braid-connect did not settle");
            }
        };
        settle();

        const std::uint8_t hello[wire::kHelloNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8};
        int waits = 0;
        while (!input.empty()) {
            const std::uint8_t op = input.byte();
            End* link = links.empty() ? nullptr : &links[(op >> 3 & 3) % links.size()];
            Bytes bytes;
            switch (op & 7) {
            case 0: // braid-forward's Hello, or a new session's
                bytes = wire::streamDataFrame(kSession, 1, input.byte() & 1, wire::Stream::Hello,
                                              hello, sizeof hello);
                if (op & 0x40)
                    bytes[bytes.size() - 1] ^= 0xFF;
                break;
            case 1: { // a data frame of the session
                const std::uint32_t id = 2 + input.byte() % 16;
                const std::uint32_t last = input.byte() % 4;
                const std::uint8_t kind = 1 + input.byte() % 5;
                Bytes body(input.byte());
                for (std::size_t i = 0; i < body.size(); ++i)
                    body[i] = static_cast<std::uint8_t>(id * 31 + i);
                if (op & 0x40)
                    body.resize(4096 + 256 * (id % 8), static_cast<std::uint8_t>(id));
                bytes = wire::streamDataFrame(kSession, id, last, static_cast<wire::Stream>(kind),
                                              body.data(), body.size());
                break;
            }
            case 2: { // anything
                bytes.resize(input.byte());
                for (auto& byte : bytes)
                    byte = input.byte();
                break;
            }
            case 3:
                bytes = (op & 0x40) ? wire::sessionEnd(kSession) : wire::pingReply();
                break;
            case 4: // the link breaks
                if (link)
                    link->close(op & 0x40);
                break;
            case 5: { // the application sends, or ends its stream
                const std::size_t n = input.byte();
                if (n == 0) {
                    ::shutdown(app.fd, SHUT_WR);
                    break;
                }
                for (std::size_t i = 0; i < n; ++i)
                    app.out.push_back(static_cast<std::uint8_t>(appSent.size() + app.out.size()));
                break;
            }
            case 6: // time passes: back-offs, acknowledgements, pings
                if (waits++ < 2)
                    io->run_for(std::chrono::milliseconds(150));
                break;
            default: // the application stops reading for a while
                app.held = !app.held;
                break;
            }
            if (link && link->fd >= 0 && !bytes.empty()) {
                link->out.insert(link->out.end(), bytes.begin(), bytes.end());
                link->held = op & 0x80;
            }
            if (!(op & 0x80))
                for (auto& l : links)
                    l.held = false;
            settle();
            appSent = app.sent;

            // What braid sent so far, frame by frame on every connection.
            downSent.clear();
            for (const auto& l : links)
                for (const Bytes& frame : framesOf(l.sent)) {
                    std::uint32_t id = 0;
                    if (auto stream = streamOf(frame, id))
                        downSent[id].insert(*stream);
                }
            checkDelivered(app.in, downSent);

            // What braid-connect sent up: one body per id, in order, the
            // application's bytes.
            std::map<std::uint32_t, Bytes> up;
            for (const auto& l : links)
                for (const Bytes& frame : framesOf(l.in)) {
                    std::uint32_t id = 0;
                    auto stream = streamOf(frame, id);
                    // Packet 1 is the Hello, or the Abort of a new session.
                    if (!stream || id <= 1)
                        continue;
                    auto [entry, fresh] = up.emplace(id, *stream);
                    check(fresh || entry->second == *stream, "packet ", id,
                          " went up with two bodies");
                }
            Bytes upstream;
            std::uint32_t expected = 2;
            for (const auto& [id, stream] : up) {
                if (id != expected++)
                    break;
                if (!stream.empty() && stream[0] == static_cast<std::uint8_t>(wire::Stream::Data))
                    upstream.insert(upstream.end(), stream.begin() + 1, stream.end());
            }
            check(upstream.size() <= appSent.size() &&
                      std::equal(upstream.begin(), upstream.end(), appSent.begin()),
                  "what went up is not what the application sent");
            if (ended)
                break;
        }
        for (auto& l : links)
            l.close(false);
        app.close(false);
        ::close(braid);
        io.reset();
    }
    check(watched.expired(), "the session outlived its I/O context");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Compared within the input, not with the first input's: between
    // inputs libFuzzer starts its symbolizer, on pipes it keeps.
    const auto before = openDescriptors();
    Input input(data, size);
    const std::uint8_t flags = input.byte();
    if (flags & 0x80)
        runForward(input);
    else
        runConnect(input, flags);
    std::string left;
    for (const auto& [fd, what] : openDescriptors()) {
        const auto was = before.find(fd);
        if (was == before.end() || was->second != what)
            left += " " + std::to_string(fd) + " (" + what + ")";
    }
    check(left.empty(), "descriptors left open:", left);
    return 0;
}
