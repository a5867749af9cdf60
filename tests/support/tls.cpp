/*
 * Builds throwaway TLS setups by running the openssl program and starting HAProxy on generated
 * configurations. A Certificates object makes its CA and "localhost" server certificate on
 * construction, then issues further ones on demand into the same temporary directory. The two
 * functions at the end write paths into that directory in a configuration and start HAProxy with
 * it, so the object must still exist when they run.
 */
#include "tls.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

namespace {

// The value of -subj: a backslash keeps /, + and itself from being read as
// separators.
std::string subject(const std::string& cn) {
    std::string text = "/CN=";
    for (const char c : cn) {
        // For example, the name a/b+c becomes /CN=a\/b\+c.
        if (c == '/' || c == '+' || c == '\\')
            text.push_back('\\');
        text.push_back(c);
    }
    return text;
}

std::string readAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Catches a file that could not be opened. An empty file passes and gives an empty string,
    // because inserting nothing marks only the output stream as failed.
    if (!in)
        throw std::runtime_error("cannot read " + file);
    return text.str();
}

// Replaces the one occurrence of `from`; throws when the sample lacks it,
// so that the sample and the tests cannot drift apart unnoticed.
void replace(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // The second search starts one character after the first match, so even an overlapping repeat
    // counts as a duplicate.
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
        throw std::runtime_error("deploy/haproxy/haproxy-mtls.cfg: expected \"" + from + "\" once");
    text.replace(at, from.size(), to);
}

} // namespace

Certificates::Certificates() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array rather than
    // a pointer to a literal.
    char pattern[] = "/tmp/braid-tls-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    try {
        makeCa("ca");
        issue("ca", "server", "localhost");
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the directory has
        // to be removed here.
        std::filesystem::remove_all(dir);
        throw;
    }
}

Certificates::~Certificates() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string Certificates::client(const std::string& cn) {
    // Client and server files share one counter, incremented before use, so a client followed by a
    // server gives client1.pem and server2.pem. The unnumbered server.pem is never overwritten.
    return issue("ca", "client" + std::to_string(++issued), cn);
}

std::string Certificates::untrustedClient(const std::string& cn) {
    makeOtherCa();
    return issue("other-ca", "client" + std::to_string(++issued), cn);
}

std::string Certificates::server(const std::string& name) {
    return issue("ca", "server" + std::to_string(++issued), name);
}

std::string Certificates::expiredServer(const std::string& name) {
    return issue("ca", "server" + std::to_string(++issued), name, -1);
}

std::string Certificates::untrustedServer(const std::string& name) {
    makeOtherCa();
    return issue("other-ca", "server" + std::to_string(++issued), name);
}

void Certificates::makeOtherCa() {
    // The second CA is made on first need and then shared by untrusted clients and servers. The
    // flag is set only after success, so a failed attempt is repeated by the next call.
    if (!otherCa) {
        makeCa("other-ca");
        otherCa = true;
    }
}

void Certificates::makeCa(const std::string& name) {
    // -nodes leaves the key unencrypted, so nothing has to supply a passphrase.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", subject("braid test " + name), "-keyout", path(name + ".key"),
             "-out", path(name + ".crt")});
}

std::string Certificates::issue(const std::string& ca, const std::string& name,
                                const std::string& cn, int days) {
    openssl({"req", "-utf8", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-subj", subject(cn), "-keyout", path(name + ".key"), "-out", path(name + ".csr")});
    // Signs the request written by the previous command, so the order matters. -CAcreateserial
    // creates the CA's serial number file if it does not exist yet.
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".crt"), "-CAkey",
             path(ca + ".key"), "-CAcreateserial", "-days", std::to_string(days), "-out",
             path(name + ".crt")});
    const std::string pem = path(name + ".pem");
    std::ofstream out(pem, std::ios::binary);
    out << readAll(path(name + ".crt")) << readAll(path(name + ".key"));
    // Closing flushes the buffered data, so a late write error shows in the check below.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + pem);
    return pem;
}

void Certificates::openssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Process run(argv);
    const auto status = run.exitStatus(30s);
    // An empty optional also compares unequal to 0, so a run past 30 s throws just like a non-zero
    // exit or death by a signal.
    if (status != 0)
        throw std::runtime_error("openssl failed\n" + run.describe());
}

std::unique_ptr<Haproxy> sampleMutualTls(std::uint16_t braidPort, const Certificates& certificates,
                                         const std::string& serverPem) {
    std::string config =
        readAll(std::string(BRAID_SOURCE_DIR) + "/deploy/haproxy/haproxy-mtls.cfg");
    const std::uint16_t port = freePort();
    // The test's descriptor limit may be below what 20000 connections need.
    replace(config, "maxconn 20000", "maxconn 256");
    // The trailing space is part of the match and is put back, which keeps the port apart from the
    // options that follow.
    replace(config, "bind :::443 v4v6 ", "bind 127.0.0.1:" + std::to_string(port) + " ");
    replace(config, "crt /etc/haproxy/braid/server.pem",
            "crt " + (serverPem.empty() ? certificates.directory() + "/server.pem" : serverPem));
    replace(config, "ca-file /etc/haproxy/braid/ca.crt",
            "ca-file " + certificates.directory() + "/ca.crt");
    replace(config, "127.0.0.1:7162 ", "127.0.0.1:" + std::to_string(braidPort) + " ");
    // The port goes in twice: HAProxy binds it from the text, while the object reports it through
    // port().
    return std::make_unique<Haproxy>(config, std::vector<std::uint16_t>{port});
}

std::unique_ptr<Haproxy> tlsClients(std::uint16_t tlsPort, const Certificates& certificates,
                                    const std::vector<std::string>& pems) {
    std::ostringstream config;
    config << "global\n"
              "    maxconn 256\n"
              "defaults\n"
              "    mode tcp\n"
              "    timeout connect 5s\n"
              "    timeout client 60s\n"
              "    timeout server 60s\n";
    std::vector<std::uint16_t> ports;
    // Each entry gets its own frontend and backend pair, since the client certificate is fixed on
    // the server line. With {"a.pem", ""}, client0 presents a.pem and client1 presents none.
    // verifyhost makes both refuse a server certificate issued for a name other than localhost.
    for (std::size_t i = 0; i < pems.size(); ++i) {
        ports.push_back(freePort());
        config << "frontend client" << i << "\n"
               << "    bind 127.0.0.1:" << ports.back() << "\n"
               << "    default_backend client" << i << "\n"
               << "backend client" << i << "\n"
               << "    server tls 127.0.0.1:" << tlsPort << " ssl verify required ca-file "
               << certificates.directory() << "/ca.crt verifyhost localhost"
               << (pems[i].empty() ? "" : " crt " + pems[i]) << "\n";
    }
    // The ports are in the order of pems, so port(n) leads to the client using pems[n].
    return std::make_unique<Haproxy>(config.str(), ports);
}

} // namespace testkit
