// The forwarding chain as an operator runs it, every part a real process on
// loopback: a client -> braid-connect (N links) -> HAProxy (send-proxy-v2)
// -> braid -> braid-forward -> a backend the test starts.
#pragma once

#include "testkit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Paths of the two programs, built alongside the tests.
std::string connectBinary();
std::string forwardBinary();
// The HTTP backend script (tests/support/http_backend.py).
std::string httpBackendScript();

// Python's http.server on a directory (tests/support/http_backend.py): GET
// sends a file, PUT stores the body beside it and answers with its size.
// Ready once constructed.
// curl -sS --max-time 100 with the given arguments, waited for up to 110 s:
// its exit status (0: success; otherwise a test failure that shows its run),
// its standard output in output.
int curl(const std::vector<std::string>& arguments, std::string& output);

class HttpBackend : public Process {
  public:
    HttpBackend(std::uint16_t port, const std::string& directory);
    std::uint16_t port() const { return listenPort; }

  private:
    std::uint16_t listenPort;
};

// braid-forward --port <free> --to 127.0.0.1:backendPort [--send-proxy-v2];
// the constructor waits until it listens.
class Forward : public Process {
  public:
    explicit Forward(std::uint16_t backendPort, bool sendProxyV2 = false,
                     std::uint16_t port = freePort());
    std::uint16_t port() const { return listenPort; }

  private:
    std::uint16_t listenPort;
};

struct ConnectOptions {
    std::size_t links = 3;
    int resetEveryMs = 0;           // --reset-link-every
    std::string bind;               // --bind for every link
    bool direct = false;            // links straight to braid
    std::string host = "127.0.0.1"; // the --link host
    std::vector<std::string> extra;
};

// braid-connect --listen <free> --app-port appPort with `links` links to
// host:linkPort; the constructor waits until it listens.
class Connect : public Process {
  public:
    Connect(std::uint16_t linkPort, std::uint16_t appPort, const ConnectOptions& options = {});
    std::uint16_t port() const { return listenPort; }

  private:
    explicit Connect(std::vector<std::string> argv);
    std::uint16_t listenPort;
};

// braid, HAProxy in front of it, braid-forward to backendPort and
// braid-connect through HAProxy, started in that order.
class Chain {
  public:
    explicit Chain(std::uint16_t backendPort, const ConnectOptions& options = {},
                   bool sendProxyV2 = false);
    std::uint16_t port() const { return connect.port(); } // where clients connect
    // Every process's output, for failure messages.
    std::string describe() const;

    Braid braid;
    Haproxy haproxy;
    Forward forward;
    Connect connect;
};

// A file of `size` pseudo-random bytes (different per seed) in a new
// temporary directory, removed with the object.
class TempFile {
  public:
    TempFile(std::size_t size, std::uint32_t seed);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& directory() const { return dir; }
    const std::string& path() const { return file; }
    std::string name() const { return "data.bin"; }

  private:
    std::string dir;
    std::string file;
};

// Empty when the two files hold the same bytes; else where they differ.
std::string compareFiles(const std::string& a, const std::string& b);

} // namespace testkit
