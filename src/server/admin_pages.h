// The admin listener's answers: GET /metrics (the Prometheus text format),
// GET /sessions (a page of live sessions as JSON) and GET /healthz (200
// while serving, 503 while stopping). Other paths are 404, other methods
// 405. /metrics and /sessions are built on the strand, from the figures as
// they stand; /healthz and the refusals from the stopping state alone, on
// any thread.
#pragma once

#include "http_answer.h"
#include "metrics.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Context;

using AdminRequest = HttpRequest;
using AdminResponse = HttpResponse;

class AdminPages {
  public:
    // Whether braid is stopping is read at every request (the context's).
    AdminPages(Context& context, const char* version);

    // Any request's answer, on the strand.
    AdminResponse answer(const AdminRequest& request, std::size_t adminConnections) const;
    // The answer to /healthz and to what is refused, on any thread (the
    // admin listener's): read from the context's stopping, which a stop and a
    // handover's freeze set while the strand may be busy. Nothing for
    // /metrics and /sessions.
    static std::optional<AdminResponse> immediate(const Context& context,
                                                  const AdminRequest& request);

    // One page of GET /sessions: sessions whose id is above `after` (all
    // with none), at most `limit` of them and any more under the last one's
    // id, in id order, and the id to ask for the next page after.
    std::string sessionsPage(std::optional<std::uint32_t> after, std::size_t limit) const;

  private:
    AdminResponse sessions(unsigned version, std::string_view query) const;

    // The figures of /metrics beyond the counters.
    ProcessFacts facts(std::size_t adminConnections) const;

    Context& context;
    const char* version;
    std::chrono::system_clock::time_point started;
};
