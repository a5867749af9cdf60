// braid's admin listener from the outside: curl against its endpoints, the
// Prometheus text format and JSON read back (JSON by python3's strict
// parser), and a real Prometheus that scrapes braid.
#pragma once

#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// braid's environment for an admin listener on 127.0.0.1:port.
Process::Environment adminAddress(std::uint16_t port);

// One answer of curl -sS: the status, the Content-Type and the body.
struct HttpAnswer {
    int status = 0;
    std::string type;
    std::string body;
};
// curl -X method http://127.0.0.1:port<path>; extra arguments go first.
HttpAnswer httpRequest(std::uint16_t port, const std::string& path,
                       const std::string& method = "GET",
                       const std::vector<std::string>& extra = {});

// GET /metrics on 127.0.0.1:port: the body.
std::string metricsOf(std::uint16_t port);

// The series of /metrics on 127.0.0.1:port reaches the value within the
// timeout (the events behind it are handled after the test's own actions
// return).
::testing::AssertionResult
figureBecomes(std::uint16_t port, const std::string& series, double expected,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The value of one series of a Prometheus exposition, written as it appears
// there (`braid_links_closed_total{reason="idle"}`); nothing when absent.
std::optional<double> sampleOf(const std::string& exposition, const std::string& series);

// A JSON text parsed by python3's strict parser (nothing when it does not
// parse) and flattened: every scalar under its path of keys and indexes
// ("sessions.0.id"), strings as JSON with every non-ASCII character escaped
// ("\"a\\u00e9\""), numbers, true, false and null as written.
std::optional<std::map<std::string, std::string>> flatJson(const std::string& text);

// `promtool check metrics` on an exposition: empty when it passes, else
// what promtool said.
std::string promtoolProblems(const std::string& exposition);

// prometheus with the configuration given (prometheus.yml's text), its web
// API on a free loopback port, its storage in a temporary directory removed
// with it. Ready to answer queries once constructed; its first scrape comes
// some seconds later (Prometheus hands its targets to the scraper every 5 s).
class Prometheus : public Process {
  public:
    explicit Prometheus(const std::string& config);
    ~Prometheus() override;

    // The values of an instant query's result (one per series); nothing
    // when the query failed.
    std::optional<std::vector<double>> query(const std::string& expression) const;
    // Waits until the query has one series and check(value) holds; the last
    // answer, for messages, in seen.
    template <class Check>
    bool waitFor(const std::string& expression, Check check, std::chrono::milliseconds timeout,
                 std::string& seen) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto values = query(expression);
            seen = describeValues(values);
            if (values && values->size() == 1 && check(values->front()))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    std::uint16_t port() const { return webPort; }

  private:
    struct Setup {
        std::string directory;
        std::uint16_t port;
        std::vector<std::string> argv;
    };
    static Setup configure(const std::string& config);
    explicit Prometheus(Setup setup);
    static std::string describeValues(const std::optional<std::vector<double>>& values);

    std::string directory;
    std::uint16_t webPort;
};

} // namespace testkit
