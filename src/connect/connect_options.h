// What braid-connect is told on its command line.
#pragma once

#include "address.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tools {

class ClientTls;

// TLS on every link (--tls and what goes with it).
struct TlsOptions {
    bool enabled = false;
    std::string ca;         // empty: the system's store
    std::string cert, key;  // the client certificate, when the server asks for one
    std::string serverName; // empty: the --link host (SNI and the name checked)
};

// One link of every session: where it goes, and from which local address.
struct LinkTarget {
    HostPort address;
    std::string bind; // empty: the system's choice
};

struct ConnectOptions {
    HostPort listen{"127.0.0.1", "0"};
    std::vector<LinkTarget> links;
    std::uint16_t appPort = 0; // braid-forward's port on the server, named in open packets
    bool direct = false;       // links go to braid itself: write the PROXY v2 header here
    std::size_t maxSessions = 256;
    // Ping a link that has sent or received nothing for this long (braid
    // closes links silent for more than 10 s).
    std::chrono::milliseconds pingInterval{3000};
    // A session that has had no link up since it began is given up after
    // this long: nothing answers.
    std::chrono::seconds connectTimeout{5};
    // A session that had a link and has had none for this long is given up.
    std::chrono::seconds giveUp{300};
    // Trying it out: reset one link of every session this often (0: never).
    std::chrono::milliseconds resetEvery{0};
    TlsOptions tls;
    // Made from tls in main when enabled: one identity and one store of
    // sessions to resume for every link of every session.
    std::shared_ptr<ClientTls> tlsClient;
};

} // namespace tools
