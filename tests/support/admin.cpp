/*
 * Looks at a running server from outside by starting other programs and parsing what they print:
 * curl fetches, python3 parses JSON and sends queries, promtool checks the text format. flatJson
 * and promtoolProblems hand over their text in a Scratch file that outlives the child's run.
 * metricsOf and figureBecomes build on httpRequest, while sampleOf only searches text it is given.
 * Prometheus picks its directory and port before the process starts, polls query() in its
 * constructor until an answer comes, and stops the process before deleting the directory.
 */
#include "admin.h"

#include "forwarding.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testkit {

namespace {

// Writes text to a new temporary file and removes it with the object.
class Scratch {
  public:
    explicit Scratch(const std::string& text) {
        char pattern[] = "/tmp/braid-admin-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        ::close(fd);
        // mkstemp has replaced the X's with a unique name and created the file, so the name stays
        // taken while the stream reopens it.
        file = pattern;
        // The stream is local, so it is flushed and closed when the constructor returns, before a
        // child process is given the path.
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    ~Scratch() { ::unlink(file.c_str()); }
    const std::string& path() const { return file; }

  private:
    std::string file;
};

// Prints one line per scalar: {"a":[1,{"b":null}]} gives a.0=1 and a.1.b=null. json.dumps escapes
// line breaks inside strings, so a value stays on one line. Empty objects and arrays leave no
// line. Bad UTF-8 or bad JSON raises, which ends python3 with a non-zero status.
const char* const kFlatten = R"(
import json, sys
def walk(path, value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            walk(path + [key], item, out)
    elif isinstance(value, list):
        for index, item in enumerate(value):
            walk(path + [str(index)], item, out)
    else:
        out.append('.'.join(path) + '=' + json.dumps(value))
text = open(sys.argv[1], 'rb').read().decode('utf-8')
out = []
walk([], json.loads(text), out)
print('\n'.join(out))
)";

// A series' value is a pair of timestamp and text, hence element 1. An HTTP error raises in
// urlopen and so also ends in a non-zero status.
const char* const kQuery = R"(
import json, sys, urllib.parse, urllib.request
url = 'http://127.0.0.1:' + sys.argv[1] + '/api/v1/query?query=' + urllib.parse.quote(sys.argv[2])
answer = json.load(urllib.request.urlopen(url, timeout=5))
if answer.get('status') != 'success':
    sys.exit(1)
for series in answer['data']['result']:
    print(series['value'][1])
)";

} // namespace

