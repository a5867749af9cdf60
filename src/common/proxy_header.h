// PROXY protocol v2: the header a load balancer puts in front of each link
// (and braid in front of a local connection in proxy-v2 mode, braid-forward in
// front of its backend), its address block and TLVs; parsers that say what is
// wrong as a ProxyError, and the builders.
#pragma once

#include "address.h"
#include "bytes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wire {

constexpr std::array<std::uint8_t, 12> kProxySignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                          0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kProxyFixedSize = 16;         // signature, ver/cmd, family, length
constexpr std::size_t kProxyMaxAddressBlock = 4096; // longer blocks are refused
constexpr std::uint8_t kProxyCommandLocal = 0x0;
constexpr std::uint8_t kProxyCommandProxy = 0x1;
constexpr std::uint8_t kProxyTcp4 = 0x11;
constexpr std::size_t kProxyTcp4Size = 12; // src addr, dst addr, src port, dst port
constexpr std::uint8_t kProxyTcp6 = 0x21;
constexpr std::size_t kProxyTcp6Size = 36;

struct ProxyFixedHeader {
    std::uint8_t command = 0;
    std::uint8_t family = 0;
    std::uint16_t length = 0; // bytes of address block and TLVs that follow
};

// What is wrong with a PROXY header; None when nothing is. Each has one text,
// ProxyError::text(), which braid's refusal lines and braid-forward's end
// lines say.
enum class ProxyFault : std::uint8_t {
    None,
    BadSignature,         // value: the first byte that differs
    UnsupportedVersion,   // value: the version
    UnsupportedCommand,   // value: the command
    AddressBlockTooLong,  // value: its length
    UnsupportedFamily,    // value: the family byte
    AddressBlockTooShort, // value: its length
    TlvCutShort,          // left: bytes after the last whole TLV
    TlvTooLong,           // type, value: its length; left: bytes after its header
    SecondSslTlv,
    SslTlvTooShort, // value: its length
    SubTlvCutShort, // as TlvCutShort, in the SSL TLV
    SubTlvTooLong,  // as TlvTooLong, in the SSL TLV
    SecondCn,
    CnTooLong,         // value: its length (braid's bound, checked by its intake)
    VerifiedWithoutCn, // a verified certificate and no name to scope it by
};

// A header byte as the refusal lines name it: "0x" and two lowercase digits.
inline std::string hexByte(std::uint8_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {'0', 'x', kDigits[value >> 4], kDigits[value & 0x0F]};
}

struct ProxyError {
    ProxyFault fault = ProxyFault::None;
    std::size_t value = 0;
    std::size_t left = 0;
    std::uint8_t type = 0;

    explicit operator bool() const { return fault != ProxyFault::None; }
    // The words the log lines use; empty for None.
    std::string text() const {
        const std::string number = std::to_string(value);
        switch (fault) {
        case ProxyFault::None:
            return {};
        case ProxyFault::BadSignature:
            return "bad signature byte " + number;
        case ProxyFault::UnsupportedVersion:
            return "unsupported version " + number;
        case ProxyFault::UnsupportedCommand:
            return "unsupported command " + number;
        case ProxyFault::AddressBlockTooLong:
            return "address block too long: " + number;
        case ProxyFault::UnsupportedFamily:
            return "unsupported address family " + hexByte(static_cast<std::uint8_t>(value));
        case ProxyFault::AddressBlockTooShort:
            return "address block too short: " + number;
        case ProxyFault::TlvCutShort:
            return "TLV cut short: " + std::to_string(left) + " bytes left";
        case ProxyFault::TlvTooLong:
            return "TLV " + hexByte(type) + " of " + number + " bytes, only " +
                   std::to_string(left) + " left";
        case ProxyFault::SecondSslTlv:
            return "second SSL TLV";
        case ProxyFault::SslTlvTooShort:
            return "SSL TLV too short: " + number;
        case ProxyFault::SubTlvCutShort:
            return "SSL sub-TLV cut short: " + std::to_string(left) + " bytes left";
        case ProxyFault::SubTlvTooLong:
            return "SSL sub-TLV " + hexByte(type) + " of " + number + " bytes, only " +
                   std::to_string(left) + " left";
        case ProxyFault::SecondCn:
            return "second client CN";
        case ProxyFault::CnTooLong:
            return "client CN too long: " + number + " bytes";
        case ProxyFault::VerifiedWithoutCn:
            return "verified client certificate without CN";
        }
        return {};
    }
};

