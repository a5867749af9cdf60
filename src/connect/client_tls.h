// braid-connect's TLS side, one for the process: the context every link's
// connection is made from (TLS 1.2 at least, the server checked against the
// CA and for its name, the client certificate when given), and the newest
// session of every --link to resume, so that a link coming back after a
// reset costs one round trip rather than two.
#pragma once

#include "connect_options.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tools {

class ClientTls {
  public:
    // Loads the CA, certificate and key once. Throws std::runtime_error
    // saying which file is wrong and why, and when the key is not the
    // certificate's.
    ClientTls(const TlsOptions& options, std::size_t links);
    ~ClientTls();
    ClientTls(const ClientTls&) = delete;
    ClientTls& operator=(const ClientTls&) = delete;

    boost::asio::ssl::context& context() { return ctx; }
    // Readies a new connection of --link `index` to host: the name sent
    // (SNI) and checked, and the session to resume if one is kept.
    void prepare(SSL* ssl, std::size_t index, const std::string& host);
    // What a failed handshake of ssl means, for the log: the certificate
    // problem when the server's certificate was refused, else OpenSSL's
    // reason (an alert from the server says why it refused us).
    static std::string handshakeFailure(SSL* ssl, const boost::system::error_code& error);

  private:
    // The newest session the server gave a connection, kept for its --link.
    static int onNewSession(SSL* ssl, SSL_SESSION* session);

    boost::asio::ssl::context ctx;
    const std::string serverName;
    // One per --link; null when none is kept. A TLS 1.3 session is resumed
    // once (the server gives a new one on every connection).
    std::vector<SSL_SESSION*> sessions;
};

} // namespace tools
