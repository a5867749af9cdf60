// Mutual TLS for tests: certificates made with openssl, the sample
// deployment (deploy/haproxy/haproxy-mtls.cfg) in front of braid, and HAProxy as the
// TLS client that the plain-TCP test clients go through.
#pragma once

#include "testkit.h"

#include <memory>
#include <string>
#include <vector>

namespace testkit {

// A CA, a server certificate for "localhost" signed by it, and client
// certificates, made with openssl (the README's commands) in a temporary
// directory that goes with the object. Throws when openssl fails.
class Certificates {
  public:
    Certificates();
    ~Certificates();
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;

    // Holds ca.crt (the CA's certificate) and server.pem (the server's
    // certificate and key).
    const std::string& directory() const { return dir; }
    // A PEM file with a client certificate for cn (any UTF-8) and its key,
    // signed by the CA.
    std::string client(const std::string& cn);
    // The same signed by a CA of its own, which the deployment does not trust.
    std::string untrustedClient(const std::string& cn);
    // Server certificates (and keys) for HAProxy: for another name, expired
    // (valid until a day before it was made), and signed by the CA of its
    // own. server.pem is the good one.
    std::string server(const std::string& name);
    std::string expiredServer(const std::string& name);
    std::string untrustedServer(const std::string& name);
    // The CA's certificate, for clients that check servers against it.
    std::string caFile() const { return path("ca.crt"); }

  private:
    void makeCa(const std::string& name);
    // name.pem: a new key and a certificate for cn signed by the CA `ca`,
    // valid for `days` (negative: expired).
    std::string issue(const std::string& ca, const std::string& name, const std::string& cn,
                      int days = 2);
    void makeOtherCa();
    void openssl(const std::vector<std::string>& arguments);
    std::string path(const std::string& file) const { return dir + "/" + file; }

    std::string dir;
    int issued = 0;
    bool otherCa = false;
};

// deploy/haproxy/haproxy-mtls.cfg on a free loopback port with the test's
// certificates, in front of braid on braidPort; serverPem replaces the
// server's certificate and key when given.
std::unique_ptr<Haproxy> sampleMutualTls(std::uint16_t braidPort, const Certificates& certificates,
                                         const std::string& serverPem = "");

// HAProxy as the clients' TLS side: frontend n on a free loopback port takes
// plain TCP and goes on over TLS to tlsPort with client certificate pems[n]
// (none when empty), checking the server's certificate against the CA.
std::unique_ptr<Haproxy> tlsClients(std::uint16_t tlsPort, const Certificates& certificates,
                                    const std::vector<std::string>& pems);

} // namespace testkit
