// The session as GET /sessions shows it.
#include "json_writer.h"
#include "server.h"

#include <iterator>

namespace {
// The stage as GET /sessions names it, by SessionStage: a session whose
// preamble is being written is still connecting.
constexpr const char* kStageNames[] = {"connecting", "connecting", "open", "closing", "ended"};
static_assert(std::size(kStageNames) == static_cast<std::size_t>(SessionStage::Ended) + 1);

const char* stageName(SessionStage stage) {
    return kStageNames[static_cast<std::size_t>(stage)];
}

// A round trip figure in milliseconds, null before the first sample.
void roundTripValue(JsonWriter& json, const RoundTrip& rtt, RoundTrip::Clock::duration figure) {
    if (rtt.samples() == 0)
        json.null();
    else
        json.value(std::chrono::duration<double, std::milli>(figure).count());
}
} // namespace

// Figures of the session's own, cheap to read: a page of sessions is built
// in one turn of the strand. Stored bytes are counted as the budget counts
// them: each frame's bytes and its bookkeeping.
void Session::describe(JsonWriter& json, std::chrono::steady_clock::time_point now) const {
    const auto secondsSince = [now](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration<double>(now - since).count();
    };
    json.beginObject();
    json.key("id");
    json.value(std::uint64_t{core.sessionId()});
    if (!identity.empty()) {
        json.key("identity");
        json.value(identity);
    }
    json.key("client");
    json.value(client.addressText());
    json.key("local_port");
    json.value(std::uint64_t{localPort});
    json.key("state");
    json.value(stageName(core.stage()));
    json.key("age_seconds");
    json.value(secondsSince(started));
    json.key("linkless_seconds");
    if (linkless)
        json.value(secondsSince(linklessPlace->since));
    else
        json.null();

    std::size_t links = 0;
    json.key("links");
    json.beginArray();
    for (const auto& attachment : core.links()) {
        const auto link = attachment->link();
        if (!link || !link->isOpen())
            continue;
        if (++links > bounds::kSessionsPageLinks)
            continue;
        json.beginObject();
        json.key("client");
        json.value(link->clientAddress());
        json.key("following");
        json.value(attachment->following());
        json.key("held");
        json.value(attachment->waiting());
        const RoundTrip& rtt = attachment->roundTrip();
        json.key("rtt_ms");
        roundTripValue(json, rtt, rtt.smoothed());
        json.key("min_rtt_ms");
        roundTripValue(json, rtt, rtt.least());
        json.key("rtt_samples");
        json.value(rtt.samples());
        json.endObject();
    }
    json.endArray();
    json.key("link_count");
    json.value(std::uint64_t{links});

    json.key("upstream_bytes");
    json.value(core.upstreamPayload());
    json.key("downstream_bytes");
    json.value(core.downstreamPayload());
    json.key("unacknowledged_frames");
    json.value(std::uint64_t{core.unacknowledged().size()});
    json.key("unacknowledged_bytes");
    json.value(std::uint64_t{core.unacknowledged().bytes()});
    json.key("upstream_queued_frames");
    json.value(std::uint64_t{core.upstreamFrames()});
    json.key("upstream_queued_bytes");
    json.value(std::uint64_t{core.upstreamBytes()});
    json.key("gap_frames");
    json.value(std::uint64_t{core.gapFrames()});
    json.key("local_read_held");
    json.value(core.readHeld());
    json.endObject();
}
