// braid-connect's and braid-forward's command lines: --help, --version and
// bad options answered as braid answers them, the usage against the options
// read, and addresses and ports that can never work refused at start with
// one line and status 2, before any client waits on them.
#include "forwarding.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Process;

// The one limit for every wait on a started program in these tests, whether for its exit or for
// its first output.
constexpr auto kWait = 10s;

// Chooses both the binary to run and the name expected in its messages.
enum class Program { Connect, Forward };

std::string binary(Program program) {
    return program == Program::Connect ? testkit::connectBinary() : testkit::forwardBinary();
}

// What the program puts in front of its error lines. It is kept apart from binary(), whose result
// is what gets executed.
std::string programName(Program program) {
    return program == Program::Connect ? "braid-connect" : "braid-forward";
}

// One command line and the complete answer to it. The strings are plain pointers, so whatever they
// point to must live until the tests have run; literals do, and the version strings below are kept
// in named constants for this.
struct LineCase {
    // Becomes the last part of the test's name, so it must be unique within its suite and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    Program program;
    // Without the program itself, which the test puts in front.
    std::vector<std::string> arguments;
    int status;
    // Only a beginning is compared, so the help cases need not repeat the whole usage.
    const char* out; // what standard output starts with ("" for nothing)
    // Given without its newline, which the test adds.
    const char* err; // the one line on standard error ("" for nothing)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase. Without it a failing case would be printed as raw bytes instead of by name.
void PrintTo(const LineCase& param, std::ostream* os) {
    *os << param.name;
}

// Instantiated twice: Options covers how arguments are read, and StartChecks, at the end, covers
// values that are well formed but cannot work, along with some that do not parse. There, a link or
// backend that cannot be split into host and port ends with the hint to --help, while one that
// cannot be resolved does not. The bind cases pair --bind with a link of the same family, so that
// the family check passes and the missing address is what gets reported. The second-link case has
// a good first link, so checking only the first would fail it.
class CommandLine : public testing::TestWithParam<LineCase> {};

// Runs the real program and compares its exit status and both of its streams.
TEST_P(CommandLine, AnswersWithItsStatusAndOneLine) {
    const LineCase& param = GetParam();
    // The first element is the program to run; the case's arguments follow in their order.
    std::vector<std::string> argv = {binary(param.program)};
    argv.insert(argv.end(), param.arguments.begin(), param.arguments.end());
    Process process(argv);
    // Fatal on purpose: if the program is still running or ended otherwise, comparing its output
    // would only add noise.
    ASSERT_EQ(process.waitExit(kWait), param.status) << process.describe();
    // rfind with position 0 can match only at the start, so this means "starts with". An empty
    // expectation matches any output, which is why silence is checked separately below.
    EXPECT_EQ(process.out().rfind(param.out, 0), 0u) << process.describe();
    if (!*param.out) {
        EXPECT_EQ(process.out(), "");
    }
    // The whole stream is compared, so a second line, or a usage text printed after the error,
    // fails the case. An empty expectation demands an empty stream, with no newline either.
    EXPECT_EQ(process.err(), *param.err ? std::string(param.err) + "\n" : std::string());
}

// A named constant, because the case keeps only the pointer from c_str(), and a temporary string
// would be gone before the test runs. The newline at the end makes sure that nothing follows the
// version on its line.
const std::string kConnectVersion = "braid-connect " BRAID_VERSION "\n";
const std::string kForwardVersion = "braid-forward " BRAID_VERSION "\n";

// Reading stops at the first problem, so "--frobnicate 7" reports the option and not the stray 7.
// Mistakes in the arguments come before missing options: "--app-port 9 --listen" complains about
// the value, although --link is absent too. With "=", the name ends at the first one, so
// "--app-port=9=9" leaves the value "9=9", a bad port. "--listen=" counts as a missing value, and
// the message keeps the "=", whereas an unknown option is named without it. A metrics address must
// be numeric and its port not 0.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    testing::Values(
        LineCase{"ConnectHelp", Program::Connect, {"--help"}, 0, "Usage: braid-connect", ""},
        LineCase{"ConnectH", Program::Connect, {"-h"}, 0, "Usage: braid-connect", ""},
        LineCase{"ConnectVersion", Program::Connect, {"--version"}, 0, kConnectVersion.c_str(), ""},
        LineCase{"ConnectUnknown",
                 Program::Connect,
                 {"--frobnicate"},
                 2,
                 "",
                 "braid-connect: unknown option --frobnicate (see --help)"},
        LineCase{"ConnectUnknownWithValue",
                 Program::Connect,
                 {"--frobnicate", "7"},
                 2,
                 "",
                 "braid-connect: unknown option --frobnicate (see --help)"},
        LineCase{"ConnectMissingValue",
                 Program::Connect,
                 {"--app-port", "9", "--listen"},
                 2,
                 "",
                 "braid-connect: missing value after --listen (see --help)"},
        // The next argument is an option, not the value.
        LineCase{"ConnectValueIsAnOption",
                 Program::Connect,
                 {"--listen", "--app-port", "9"},
                 2,
                 "",
                 "braid-connect: missing value after --listen (see --help)"},
        LineCase{"ConnectStray",
                 Program::Connect,
                 {"--app-port", "9", "stray"},
                 2,
                 "",
                 "braid-connect: unexpected argument stray (see --help)"},
        LineCase{"ConnectMetricsAddressNamed",
                 Program::Connect,
                 {"--metrics-address", "localhost:9163"},
                 2,
                 "",
                 "braid-connect: bad metrics address (an IPv4 address and a port, such as "
                 "127.0.0.1:9163): localhost:9163 (see --help)"},
        LineCase{"ConnectMetricsAddressPortZero",
                 Program::Connect,
                 {"--metrics-address", "127.0.0.1:0"},
                 2,
                 "",
                 "braid-connect: bad metrics address (an IPv4 address and a port, such as "
                 "127.0.0.1:9163): 127.0.0.1:0 (see --help)"},
        LineCase{"ForwardHelp", Program::Forward, {"--help"}, 0, "Usage: braid-forward", ""},
        LineCase{"ForwardH", Program::Forward, {"-h"}, 0, "Usage: braid-forward", ""},
        LineCase{"ForwardVersion", Program::Forward, {"--version"}, 0, kForwardVersion.c_str(), ""},
        LineCase{"ForwardUnknown",
                 Program::Forward,
                 {"--listen"},
                 2,
                 "",
                 "braid-forward: unknown option --listen (see --help)"},
        LineCase{"ForwardUnknownWithValue",
                 Program::Forward,
                 {"--listen", "9000"},
                 2,
                 "",
                 "braid-forward: unknown option --listen (see --help)"},
        LineCase{"ForwardMissingValue",
                 Program::Forward,
                 {"--to", "127.0.0.1:9", "--port"},
                 2,
                 "",
                 "braid-forward: missing value after --port (see --help)"},
        LineCase{"ForwardValueIsAnOption",
                 Program::Forward,
                 {"--to", "--port", "1"},
                 2,
                 "",
                 "braid-forward: missing value after --to (see --help)"},
        // A value after "=": read as the next argument would be (the link is
        // checked, so all three were taken).
        LineCase{"ConnectValuesAfterEquals",
                 Program::Connect,
                 {"--listen=1", "--app-port=9", "--link=nowhere.invalid:443"},
                 2,
                 "",
                 "braid-connect: --link nowhere.invalid:443: cannot resolve nowhere.invalid: "
                 "Host not found (authoritative)"},
        LineCase{"ConnectBadValueAfterEquals",
                 Program::Connect,
                 {"--app-port=abc"},
                 2,
                 "",
                 "braid-connect: bad port: abc (see --help)"},
        // Only the first "=" ends the name.
        LineCase{"ConnectEqualsInTheValue",
                 Program::Connect,
                 {"--app-port=9=9"},
                 2,
                 "",
                 "braid-connect: bad port: 9=9 (see --help)"},
        LineCase{"ConnectEmptyValueAfterEquals",
                 Program::Connect,
                 {"--listen="},
                 2,
                 "",
                 "braid-connect: missing value after --listen= (see --help)"},
        LineCase{"ConnectUnknownWithEquals",
                 Program::Connect,
                 {"--frobnicate=7"},
                 2,
                 "",
                 "braid-connect: unknown option --frobnicate (see --help)"},
        LineCase{"ConnectFlagWithEquals",
                 Program::Connect,
                 {"--direct=yes"},
                 2,
                 "",
                 "braid-connect: --direct takes no value (see --help)"},
        LineCase{"ForwardValuesAfterEquals",
                 Program::Forward,
                 {"--port=1", "--to=backend.invalid:80"},
                 2,
                 "",
                 "braid-forward: --to backend.invalid:80: cannot resolve backend.invalid: Host "
                 "not found (authoritative)"},
        // What is missing, by name.
        LineCase{"ConnectMissingEverything",
                 Program::Connect,
                 {},
                 2,
                 "",
                 "braid-connect: --listen, --app-port and at least one --link are required (see "
                 "--help)"},
        LineCase{"ConnectMissingListen",
                 Program::Connect,
                 {"--app-port", "9", "--link", "127.0.0.1:9"},
                 2,
                 "",
                 "braid-connect: --listen is required (see --help)"},
        LineCase{"ConnectMissingAppPort",
                 Program::Connect,
                 {"--listen", "1", "--link", "127.0.0.1:9"},
                 2,
                 "",
                 "braid-connect: --app-port is required (see --help)"},
        LineCase{"ConnectMissingLink",
                 Program::Connect,
                 {"--listen", "1", "--app-port", "9"},
                 2,
                 "",
                 "braid-connect: at least one --link is required (see --help)"},
        LineCase{"ConnectMissingAppPortAndLink",
                 Program::Connect,
                 {"--listen", "1"},
                 2,
                 "",
                 "braid-connect: --app-port and at least one --link are required (see --help)"},
        LineCase{"ForwardMissingBoth",
                 Program::Forward,
                 {},
                 2,
                 "",
                 "braid-forward: --port and --to are required (see --help)"},
        LineCase{"ForwardMissingPort",
                 Program::Forward,
                 {"--to", "127.0.0.1:9"},
                 2,
                 "",
                 "braid-forward: --port is required (see --help)"},
        LineCase{"ForwardMissingTo",
                 Program::Forward,
                 {"--port", "1"},
                 2,
                 "",
                 "braid-forward: --to is required (see --help)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The options --help lists, each with the value it names.
std::vector<std::pair<std::string, bool>> listedOptions(const std::string& usage) {
    // Keeps the order of the usage; the second half of each pair says whether the option takes a
    // value.
    std::vector<std::pair<std::string, bool>> options;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        // Only a line with exactly two spaces before "--" starts an option here. Continued
        // descriptions, the heading and a line that begins with a short form such as "-h" are
        // passed over.
        if (line.rfind("  --", 0) != 0)
            continue;
        std::istringstream words(line);
        std::string name, value;
        // Splits at white space, so value is the name of the option's value or, for a flag, the
        // first word of its description. Looking at the last letter handles both "PORT" and
        // "[ADDR:]PORT", where the first character is a bracket. A flag's description must
        // therefore not start with a word that ends in a capital, or the flag would be taken for
        // an option with a value.
        words >> name >> value;
        // A value's name is in capitals ("HOST:PORT", "[ADDR:]PORT").
        options.emplace_back(name, !value.empty() &&
                                       std::isupper(static_cast<unsigned char>(value.back())));
    }
    return options;
}

// The usage is the table the options are read with: every option it lists
// is known, takes a value exactly when the usage names one, and no line is
// wider than a terminal.
TEST(Usage, ListsTheOptionsTheProgramReads) {
    // The usage is taken from the running program and its options are then tried on that same
    // program, so no second list has to be kept here.
    for (const Program program : {Program::Connect, Program::Forward}) {
        Process help({binary(program), "--help"});
        // Without the usage there is nothing to try, so the test ends here.
        ASSERT_EQ(help.waitExit(kWait), 0) << help.describe();
        const auto options = listedOptions(help.out());
        // A lower bound on what was found. If the usage changed its layout and listedOptions()
        // returned nothing, the loop over the options would check nothing and still pass.
        EXPECT_GE(options.size(), program == Program::Connect ? 10u : 3u) << help.out();
        std::istringstream lines(help.out());
        // getline drops the newline, so 79 counts just the visible characters.
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 79u) << line;
        for (const auto& [name, takesValue] : options) {
            // Alone on the line, an option with a value lacks that value, and a flag leaves the
            // required options missing; both end with status 2. An option that answers by itself
            // with status 0, as --help and --version do, would fail here if the usage listed it on
            // a line starting with two spaces and "--".
            Process alone({binary(program), name});
            ASSERT_EQ(alone.waitExit(kWait), 2) << alone.describe();
            EXPECT_EQ(alone.err().find("unknown option"), std::string::npos) << alone.describe();
            // Compares two truths, so it fails both when an option with a value is read as a flag
            // and when a flag asks for a value.
            EXPECT_EQ(alone.err().find("missing value after " + name) != std::string::npos,
                      takesValue)
                << alone.describe();
            // Every option with a value takes it after "=" too; one without
            // a value refuses one there.
            Process equals({binary(program), name + "="});
            ASSERT_EQ(equals.waitExit(kWait), 2) << equals.describe();
            // The two messages quote the argument differently: "--port=" gives "missing value
            // after --port=", with the sign kept, while "--direct=" gives "--direct takes no
            // value", without it.
            const std::string problem =
                takesValue ? "missing value after " + name + "=" : name + " takes no value";
            // The whole of standard error is compared, program name and hint included.
            EXPECT_EQ(equals.err(), programName(program) + ": " + problem + " (see --help)\n")
                << equals.describe();
        }
    }
}

