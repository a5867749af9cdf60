// A link's round trip, end to end, measured from the tunnel's own frames and
// acknowledgements: one probe at a time. When the link puts a frame in a
// write and no probe is outstanding, the frame's id and the time become the
// probe; the first acknowledgement that covers it (on whichever link it
// arrives) gives the sample, the time between the two. The figures follow
// TCP's retransmission timer estimator: the smoothed round trip and its
// variation (gains 1/8 and 1/4; the first sample sets srtt = R and
// rttvar = R/2), and the least sample seen.
//
// No clock of its own: times are passed in. Fixed size, whatever the
// traffic.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

class RoundTrip {
  public:
    using Clock = std::chrono::steady_clock;

    // Frame frameId went into a write at now: the probe, unless one is out.
    void written(std::uint32_t frameId, Clock::time_point now) {
        if (probeId != 0)
            return;
        probeId = frameId;
        probeSince = now;
    }
    // The client has every frame up to last at now: the probe's sample, when
    // last covers it.
    void acknowledged(std::uint32_t last, Clock::time_point now) {
        if (probeId == 0 || last < probeId)
            return;
        probeId = 0;
        sample(std::max(now - probeSince, Clock::duration::zero()));
    }
    // The probe out, if any, is dropped (the figures stay): the next frame
    // written starts one afresh.
    void restart() { probeId = 0; }

    std::uint64_t samples() const { return count; }
    // The figures; zero before the first sample.
    Clock::duration smoothed() const { return srtt; }
    Clock::duration variation() const { return rttvar; }
    Clock::duration least() const { return minimum; }
    // The latest sample.
    Clock::duration last() const { return latest; }

  private:
    void sample(Clock::duration r) {
        latest = r;
        if (count++ == 0) {
            srtt = minimum = r;
            rttvar = r / 2;
            return;
        }
        const Clock::duration error = srtt > r ? srtt - r : r - srtt;
        rttvar = (3 * rttvar + error) / 4;
        srtt = (7 * srtt + r) / 8;
        minimum = std::min(minimum, r);
    }

    std::uint32_t probeId = 0; // 0: no probe out (frame ids start at 1)
    Clock::time_point probeSince;
    std::uint64_t count = 0;
    Clock::duration srtt{}, rttvar{}, minimum{}, latest{};
};
