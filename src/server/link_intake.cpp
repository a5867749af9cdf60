#include "link_intake.h"

#include "bounds.h"

#include <utility>

namespace {

// The signature's first bytes, looked at as soon as they are there: a
// stream that starts otherwise comes from no load balancer (a client
// straight to braid, a probe), and is said to be that rather than a bad
// header.
constexpr std::size_t kSignaturePrefix = 2;

// The address block of a PROXY command and its TLVs (length bytes at block).
wire::ProxyError takeAddresses(const wire::ProxyFixedHeader& fixed, const std::uint8_t* block,
                               LinkIntake::Header& out) {
    std::size_t addressSize = 0;
    wire::ProxyError error =
        wire::parseProxyAddresses(fixed, block, out.client, out.front, addressSize);
    wire::ProxyClient tls;
    if (!error)
        error = wire::parseProxyTlvs(block + addressSize, fixed.length - addressSize, tls);
    if (!error && tls.cn.size() > bounds::kIdentityBytes)
        error = {wire::ProxyFault::CnTooLong, tls.cn.size()};
    // Without its name a verified client could only join the sessions of
    // clients without one; more likely the load balancer was not told to
    // send it (cert-cn), and every client would share one scope.
    if (!error && tls.verified && tls.cn.empty())
        error = {wire::ProxyFault::VerifiedWithoutCn};
    if (!error && tls.verified)
        out.certificateName = std::move(tls.cn);
    return error;
}

} // namespace

std::string LinkIntake::Error::text() const {
    if (fault == Fault::None)
        return {};
    switch (fault) {
    case Fault::None:
        break;
    case Fault::NotProxy:
        return "onHeader, connection not from haproxy";
    case Fault::ProxyHeader:
        return "onProxyHeader, " + proxy.text();
    case Fault::ShortFrame:
        return "onHeader invalid size: " + std::to_string(length);
    case Fault::DataSizeMissing:
    case Fault::DataSizeBeyondFrame:
        return "onPacket, session " + std::to_string(session) + ": data size " +
               (fault == Fault::DataSizeMissing ? std::string("missing") : std::to_string(size)) +
               " beyond frame length " + std::to_string(length);
    }
    return {};
}

LinkIntake::Step LinkIntake::readHeader(Inbox& inbox, Header& out, Error& error) {
    const std::uint8_t* bytes = inbox.data();
    const std::size_t have = inbox.size();
    if (have < kSignaturePrefix)
        return Step::More;
    if (bytes[0] != wire::kProxySignature[0] || bytes[1] != wire::kProxySignature[1]) {
        error = {Fault::NotProxy, {}};
        return Step::Fault;
    }
    // The fixed part is checked as soon as it is whole, before the block
    // behind it (which it says the length of) has arrived.
    if (have < wire::kProxyFixedSize)
        return Step::More;
    wire::ProxyFixedHeader fixed;
    wire::ProxyError fault = wire::parseProxyFixed(bytes, fixed);
    if (!fault && have - wire::kProxyFixedSize < fixed.length)
        return Step::More;
    // A LOCAL command's block says nothing braid uses: it is skipped.
    out = Header();
    out.local = fixed.command == wire::kProxyCommandLocal;
    if (!fault && !out.local)
        fault = takeAddresses(fixed, bytes + wire::kProxyFixedSize, out);
    if (fault) {
        error = {Fault::ProxyHeader, fault};
        return Step::Fault;
    }
    inbox.consume(wire::kProxyFixedSize + fixed.length);
    headerRead = true;
    return Step::Header;
}

const char* LinkIntake::unitAt(const FrameReader& reader) const {
    if (headerRead)
        return reader.hasLength() ? "onPacket" : "onHeader";
    return reader.buffer().size() < kSignaturePrefix ? "onHeader" : "onProxyHeader";
}