// A signal sent to a running program and the line it must leave on standard error.
struct StopCase {
    const char* name;
    Program program;
    int signal;
    // Without the newline, as in LineCase.
    const char* line;
};

// Needed for StopCase separately, for the same reason as the one for LineCase.
void PrintTo(const StopCase& param, std::ostream* os) {
    *os << param.name;
}

class StopSignal : public testing::TestWithParam<StopCase> {};

// A stop signal says so on standard error, then the program ends with
// status 0: an operator (or a unit's log) sees why it stopped.
TEST_P(StopSignal, IsNamedInALineThenTheProgramEnds) {
    const StopCase& param = GetParam();
    testkit::Listener braid; // a link target that never answers; no session is made
    // Asked for at run time, because a fixed number could already be in use on the machine, and
    // the program would then end with status 2 before any signal.
    const std::string port = std::to_string(testkit::freePort());
    // The command line has to be complete and workable, since the program must get through its
    // start checks. Port 9 is only named as a target: no client connects to the listening port, so
    // nothing has to answer there.
    std::vector<std::string> argv = {binary(param.program)};
    if (param.program == Program::Connect)
        argv.insert(argv.end(), {"--listen", port, "--app-port", "9", "--link",
                                 "127.0.0.1:" + std::to_string(braid.port())});
    else
        argv.insert(argv.end(), {"--port", port, "--to", "127.0.0.1:9"});
    Process process(argv);
    // The first line on standard output shows that the program has started. A signal sent before
    // it is handled would end the process by default action, with neither the line nor status 0.
    ASSERT_TRUE(process.waitForOut("\n", kWait)) << process.describe();
    ASSERT_EQ(::kill(process.pid(), param.signal), 0);
    // Status 0 means the program ended by itself after the signal rather than being killed by it.
    ASSERT_EQ(process.waitExit(kWait), 0) << process.describe();
    // Exactly one line: anything else the program said while it ran, about its silent link for
    // instance, would fail the test.
    EXPECT_EQ(process.err(), std::string(param.line) + "\n") << process.describe();
}