// Checks the 16-byte fixed part. Fills out, or says what is wrong with it.
inline ProxyError parseProxyFixed(const std::uint8_t* p, ProxyFixedHeader& out) {
    for (std::size_t i = 0; i < kProxySignature.size(); ++i)
        if (p[i] != kProxySignature[i])
            return {ProxyFault::BadSignature, i};
    const std::uint8_t version = p[12] >> 4;
    if (version != 2)
        return {ProxyFault::UnsupportedVersion, version};
    out.command = p[12] & 0x0F;
    if (out.command != kProxyCommandLocal && out.command != kProxyCommandProxy)
        return {ProxyFault::UnsupportedCommand, out.command};
    out.family = p[13];
    out.length = static_cast<std::uint16_t>((p[14] << 8) | p[15]);
    if (out.length > kProxyMaxAddressBlock)
        return {ProxyFault::AddressBlockTooLong, out.length};
    return {};
}

// The addresses of a PROXY command's block, TCP over IPv4 or IPv6 (the TLVs
// after them are parseProxyTlvs' part). Fills source (the client) and
// destination (what the client reached), and size, the bytes they take.
inline ProxyError parseProxyAddresses(const ProxyFixedHeader& h, const std::uint8_t* block,
                                      IpEndpoint& source, IpEndpoint& destination,
                                      std::size_t& size) {
    if (h.family == kProxyTcp4)
        size = kProxyTcp4Size;
    else if (h.family == kProxyTcp6)
        size = kProxyTcp6Size;
    else
        return {ProxyFault::UnsupportedFamily, h.family};
    if (h.length < size)
        return {ProxyFault::AddressBlockTooShort, h.length};
    const std::size_t addressSize = (size - 4) / 2;
    const std::uint8_t* ports = block + 2 * addressSize;
    const auto sourcePort = static_cast<std::uint16_t>((ports[0] << 8) | ports[1]);
    const auto destinationPort = static_cast<std::uint16_t>((ports[2] << 8) | ports[3]);
    if (h.family == kProxyTcp4) {
        source = IpEndpoint::fromV4(block, sourcePort);
        destination = IpEndpoint::fromV4(block + 4, destinationPort);
    } else {
        source = IpEndpoint::fromV6(block, sourcePort);
        destination = IpEndpoint::fromV6(block + 16, destinationPort);
    }
    return {};
}

// --- TLVs ------------------------------------------------------------
//
// After the addresses, type-length-value entries laid end to end: a type
// byte, a big-endian u16 length, the value. The SSL TLV's value is a client
// flags byte, the big-endian u32 result of verifying the client's certificate
// (0: verified) and sub-TLVs of the same shape, among them the certificate's
// common name.

constexpr std::size_t kTlvHeaderSize = 3;
constexpr std::uint8_t kTlvSsl = 0x20;
constexpr std::size_t kSslFixedSize = 5;          // client flags, verify result
constexpr std::uint8_t kSslClientTls = 0x01;      // the client came over TLS
constexpr std::uint8_t kSslClientCertConn = 0x02; // a certificate on this connection
constexpr std::uint8_t kSslClientCertSess = 0x04; // a certificate in its TLS session
constexpr std::uint8_t kSslSubtypeCn = 0x22;

// What the SSL TLV says of the client.
struct ProxyClient {
    // Came over TLS with a certificate that verified.
    bool verified = false;
    // The certificate's common name as sent (any bytes); empty when absent.
    std::string cn;
};

// The faults of one list of TLVs: the TLVs after the addresses, or the SSL
// TLV's sub-TLVs.
struct TlvListFaults {
    ProxyFault cutShort;
    ProxyFault tooLong;
    ProxyFault second;
};
constexpr TlvListFaults kTlvFaults{ProxyFault::TlvCutShort, ProxyFault::TlvTooLong,
                                   ProxyFault::SecondSslTlv};
constexpr TlvListFaults kSubTlvFaults{ProxyFault::SubTlvCutShort, ProxyFault::SubTlvTooLong,
                                      ProxyFault::SecondCn};

// Walks a list of size bytes, which must end exactly where its last TLV
// does, for the one TLV of `type` it may hold: take(value, length) gets it
// and returns what is wrong with it. Other types are skipped; a second one of
// `type` is refused, since which would count? Returns what is wrong, None
// when all is well, in the list's own faults.
template <class Take>
ProxyError takeTlv(const std::uint8_t* p, std::size_t size, const TlvListFaults& faults,
                   std::uint8_t type, Take take) {
    bool seen = false;
    std::size_t at = 0;
    while (at < size) {
        if (size - at < kTlvHeaderSize)
            return {faults.cutShort, 0, size - at};
        const std::uint8_t found = p[at];
        const std::size_t length = static_cast<std::size_t>((p[at + 1] << 8) | p[at + 2]);
        at += kTlvHeaderSize;
        if (length > size - at)
            return {faults.tooLong, length, size - at, found};
        if (found == type) {
            if (seen)
                return {faults.second};
            seen = true;
            if (const ProxyError error = take(p + at, length))
                return error;
        }
        at += length;
    }
    return {};
}

