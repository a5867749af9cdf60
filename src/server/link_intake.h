// What a link reads, apart from its socket: the PROXY v2 header a load
// balancer puts in front of it, then frames. The link's shell owns the
// socket and the reader; it hands the reader here after each read and acts
// on what comes back: more bytes wanted, the header (whom the link carries),
// a packet, or what is wrong with the input.
//
// Once the header is read its part retires: from then on each step is only
// the framing, looked at in place in the read buffer (a packet is never
// copied here). A bad header or frame says what is wrong as an Error, whose
// text() is the link's refusal line.
#pragma once

#include "address.h"
#include "frame_reader.h"
#include "frames.h"
#include "inbox.h"
#include "proxy_header.h"

#include <cstddef>
#include <cstdint>
#include <string>

class LinkIntake {
  public:
    // What is wrong with what the client sent; None when nothing is.
    enum class Fault : std::uint8_t {
        None,
        NotProxy,            // the stream does not start as a PROXY v2 header does
        ProxyHeader,         // proxy: what is wrong with the header
        ShortFrame,          // length: the frame's, below the shortest packet
        DataSizeMissing,     // session, length: a data packet too short for its size field
        DataSizeBeyondFrame, // session, size, length: a size field past its frame
    };

    struct Error {
        Fault fault = Fault::None;
        wire::ProxyError proxy;
        std::uint32_t session = 0;
        std::size_t size = 0;
        std::size_t length = 0; // of the frame, its length field excluded

        explicit operator bool() const { return fault != Fault::None; }
        // The refusal line's words after "[Proxy N] "; empty for None.
        std::string text() const;
    };

    // Whom the link carries, as the PROXY header says.
    struct Header {
        // A LOCAL command: the load balancer's own connection (a health
        // check), with no client behind it and no addresses; the link's own
        // ends stand for client and front.
        bool local = false;
        IpEndpoint client; // the client, and the address it reached
        IpEndpoint front;
        // The name of the client's certificate when the load balancer
        // verified one; empty without (a name with no verified certificate
        // behind it is anyone's claim, and dropped).
        std::string certificateName;
    };

    // One packet at the front of the reader, in place until the reader pops it.
    struct Packet {
        wire::PacketHeader header{};
        wire::Kind kind = wire::Kind::Ping;
        const std::uint8_t* bytes = nullptr; // behind the length field
        std::size_t length = 0;

        // What is wrong with a data packet's size field: nothing when the
        // size field and the payload it announces lie within the frame.
        Error dataError() const {
            if (length < wire::kDataHeaderSize)
                return {Fault::DataSizeMissing, {}, header.sessionId, 0, length};
            const std::size_t size = dataSize();
            if (size > length - wire::kDataHeaderSize)
                return {Fault::DataSizeBeyondFrame, {}, header.sessionId, size, length};
            return {};
        }
        // A data packet's local-server frame (its size field and payload),
        // in place. Only once dataError() has found nothing wrong.
        wire::FrameView data() const {
            return {bytes + wire::kHeaderSize, wire::kLengthSize + dataSize()};
        }

      private:
        std::size_t dataSize() const { return wire::readU16(bytes + wire::kHeaderSize); }
    };

    enum class Step : std::uint8_t { More, Header, Packet, Fault };

    // The header has been read: what follows is frames.
    bool framing() const { return headerRead; }

    // Before framing(): the PROXY header from the front of the inbox.
    // More: not all of it is there yet (nothing is taken). Header: out holds
    // it and the header's bytes are taken; frames follow. Fault: error says
    // what is wrong; nothing more may be read.
    Step readHeader(Inbox& inbox, Header& out, Error& error);

    // Once framing(): the frame at the front of the reader. More: not whole
    // yet. Packet: packet holds it, until the reader pops it. Fault: a frame
    // too short for a packet (error); nothing more may be read.
    static Step readPacket(const FrameReader& reader, Packet& packet, Error& error) {
        if (!reader.hasLength())
            return Step::More;
        const std::size_t length = reader.frameLength();
        if (length < wire::kMinPacket) {
            error = {Fault::ShortFrame, {}, 0, 0, length};
            return Step::Fault;
        }
        if (!reader.hasFrame())
            return Step::More;
        packet.bytes = reader.frame();
        packet.length = length;
        packet.header = wire::readPacketHeader(packet.bytes);
        packet.kind = wire::classify(packet.header);
        return Step::Packet;
    }

    // The unit the reader's bytes stop in, by the name a line about the
    // stream ending there gives it: "onHeader" before the header's first
    // two bytes and before a frame's length field, "onProxyHeader" within
    // the rest of the header, "onPacket" within a frame.
    const char* unitAt(const FrameReader& reader) const;

  private:
    bool headerRead = false;
};