// Both programs with both signals, as the line has to name the program and the signal that
// arrived.
INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignal,
    testing::Values(
        StopCase{"ConnectSigterm", Program::Connect, SIGTERM, "braid-connect: SIGTERM: stopping"},
        StopCase{"ConnectSigint", Program::Connect, SIGINT, "braid-connect: SIGINT: stopping"},
        StopCase{"ForwardSigterm", Program::Forward, SIGTERM, "braid-forward: SIGTERM: stopping"},
        StopCase{"ForwardSigint", Program::Forward, SIGINT, "braid-forward: SIGINT: stopping"}),
    [](const auto& info) { return std::string(info.param.name); });

// A port that is taken is refused at start like any other address that can
// never work: one line, status 2, before any client waits on it.
TEST(StartChecks, ListeningPortInUseIsRefused) {
    // Holds the port until the test ends, so every program started below finds it in use.
    testkit::Listener taken;
    const std::string port = std::to_string(taken.port());
    const struct {
        Program program;
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {Program::Connect,
         {"--listen", port, "--app-port", "9", "--link", "127.0.0.1:9"},
         "braid-connect: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
        {Program::Connect,
         {"--listen", "127.0.0.1:" + port, "--app-port", "9", "--link", "127.0.0.1:9"},
         "braid-connect: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
        {Program::Connect,
         {"--listen", std::to_string(testkit::freePort()), "--app-port", "9", "--link",
          "127.0.0.1:9", "--metrics-address", "127.0.0.1:" + port},
         "braid-connect: cannot listen on --metrics-address 127.0.0.1:" + port +
             ": Address already in use\n"},
        {Program::Forward,
         {"--port", port, "--to", "127.0.0.1:9"},
         "braid-forward: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
    };
    for (const auto& c : cases) {
        // Put together as in the CommandLine test, with the program first and its arguments after
        // it.
        std::vector<std::string> argv = {binary(c.program)};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Process process(argv);
        // Fatal for the whole test: the cases after a failing one are not run.
        ASSERT_EQ(process.waitExit(kWait), 2) << process.describe();
        // The line has no hint to --help, because the arguments themselves were in order.
        EXPECT_EQ(process.err(), c.line) << process.describe();
        // Nothing may appear on standard output, where StopSignal waits for the first line as the
        // sign of a start. A program that printed it before it could listen would announce a start
        // that then failed.
        EXPECT_EQ(process.out(), "") << process.describe();
    }
}

// Addresses that can never work. None is queried outside the machine: names
// under .invalid are answered locally, and 192.0.2.1 (TEST-NET) is only ever
// bound, never a target.
INSTANTIATE_TEST_SUITE_P(
    StartChecks, CommandLine,
    testing::Values(
        LineCase{"ConnectLinkUnparsed",
                 Program::Connect,
                 {"--listen", "1", "--app-port", "9", "--link", "127.0.0.1"},
                 2,
                 "",
                 "braid-connect: bad link address (HOST:PORT): 127.0.0.1 (see --help)"},
        LineCase{"ConnectLinkUnresolvable",
                 Program::Connect,
                 {"--listen", "1", "--app-port", "9", "--link", "nowhere.invalid:443"},
                 2,
                 "",
                 "braid-connect: --link nowhere.invalid:443: cannot resolve nowhere.invalid: "
                 "Host not found (authoritative)"},
        LineCase{"ConnectLinkNotOfTheBindFamily",
                 Program::Connect,
                 {"--listen", "1", "--app-port", "9", "--link", "127.0.0.1:443", "--bind", "::1"},
                 2,
                 "",
                 "braid-connect: --link 127.0.0.1:443 has no IPv6 address for --bind ::1"},
        LineCase{
            "ConnectBindIpv6NotHere",
            Program::Connect,
            {"--listen", "1", "--app-port", "9", "--link", "[::1]:443", "--bind", "2001:db8::1"},
            2,
            "",
            "braid-connect: --bind 2001:db8::1 is not an address of this machine"},
        LineCase{
            "ConnectBindNotHere",
            Program::Connect,
            {"--listen", "1", "--app-port", "9", "--link", "127.0.0.1:443", "--bind", "192.0.2.1"},
            2,
            "",
            "braid-connect: --bind 192.0.2.1 is not an address of this machine"},
        LineCase{"ConnectBindUnparsed",
                 Program::Connect,
                 {"--listen", "1", "--app-port", "9", "--link", "127.0.0.1:443", "--bind", "here"},
                 2,
                 "",
                 "braid-connect: bad --bind address (an IPv4 or IPv6 address): here"},
        LineCase{"ConnectSecondLinkChecked",
                 Program::Connect,
                 {"--listen", "1", "--app-port", "9", "--link", "[::1]:443", "--link",
                  "nowhere.invalid:443"},
                 2,
                 "",
                 "braid-connect: --link nowhere.invalid:443: cannot resolve nowhere.invalid: "
                 "Host not found (authoritative)"},
        LineCase{"ForwardBackendUnparsed",
                 Program::Forward,
                 {"--port", "1", "--to", "backend"},
                 2,
                 "",
                 "braid-forward: bad backend address (HOST:PORT): backend (see --help)"},
        LineCase{"ForwardBackendUnresolvable",
                 Program::Forward,
                 {"--port", "1", "--to", "backend.invalid:80"},
                 2,
                 "",
                 "braid-forward: --to backend.invalid:80: cannot resolve backend.invalid: Host "
                 "not found (authoritative)"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
