/*
 * Builds the HTTP responses and sorts requests into those answered on the spot and those the
 * caller must answer. Each response is put together in reply(), and the other builders only choose
 * its status, type and text. immediate() splits the target, lets refusal() turn away a wrong path
 * or method, and then handles the health check; an empty result hands the request back to the
 * caller.
 */
#include "http_answer.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>

namespace http = boost::beast::http;

namespace httpAnswer {

HttpResponse reply(unsigned version, http::status status, const char* type, std::string body) {
    HttpResponse response(status, version);
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    return response;
}

HttpResponse plain(unsigned version, http::status status, std::string body) {
    return reply(version, status, "text/plain; charset=utf-8", std::move(body));
}

HttpResponse metrics(unsigned version, std::string exposition) {
    return reply(version, http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                 std::move(exposition));
}

HttpResponse health(unsigned version, bool stopping) {
    return stopping ? plain(version, http::status::service_unavailable, "stopping\n")
                    : plain(version, http::status::ok, "ok\n");
}

HttpResponse badRequest(unsigned version, std::string_view why) {
    HttpResponse response = plain(version, http::status::bad_request, std::string(why) + "\n");
    // HttpConnection::onWritten() closes the connection when this is false.
    response.keep_alive(false);
    return response;
}

std::pair<std::string_view, std::string_view> splitTarget(const HttpRequest& request) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::size_t question = target.find('?');
    // "/sessions?a=1" gives "/sessions" and "a=1". Without a '?', question is npos and the first
    // substr takes the whole target. Both views point into the request, which must outlive them.
    return {target.substr(0, question),
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1)};
}

std::optional<HttpResponse> refusal(const HttpRequest& request, std::string_view path,
                                    std::initializer_list<std::string_view> paths) {
    const unsigned version = request.version();
    // The path is checked before the method, so a POST to an unknown path gets 404, not 405.
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        // "not found: try /metrics, /sessions or /healthz"
        std::string text = "not found: try ";
        for (auto each = paths.begin(); each != paths.end(); ++each) {
            if (each != paths.begin())
                text += each + 1 == paths.end() ? " or " : ", ";
            text += *each;
        }
        return plain(version, http::status::not_found, text + "\n");
    }
    if (request.method() != http::verb::get) {
        HttpResponse response = plain(version, http::status::method_not_allowed, "only GET\n");
        response.set(http::field::allow, "GET");
        return response;
    }
    return std::nullopt;
}

std::optional<HttpResponse> immediate(const HttpRequest& request,
                                      std::initializer_list<std::string_view> paths,
                                      bool stopping) {
    const std::string_view path = splitTarget(request).first;
    std::optional<HttpResponse> response = refusal(request, path, paths);
    // Reached with no response only for a GET of a listed path, so /healthz is answered here only
    // if the caller listed it.
    if (!response && path == "/healthz")
        response = health(request.version(), stopping);
    if (response)
        response->keep_alive(request.keep_alive());
    return response;
}

} // namespace httpAnswer