Process::Environment adminAddress(std::uint16_t port) {
    return {{"BRAID_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(port)}};
}

HttpAnswer httpRequest(std::uint16_t port, const std::string& path, const std::string& method,
                       const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = extra;
    arguments.insert(arguments.end(), {"-X", method, "-w", "\n%{http_code} %{content_type}",
                                       "http://127.0.0.1:" + std::to_string(port) + path});
    std::string output;
    HttpAnswer answer;
    // curl() has already recorded a test failure by now; the caller gets status 0 and empty
    // strings.
    if (curl(arguments, output) != 0)
        return answer;
    // The -w text follows the body, so the last line break is the one it added: "ok\n" arrives as
    // "ok\n\n200 text/plain" and splits into "ok\n", 200 and "text/plain".
    const std::size_t last = output.rfind('\n');
    if (last == std::string::npos)
        return answer;
    answer.body = output.substr(0, last);
    const std::string tail = output.substr(last + 1);
    answer.status = std::atoi(tail.c_str());
    // Splitting at the first space keeps a type with parameters whole, as in "text/plain;
    // charset=utf-8".
    const std::size_t space = tail.find(' ');
    if (space != std::string::npos)
        answer.type = tail.substr(space + 1);
    return answer;
}

std::string metricsOf(std::uint16_t port) {
    return httpRequest(port, "/metrics").body;
}

::testing::AssertionResult figureBecomes(std::uint16_t port, const std::string& series,
                                         double expected, std::chrono::milliseconds timeout) {
    std::optional<double> seen;
    // The sample is taken before the clock is checked, so even a zero timeout gets one try.
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
        seen = sampleOf(metricsOf(port), series);
        if (seen && *seen == expected)
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure()
           << series << " is " << (seen ? std::to_string(*seen) : "absent") << ", not " << expected;
}

std::optional<double> sampleOf(const std::string& exposition, const std::string& series) {
    std::istringstream lines(exposition);
    // The space after the name is part of the match, so asking for "links" does not pick up
    // "links_total 5". Labels must be given in the exposition's own order.
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, series.size() + 1, series + " ") == 0)
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> flatJson(const std::string& text) {
    Scratch file(text);
    Process python({"/usr/bin/python3", "-c", kFlatten, file.path()});
    if (python.waitExit(std::chrono::seconds(20)) != 0)
        return std::nullopt;
    std::map<std::string, std::string> flat;
    std::istringstream lines(python.out());
    for (std::string line; std::getline(lines, line);) {
        // A string value may hold more equals signs, so only the first one splits. A document
        // without scalars prints a blank line, which is skipped here.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos)
            flat[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return flat;
}

std::string promtoolProblems(const std::string& exposition) {
    Scratch file(exposition);
    // The shell is there for the redirection to standard input; exec then puts promtool in its
    // place, so the exit status is promtool's own.
    Process promtool({"/bin/sh", "-c", "exec promtool check metrics < '" + file.path() + "'"});
    if (promtool.waitExit(std::chrono::seconds(20)) == 0)
        return std::string();
    return promtool.describe();
}

// --- Prometheus --------------------------------------------------------------------

Prometheus::Setup Prometheus::configure(const std::string& config) {
    // This runs before the Process base is constructed, because the base needs the finished argv,
    // which names both the directory and the port.
    char pattern[] = "/tmp/braid-prometheus-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    Setup setup{pattern, freePort(), {}};
    const std::string file = setup.directory + "/prometheus.yml";
    std::ofstream out(file);
    out << config;
    out.close();
    setup.argv = {"/usr/bin/prometheus", "--config.file=" + file,
                  "--storage.tsdb.path=" + setup.directory + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(setup.port),
                  "--log.level=warn"};
    return setup;
}

Prometheus::Prometheus(const std::string& config) : Prometheus(configure(config)) {}

Prometheus::Prometheus(Setup setup)
    : Process(setup.argv), directory(setup.directory), webPort(setup.port) {
    // Its API answers once its storage is open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!query("vector(1)")) {
        if (!running() || std::chrono::steady_clock::now() > deadline) {
            const std::string text = "prometheus did not answer within 30 s\n" + describe();
            // A constructor that throws gets no destructor call, so the process and its directory
            // are cleaned up here.
            kill();
            std::filesystem::remove_all(directory);
            throw std::runtime_error(text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Stopped by its own pid, then its storage goes.
Prometheus::~Prometheus() {
    kill();
    // The process is stopped first so that it cannot write into the directory during removal. The
    // error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

// Each call runs its own python3. A query that matches no series gives an empty vector, unlike a
// failed one, which gives nullopt; strtod also reads the NaN and +Inf that Prometheus writes.
std::optional<std::vector<double>> Prometheus::query(const std::string& expression) const {
    Process python({"/usr/bin/python3", "-c", kQuery, std::to_string(webPort), expression});
    if (python.waitExit(std::chrono::seconds(20)) != 0)
        return std::nullopt;
    std::vector<double> values;
    std::istringstream lines(python.out());
    for (std::string line; std::getline(lines, line);)
        values.push_back(std::strtod(line.c_str(), nullptr));
    return values;
}

std::string Prometheus::describeValues(const std::optional<std::vector<double>>& values) {
    if (!values)
        return "(the query failed)";
    std::string text = "[";
    // The text is longer than one character once a value has been added, so the first gets no
    // comma: 1 and 2 become [1.000000, 2.000000].
    for (const double value : *values)
        text += (text.size() > 1 ? ", " : "") + std::to_string(value);
    return text + "]";
}

} // namespace testkit
