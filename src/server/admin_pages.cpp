#include "admin_pages.h"

#include "bounds.h"
#include "json_writer.h"
#include "server.h"
#include "settings.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <vector>

namespace http = boost::beast::http;

namespace {

AdminResponse reply(unsigned version, http::status status, const char* type, std::string body) {
    AdminResponse response(status, version);
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

AdminResponse plain(unsigned version, http::status status, std::string body) {
    return reply(version, status, "text/plain; charset=utf-8", std::move(body));
}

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

AdminResponse AdminPages::badRequest(unsigned version, std::string_view why) {
    AdminResponse response = plain(version, http::status::bad_request, std::string(why) + "\n");
    response.keep_alive(false);
    return response;
}

AdminResponse AdminPages::answer(const AdminRequest& request, std::size_t adminConnections) const {
    const std::string_view target(request.target().data(), request.target().size());
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    const unsigned v = request.version();

    AdminResponse response;
    if (path != "/metrics" && path != "/sessions" && path != "/healthz") {
        response =
            plain(v, http::status::not_found, "not found: try /metrics, /sessions or /healthz\n");
    } else if (request.method() != http::verb::get) {
        response = plain(v, http::status::method_not_allowed, "only GET\n");
        response.set(http::field::allow, "GET");
    } else if (path == "/metrics") {
        response = reply(v, http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                         g_metrics.exposition({version, started, g_stopping.load(), adminConnections}));
    } else if (path == "/sessions") {
        response = sessions(v, query);
    } else {
        response = g_stopping.load() ? plain(v, http::status::service_unavailable, "stopping\n")
                            : plain(v, http::status::ok, "ok\n");
    }
    response.keep_alive(request.keep_alive());
    return response;
}

AdminResponse AdminPages::sessions(unsigned version, std::string_view query) const {
    std::optional<std::uint32_t> after;
    std::size_t limit = bounds::kSessionsPage;
    unsigned long long number = 0;
    if (const auto text = parameter(query, "after")) {
        if (!Settings::parseNumber(*text, UINT32_MAX, number))
            return plain(version, http::status::bad_request,
                         "after: a session id, 0 to 4294967295\n");
        after = static_cast<std::uint32_t>(number);
    }
    if (const auto text = parameter(query, "limit")) {
        if (!Settings::parseNumber(*text, UINT64_MAX / 10, number) || number == 0)
            return plain(version, http::status::bad_request,
                         "limit: a number of sessions, at least 1\n");
        limit = static_cast<std::size_t>(
            std::min<unsigned long long>(number, bounds::kSessionsPageMax));
    }
    return reply(version, http::status::ok, "application/json", sessionsPage(after, limit));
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
