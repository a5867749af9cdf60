#include "client_tls.h"

#include <boost/asio/ip/address.hpp>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace ssl = boost::asio::ssl;

namespace tools {

namespace {

// A file OpenSSL cannot open says only "No such file or directory" deep in
// its error queue; checked first, the line names the file.
void checkReadable(const std::string& what, const std::string& file) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + what + " " + file + ": " + std::strerror(errno));
}

// The reason of error (Asio takes the first of OpenSSL's queue) and of any
// behind it; the queue emptied.
std::string reasons(const boost::system::error_code& error) {
    std::string text = error.message();
    while (const unsigned long code = ERR_get_error())
        if (const char* reason = ERR_reason_error_string(code))
            text += "; " + std::string(reason);
    return text;
}

template <class Load> void load(const std::string& what, const std::string& file, Load load) {
    checkReadable(what, file);
    ERR_clear_error();
    boost::system::error_code error;
    load(error);
    if (error)
        throw std::runtime_error("cannot load " + what + " " + file + ": " + reasons(error));
}

// Where a connection's SSL keeps its --link's session slot (Asio keeps its
// own verify callback in the SSL's app data).
int slotIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool isAddress(const std::string& host) {
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

} // namespace

ClientTls::ClientTls(const TlsOptions& options, std::size_t links)
    : ctx(ssl::context::tls_client), serverName(options.serverName), sessions(links, nullptr) {
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    ctx.set_verify_mode(ssl::verify_peer);
    if (options.ca.empty()) {
        boost::system::error_code error;
        ctx.set_default_verify_paths(error);
        if (error)
            throw std::runtime_error("cannot load the system's CA store: " + error.message());
    } else {
        load("CA file", options.ca,
             [&](boost::system::error_code& error) { ctx.load_verify_file(options.ca, error); });
    }
    if (!options.cert.empty()) {
        // The key first: a certificate loaded after it that is not its own
        // drops it, and the check below says so plainly.
        load("key", options.key, [&](boost::system::error_code& error) {
            ctx.use_private_key_file(options.key, ssl::context::pem, error);
        });
        load("certificate", options.cert, [&](boost::system::error_code& error) {
            ctx.use_certificate_chain_file(options.cert, error);
        });
        if (SSL_CTX_check_private_key(native) != 1)
            throw std::runtime_error("key " + options.key + " is not the key of certificate " +
                                     options.cert);
    }
    // Sessions are kept here, per --link, not in OpenSSL's cache (which
    // would look them up by the server's address and port alone).
    SSL_CTX_set_session_cache_mode(native,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, &ClientTls::onNewSession);
}

ClientTls::~ClientTls() {
    for (SSL_SESSION* session : sessions)
        SSL_SESSION_free(session); // null is fine
}

void ClientTls::prepare(SSL* ssl, std::size_t index, const std::string& host) {
    const std::string& name = serverName.empty() ? host : serverName;
    if (isAddress(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set1_host(ssl, name.c_str());
    }
    SSL_SESSION*& kept = sessions.at(index);
    if (kept && SSL_SESSION_is_resumable(kept))
        SSL_set_session(ssl, kept); // takes its own reference
    if (kept && (!SSL_SESSION_is_resumable(kept) ||
                 SSL_SESSION_get_protocol_version(kept) >= TLS1_3_VERSION)) {
        SSL_SESSION_free(kept);
        kept = nullptr;
    }
    SSL_set_ex_data(ssl, slotIndex(), &kept);
}

int ClientTls::onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* kept = static_cast<SSL_SESSION**>(SSL_get_ex_data(ssl, slotIndex()));
    if (!kept)
        return 0;
    // A copy: OpenSSL marks the connection's own session not resumable when
    // the connection ends without a TLS close, as a link reset does.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy) {
        SSL_SESSION_free(*kept);
        *kept = copy;
    }
    return 0; // OpenSSL keeps its reference
}

std::string ClientTls::handshakeFailure(SSL* ssl, const boost::system::error_code& error) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK)
        return std::string("TLS: server certificate refused: ") +
               X509_verify_cert_error_string(verified);
    if (error.category() == boost::asio::error::get_ssl_category())
        return "TLS handshake failed: " + error.message();
    return "TLS handshake failed: " + (error == boost::asio::error::eof
                                           ? std::string("closed by the server")
                                           : error.message());
}

} // namespace tools
