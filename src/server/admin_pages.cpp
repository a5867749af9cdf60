#include "admin_pages.h"

#include "bounds.h"
#include "json_writer.h"
#include "server.h"
#include "settings.h"

#include <boost/beast/http/status.hpp>

#include <vector>

namespace http = boost::beast::http;

namespace {

const std::initializer_list<std::string_view> kPaths = {"/metrics", "/sessions", "/healthz"};

// The value of name in a query string ("after=5&limit=10"); nothing when it
// is absent.
std::optional<std::string_view> parameter(std::string_view query, std::string_view name) {
    // For "after=5&limit=10" and the name limit, the first pair does not match, query becomes
    // "limit=10" and the result is "10". A name without an equals sign gives an empty value, which
    // differs from absent; of duplicates the first wins. Nothing is percent-decoded.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name)
            return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return std::nullopt;
}

} // namespace

AdminPages::AdminPages(Context& context, const char* version)
    : context(context), version(version), started(std::chrono::system_clock::now()) {}

std::optional<AdminResponse> AdminPages::immediate(const Context& context,
                                                   const AdminRequest& request) {
    return httpAnswer::immediate(request, kPaths, context.stopping.load());
}

ProcessFacts AdminPages::facts(std::size_t adminConnections) const {
    ProcessFacts facts{version, started, context.stopping.load(), adminConnections};
    facts.sessions = context.sessions.size();
    const auto now = context.now();
    facts.linkless = context.linkless.size();
    facts.linklessSeconds =
        std::chrono::duration<double>(now - context.linkless.oldestSince(now)).count();
    facts.memoryHeld = context.budget.held();
    facts.memoryLimit = context.budget.limit();
    facts.localConnections = context.localConnections.load();
    facts.localConnectionsLimit = context.sessionSlots;
    return facts;
}

AdminResponse AdminPages::answer(const AdminRequest& request, std::size_t adminConnections) const {
    return httpAnswer::route(
        request, kPaths, [&](std::string_view path, std::string_view query, unsigned v) {
            if (path == "/metrics")
                return httpAnswer::metrics(v, context.metrics.exposition(facts(adminConnections)));
            if (path == "/sessions")
                return sessions(v, query);
            return httpAnswer::health(v, context.stopping.load());
        });
}

AdminResponse AdminPages::sessions(unsigned version, std::string_view query) const {
    std::optional<std::uint32_t> after;
    std::size_t limit = bounds::kSessionsPage;
    unsigned long long number = 0;
    if (const auto text = parameter(query, "after")) {
        if (!Settings::parseNumber(*text, UINT32_MAX, number))
            return httpAnswer::plain(version, http::status::bad_request,
                                     "after: a session id, 0 to 4294967295\n");
        after = static_cast<std::uint32_t>(number);
    }
    if (const auto text = parameter(query, "limit")) {
        // Zero is refused because sessionsPage() needs a limit of at least 1; a limit that is too
        // large is lowered to the page maximum below instead.
        if (!Settings::parseNumber(*text, UINT64_MAX / 10, number) || number == 0)
            return httpAnswer::plain(version, http::status::bad_request,
                                     "limit: a number of sessions, at least 1\n");
        limit = static_cast<std::size_t>(
            std::min<unsigned long long>(number, bounds::kSessionsPageMax));
    }
    return httpAnswer::reply(version, http::status::ok, "application/json",
                             sessionsPage(after, limit));
}

std::string AdminPages::sessionsPage(std::optional<std::uint32_t> after, std::size_t limit) const {
    // Taken under the registry's lock, described and let go outside it: a
    // session whose last owner is this page is destroyed here, and its
    // destructor takes the lock.
    std::vector<std::shared_ptr<Session>> page;
    bool more = false;
    const std::size_t live =
        context.sessions.walk(after ? std::uint64_t{*after} + 1 : 0,
                              [&](std::uint32_t id, const std::weak_ptr<Session>& entry) {
                                  if (page.size() >= limit && id != page.back()->sessionId()) {
                                      more = true;
                                      return false;
                                  }
                                  if (auto session = entry.lock())
                                      page.push_back(std::move(session));
                                  return true;
                              });
    JsonWriter json;
    json.beginObject();
    json.key("sessions");
    json.beginArray();
    const auto now = context.now();
    for (const auto& session : page)
        session->describe(json, now);
    json.endArray();
    json.key("live");
    json.value(std::uint64_t{live});
    json.key("next");
    if (more)
        json.value(std::uint64_t{page.back()->sessionId()});
    else
        json.null();
    json.endObject();
    std::string text = json.take();
    text += '\n';
    return text;
}
