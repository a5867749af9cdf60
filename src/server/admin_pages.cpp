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

AdminPages::AdminPages(const char* version)
    : version(version), started(std::chrono::system_clock::now()) {}

std::optional<AdminResponse> AdminPages::immediate(const AdminRequest& request) {
    return httpAnswer::immediate(request, kPaths, g_stopping.load());
}

AdminResponse AdminPages::answer(const AdminRequest& request, std::size_t adminConnections) const {
    return httpAnswer::route(
        request, kPaths, [&](std::string_view path, std::string_view query, unsigned v) {
            if (path == "/metrics")
                return httpAnswer::metrics(
                    v,
                    g_metrics.exposition({version, started, g_stopping.load(), adminConnections}));
            if (path == "/sessions")
                return sessions(v, query);
            return httpAnswer::health(v, g_stopping.load());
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
        if (!Settings::parseNumber(*text, UINT64_MAX / 10, number) || number == 0)
            return httpAnswer::plain(version, http::status::bad_request,
                                     "limit: a number of sessions, at least 1\n");
        limit = static_cast<std::size_t>(
            std::min<unsigned long long>(number, bounds::kSessionsPageMax));
    }
    return httpAnswer::reply(version, http::status::ok, "application/json",
                             sessionsPage(after, limit));
}

std::string AdminPages::sessionsPage(std::optional<std::uint32_t> after, std::size_t limit) {
    // Taken under the registry's lock, described and let go outside it: a
    // session whose last owner is this page is destroyed here, and its
    // destructor takes the lock.
    std::vector<std::shared_ptr<Session>> page;
    std::size_t live = 0;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(g_sessionsLock);
        live = g_sessions.size();
        auto entry = g_sessions.begin();
        if (after)
            entry = *after == UINT32_MAX ? g_sessions.end()
                                         : g_sessions.lower_bound(SessionRef{*after + 1, {}});
        for (; entry != g_sessions.end(); ++entry) {
            if (page.size() >= limit && entry->first.id != page.back()->sessionId()) {
                more = true;
                break;
            }
            if (auto session = entry->second.lock())
                page.push_back(std::move(session));
        }
    }
    JsonWriter json;
    json.beginObject();
    json.key("sessions");
    json.beginArray();
    const auto now = std::chrono::steady_clock::now();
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