// The SSL TLV's value of size bytes.
inline ProxyError parseSslTlv(const std::uint8_t* p, std::size_t size, ProxyClient& out) {
    if (size < kSslFixedSize)
        return {ProxyFault::SslTlvTooShort, size};
    const std::uint8_t client = p[0];
    const std::uint32_t verify = static_cast<std::uint32_t>(p[1]) << 24 |
                                 static_cast<std::uint32_t>(p[2]) << 16 |
                                 static_cast<std::uint32_t>(p[3]) << 8 | p[4];
    // HAProxy leaves the result at 0 when no certificate was presented: the
    // flags must say there was one.
    out.verified = (client & kSslClientTls) &&
                   (client & (kSslClientCertConn | kSslClientCertSess)) && verify == 0;
    return takeTlv(p + kSslFixedSize, size - kSslFixedSize, kSubTlvFaults, kSslSubtypeCn,
                   [&](const std::uint8_t* value, std::size_t length) {
                       out.cn.assign(value, value + length);
                       return ProxyError();
                   });
}

// The TLVs after the addresses of a PROXY command (size bytes): every length
// must fit the address block; the SSL TLV fills out.
inline ProxyError parseProxyTlvs(const std::uint8_t* p, std::size_t size, ProxyClient& out) {
    return takeTlv(p, size, kTlvFaults, kTlvSsl,
                   [&](const std::uint8_t* value, std::size_t length) {
                       return parseSslTlv(value, length, out);
                   });
}

// A TLV of the given type around value.
inline Bytes tlv(std::uint8_t type, const Bytes& value) {
    Bytes t(kTlvHeaderSize + value.size());
    t[0] = type;
    t[1] = static_cast<std::uint8_t>(value.size() >> 8);
    t[2] = static_cast<std::uint8_t>(value.size());
    std::copy(value.begin(), value.end(), t.begin() + kTlvHeaderSize);
    return t;
}

// The SSL TLV as HAProxy sends it with proxy-v2-options ssl,cert-cn: flags,
// verify result, then the sub-TLVs given.
inline Bytes sslTlv(std::uint8_t client, std::uint32_t verify, const Bytes& subTlvs) {
    Bytes value(kSslFixedSize + subTlvs.size());
    value[0] = client;
    for (int i = 0; i < 4; ++i)
        value[1 + i] = static_cast<std::uint8_t>(verify >> (24 - 8 * i));
    std::copy(subTlvs.begin(), subTlvs.end(), value.begin() + kSslFixedSize);
    return tlv(kTlvSsl, value);
}

// A PROXY command header: TCP over IPv4 when both ends are IPv4, else over
// IPv6 with an IPv4 end mapped (::ffff:a.b.c.d), as the two must share one
// family. What braid tells a local application in proxy-v2 mode, what
// braid-forward tells its backend, and a load balancer's header in tests.
inline Bytes proxyHeader(const IpEndpoint& source, const IpEndpoint& destination) {
    const bool v6 = source.v6 || destination.v6;
    const std::size_t size = v6 ? kProxyTcp6Size : kProxyTcp4Size;
    Bytes h(kProxySignature.begin(), kProxySignature.end());
    h.push_back(0x20 | kProxyCommandProxy);
    h.push_back(v6 ? kProxyTcp6 : kProxyTcp4);
    h.push_back(0);
    h.push_back(static_cast<std::uint8_t>(size));
    for (const IpEndpoint* end : {&source, &destination}) {
        if (v6) {
            const auto address = end->ipv6();
            h.insert(h.end(), address.begin(), address.end());
        } else {
            h.insert(h.end(), end->bytes.begin(), end->bytes.begin() + 4);
        }
    }
    for (const IpEndpoint* end : {&source, &destination}) {
        h.push_back(static_cast<std::uint8_t>(end->port >> 8));
        h.push_back(static_cast<std::uint8_t>(end->port));
    }
    return h;
}

// The header HAProxy sends for TCP over IPv4.
inline Bytes proxyHeaderV4(const std::array<std::uint8_t, 4>& source,
                           const std::array<std::uint8_t, 4>& destination, std::uint16_t sourcePort,
                           std::uint16_t destinationPort) {
    return proxyHeader(IpEndpoint::fromV4(source.data(), sourcePort),
                       IpEndpoint::fromV4(destination.data(), destinationPort));
}

// A header made by proxyHeader with TLVs appended to its address block.
inline Bytes withTlvs(Bytes header, const Bytes& tlvs) {
    const std::size_t before = header.size();
    header.resize(before + tlvs.size());
    std::copy(tlvs.begin(), tlvs.end(), header.begin() + before);
    const std::size_t length = header.size() - kProxyFixedSize;
    header[14] = static_cast<std::uint8_t>(length >> 8);
    header[15] = static_cast<std::uint8_t>(length);
    return header;
}

} // namespace wire
