/*
 * Starts the programs of the forwarding chain as child processes and provides the client and files
 * that tests push through it. Each wrapper builds its argument list, lets the Process base start
 * the program, and returns from its constructor only after the expected line appears on standard
 * output. Chain relies on that: each part takes the port of one that is already up. TempFile makes
 * repeatable random data, and compareFiles tells where a transferred copy departs from it.
 */
#include "forwarding.h"
#include "streams.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace testkit {

// curl's own limit of 100 s ends before the 110 s wait, so a stalled transfer normally ends with
// curl's error message. A failure is recorded without stopping the test, and output is filled in
// either way.
int curl(const std::vector<std::string>& arguments, std::string& output) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "100"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Process run(argv);
    const int status = run.waitExit(std::chrono::seconds(110));
    if (status != 0)
        ADD_FAILURE() << run.describe();
    output = run.out();
    return status;
}

namespace {

// A variable that is set but empty counts as unset, so the built-in path is used.
std::string configured(const char* variable, const char* built) {
    const char* value = std::getenv(variable);
    return value && *value ? value : built;
}

// Starts the process and waits for its banner on standard output.
void awaitBanner(const Process& process, const std::string& banner) {
    // The Process base is complete when a derived constructor calls this, so its destructor still
    // runs if this throws.
    if (!process.waitForOut(banner, 10s))
        throw std::runtime_error("no \"" + banner + "\" within 10 s\n" + process.describe());
}

// The listen port has to stay at index 2, where Connect's private constructor reads it back.
std::vector<std::string> connectArguments(std::uint16_t listen, std::uint16_t linkPort,
                                          std::uint16_t appPort, const ConnectOptions& options) {
    std::vector<std::string> argv = {connectBinary(), "--listen", std::to_string(listen),
                                     "--app-port", std::to_string(appPort)};
    // The options repeat per link: two links with a bind address give --link, --bind, --link,
    // --bind, each with its value.
    for (std::size_t i = 0; i < options.links; ++i) {
        argv.push_back("--link");
        argv.push_back(options.host + ":" + std::to_string(linkPort));
        if (!options.bind.empty()) {
            argv.push_back("--bind");
            argv.push_back(options.bind);
        }
    }
    if (options.resetEveryMs > 0) {
        argv.push_back("--reset-link-every");
        argv.push_back(std::to_string(options.resetEveryMs));
    }
    if (options.direct)
        argv.push_back("--direct");
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    return argv;
}

} // namespace

std::string connectBinary() {
    return configured("BRAID_CONNECT", BRAID_CONNECT_BINARY);
}

std::string forwardBinary() {
    return configured("BRAID_FORWARD", BRAID_FORWARD_BINARY);
}

std::string httpBackendScript() {
    return BRAID_SUPPORT_DIR "/http_backend.py";
}

HttpBackend::HttpBackend(std::uint16_t port, const std::string& directory)
    : Process({"/usr/bin/python3", httpBackendScript(), std::to_string(port), directory}),
      listenPort(port) {
    if (!waitForOut("ready", 10s))
        throw std::runtime_error("http backend did not start\n" + describe());
}

Forward::Forward(std::uint16_t backendPort, bool sendProxyV2, std::uint16_t port)
    : Process([&] {
          // The list is built inside the base initializer because the Process base is initialized
          // before the members and the constructor body.
          std::vector<std::string> argv = {forwardBinary(), "--port", std::to_string(port), "--to",
                                           "127.0.0.1:" + std::to_string(backendPort)};
          if (sendProxyV2)
              argv.push_back("--send-proxy-v2");
          return argv;
      }()),
      listenPort(port) {
    awaitBanner(*this, "braid-forward: 127.0.0.1:");
}

// The free port is picked once, inside the argument list, and the delegated constructor recovers
// it from there, so the command line and port() agree.
Connect::Connect(std::uint16_t linkPort, std::uint16_t appPort, const ConnectOptions& options)
    : Connect(connectArguments(freePort(), linkPort, appPort, options)) {}

Connect::Connect(std::vector<std::string> argv)
    : Process(argv), listenPort(static_cast<std::uint16_t>(std::stoul(argv[2]))) {
    awaitBanner(*this, "braid-connect: listening on");
}

// Members are initialized in the order the class declares them: braid, haproxy, forward, connect.
// Moving a declaration could make an initializer call port() on an object not yet constructed.
// Destruction runs in reverse, from connect back to braid.
Chain::Chain(std::uint16_t backendPort, const ConnectOptions& options, bool sendProxyV2)
    : haproxy(braid.port()), forward(backendPort, sendProxyV2),
      connect(haproxy.port(), forward.port(), options) {}

std::string Chain::describe() const {
    return connect.describe() + "\n" + forward.describe() + "\n" + haproxy.describe() + "\n" +
           describeShort(braid);
}

TempFile::TempFile(std::size_t size, std::uint32_t seed) {
    char pattern[] = "/tmp/braid-forward-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    file = dir + "/" + name();
    std::ofstream out(file, std::ios::binary);
    // The generator's output is fixed by its seed, so the same size and seed give the same bytes
    // on every run.
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::size_t done = 0; done < size;) {
        for (auto& word : block)
            word = random();
        // A block is 65536 words of 8 bytes, 524288 bytes, and the last write is cut to what
        // remains: a size of 600000 is written as 524288 and then 75712. A size of 0 leaves an
        // empty file.
        const std::size_t n = std::min(size - done, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out)
        throw std::runtime_error("cannot write " + file);
}

TempFile::~TempFile() {
    // Whatever the test put beside it (uploads, downloads) goes too.
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Compares in blocks of 1 MiB, with offset counting the bytes already found equal. A mismatch at
// index 5 of the second block is reported as byte 1048581.
std::string compareFiles(const std::string& a, const std::string& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    if (!first || !second)
        return "cannot open " + (first ? b : a);
    std::vector<char> x(1 << 20), y(1 << 20);
    std::uint64_t offset = 0;
    for (;;) {
        first.read(x.data(), static_cast<std::streamsize>(x.size()));
        second.read(y.data(), static_cast<std::streamsize>(y.size()));
        // gcount gives the bytes actually read, which is less than a block at the end of a file
        // and 0 after it. The shared part is compared before the lengths, so differing content is
        // reported ahead of differing size.
        const auto n = first.gcount(), m = second.gcount();
        for (std::streamsize i = 0; i < std::min(n, m); ++i)
            if (x[static_cast<std::size_t>(i)] != y[static_cast<std::size_t>(i)])
                return "first difference at byte " +
                       std::to_string(offset + static_cast<std::uint64_t>(i));
        if (n != m)
            return "lengths differ: one ends at byte " +
                   std::to_string(offset + static_cast<std::uint64_t>(std::min(n, m)));
        // Both counts are equal here, so zero means both files ended together without a
        // difference.
        if (n == 0)
            return {};
        offset += static_cast<std::uint64_t>(n);
    }
}

} // namespace testkit
