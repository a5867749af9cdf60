// One session core and what it needs around it, without sockets: its
// limits, the figures it feeds, a budget and the charge its stores fill. For
// the table tests and the simulated network that drive the core directly.
#pragma once

#include "budget.h"
#include "frame_reader.h"
#include "metrics.h"
#include "session_core.h"

#include <cstdint>
#include <memory>
#include <string>

struct CoreRig {
    CoreRig(std::uint32_t id, const SessionLimits& limits, const std::string& client)
        : limits(limits) {
        charge.open(ClientId{client, {}}, std::weak_ptr<Session>());
        core = std::make_unique<SessionCore>(id, this->limits, metrics, charge);
    }
    ~CoreRig() {
        core.reset();
        charge.retire();
    }
    CoreRig(const CoreRig&) = delete;
    CoreRig& operator=(const CoreRig&) = delete;

    // Connected, the preamble written: frames flow.
    void open() {
        core->beginPreamble();
        core->open();
    }

    SessionLimits limits;
    Metrics metrics;
    Budget budget;
    Charge charge{budget};
    std::unique_ptr<SessionCore> core;
    // The bytes the local application sent, not framed yet.
    FrameReader reader;
};
