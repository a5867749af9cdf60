// The README's shell blocks as a reader pastes them: the "Carry any TCP
// connection" block, from the repository and from the package's copy of
// the README, runs unchanged (its fixed ports inside a network namespace of
// its own, so that they are free whatever runs on the host), must fetch its
// page, and must stop every process it started. The package's copy leaves
// out what only the source tree has.
#include "forwarding.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first ```sh block after the heading that starts with `heading`; ""
// when there is none.
std::string shellBlockAfter(const std::string& markdown, const std::string& heading) {
    const auto at = markdown.find("\n" + heading);
    if (at == std::string::npos)
        return "";
    const std::string open = "\n```sh\n";
    const auto start = markdown.find(open, at);
    if (start == std::string::npos)
        return "";
    const auto end = markdown.find("\n```\n", start + open.size());
    if (end == std::string::npos)
        return "";
    return markdown.substr(start + open.size(), end - start - open.size() + 1);
}

// The network namespace of a process, as /proc names it ("net:[4026531840]");
// "" once it is gone.
std::string netNamespace(pid_t pid) {
    std::error_code error;
    const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error);
    return error ? "" : target.string();
}

// Every process in the network namespace `space`.
std::vector<pid_t> processesIn(const std::string& space) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != ::getpid() && netNamespace(pid) == space)
            found.push_back(pid);
    }
    return found;
}

std::string commandOf(pid_t pid) {
    std::string text = fileText("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

// unshare's arguments for a network namespace of our own, root in it or
// not; nothing when this machine gives none.
std::vector<std::string> namespaceCommand() {
    std::vector<std::string> command = {"/usr/bin/unshare", "--net"};
    if (::geteuid() != 0)
        command.push_back("--map-root-user");
    std::vector<std::string> probe = command;
    probe.insert(probe.end(), {"--", "/usr/sbin/ip", "link", "set", "lo", "up"});
    testkit::Process trial(probe);
    if (trial.waitExit(10s) != 0)
        return {};
    return command;
}

// The README as the repository has it and as the package installs it.
struct CopyCase {
    const char* name;
    const char* path;
    bool installed;
};

void PrintTo(const CopyCase& c, std::ostream* out) {
    *out << c.name;
}

class Readme : public testing::TestWithParam<CopyCase> {};

// The deepest directory of `path` that exists.
fs::path existingAncestor(fs::path path) {
    while (!fs::exists(path))
        path = path.parent_path();
    return path;
}

TEST_P(Readme, CarryAnyTcpConnectionRunsAsPasted) {
    const std::string block =
        shellBlockAfter(fileText(GetParam().path), "## Carry any TCP connection");
    ASSERT_FALSE(block.empty()) << "no sh block in the README's section";
    std::vector<std::string> command = namespaceCommand();
    if (command.empty())
        GTEST_SKIP() << "cannot make a network namespace here (unshare --net): the block's fixed "
                        "ports would be the host's";

    // The tree the block expects. From the repository: build/ with the
    // programs under test, and the repository's scripts/. From the package:
    // the programs on the PATH and the examples where the package puts them
    // (in a mount namespace of the test's own, on a tmpfs over whatever part
    // of that place exists).
    char pattern[] = "/tmp/braid-readme-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    fs::create_directory(dir / "build");
    fs::create_symlink(testkit::braidBinary(), dir / "build/braid");
    fs::create_symlink(testkit::connectBinary(), dir / "build/braid-connect");
    fs::create_symlink(testkit::forwardBinary(), dir / "build/braid-forward");
    fs::create_directory_symlink(BRAID_SOURCE_DIR "/scripts", dir / "scripts");
    std::ofstream(dir / "block.sh") << block;
    std::string prelude = "ip link set lo up && cd '" + dir.string() + "'";
    if (GetParam().installed) {
        const std::string examples = BRAID_INSTALLED_DOC_DIR "/examples";
        command.push_back("--mount");
        prelude += " && mount -t tmpfs tmpfs '" + existingAncestor(examples).string() +
                   "' && mkdir -p '" + examples + "' && cp '" + BRAID_SOURCE_DIR +
                   "/scripts/demo-haproxy.cfg' '" + examples + "' && PATH='" +
                   (dir / "build").string() + "':$PATH";
    }

    // bash, the shell a reader on Debian pastes into.
    command.insert(command.end(), {"--", "/bin/sh", "-c", prelude + " && exec bash block.sh"});
    testkit::Process shell(command);
    const std::string ours = netNamespace(::getpid());
    std::string space;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        space = netNamespace(shell.pid());
        if (!space.empty() && space != ours)
            break;
    }
    ASSERT_NE(space, ours) << shell.describe();

    // The shell's own end: what it left running holds its output open.
    const auto status = shell.exitStatus(60s);
    // What the block stopped may take a moment to end (braid's graceful
    // stop); whatever it left running, and (after a failure) whatever it
    // still runs, is stopped here by its PID.
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         !processesIn(space).empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    std::string survivors;
    for (const pid_t pid : processesIn(space)) {
        survivors += "\n  " + std::to_string(pid) + " " + commandOf(pid);
        ::kill(pid, SIGKILL);
    }
    shell.waitExit(10s); // all it wrote
    const std::string log = fileText((dir / "braid.log").string());
    fs::remove_all(dir);

    EXPECT_EQ(status, std::optional<int>(0)) << shell.describe();
    // curl printed the web server's page, carried over the three links.
    EXPECT_NE(shell.out().find("<title>Directory listing for /</title>"), std::string::npos)
        << shell.describe() << "\nbraid.log:\n"
        << log;
    EXPECT_EQ(survivors, "") << "the block left these running" << survivors;
    EXPECT_NE(log.find("[Server] new connection"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, Readme,
    testing::Values(CopyCase{"Repository", BRAID_SOURCE_DIR "/README.md", false},
                    CopyCase{"Package", BRAID_INSTALLED_README, true}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// The package's copy tells of what the package ships: no make targets, no
// build tree, no scripts, and nothing of the markers that leave them out.
TEST(InstalledReadme, TellsOfWhatThePackageShips) {
    const std::string text = fileText(BRAID_INSTALLED_README);
    ASSERT_FALSE(text.empty()) << BRAID_INSTALLED_README;
    for (const char* absent : {"make demo", "make run", "make test", "make build", "build/",
                               "scripts/", "braid-demo.log", "<!--"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    // What it names of the examples is what the package installs.
    EXPECT_NE(text.find(BRAID_INSTALLED_DOC_DIR "/examples/demo-haproxy.cfg"), std::string::npos);
}

} // namespace
