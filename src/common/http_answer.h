// The answers of the operators' HTTP listeners (braid's admin address,
// braid-connect's --metrics-address): GET of a few pages by path, 404 for
// any other path, 405 (Allow: GET) for any other method, 400 for a request
// that cannot be read. Nothing is cached.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

using HttpRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

namespace httpAnswer {

HttpResponse reply(unsigned version, boost::beast::http::status status, const char* type,
                   std::string body);
HttpResponse plain(unsigned version, boost::beast::http::status status, std::string body);
// The Prometheus text format, version 0.0.4.
HttpResponse metrics(unsigned version, std::string exposition);
// 200 and "ok" while serving; 503 and "stopping" once stopping.
HttpResponse health(unsigned version, bool stopping);
// A request that could not be read (malformed, too large, with a body):
// 400, and the connection closes.
HttpResponse badRequest(unsigned version, std::string_view why);

// The answer when the request is not for one of paths by GET; nothing when
// it is.
std::optional<HttpResponse> refusal(const HttpRequest& request, std::string_view path,
                                    std::initializer_list<std::string_view> paths);

// The answer to request that needs none of the program's state, given
// whether the program is stopping: a refusal, or /healthz's when it is one
// of paths; nothing for a GET of another of paths. The connection is kept
// alive if the request asks.
std::optional<HttpResponse> immediate(const HttpRequest& request,
                                      std::initializer_list<std::string_view> paths, bool stopping);

// The path of a request's target and its query (after '?'; empty without).
std::pair<std::string_view, std::string_view> splitTarget(const HttpRequest& request);

// The answer to request: page(path, query, httpVersion) for a GET of one of
// paths, a refusal otherwise; the connection kept alive if the request asks.
template <class Page>
HttpResponse route(const HttpRequest& request, std::initializer_list<std::string_view> paths,
                   Page page) {
    const auto [path, query] = splitTarget(request);
    std::optional<HttpResponse> response = refusal(request, path, paths);
    if (!response)
        response = page(path, query, request.version());
    response->keep_alive(request.keep_alive());
    return std::move(*response);
}

} // namespace httpAnswer
