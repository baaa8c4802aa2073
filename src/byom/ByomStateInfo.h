#pragma once

#include <cstdint>

// The receiver-camera state every control client reports: four signed 32-bit fields.
struct ByomStateInfo {
    int32_t controlType = 0;  // 1 newer channel (TCP 8700), 2 older channel (TCP 8600)
    int32_t rxAllow = -1;     // -1 undecided, 0 denied, 1 allowed
    int32_t txAvailable = -1; // -1 undecided, 0 camera not available, 1 available
    int32_t connState = -1;   // -1 not yet connected, 0 last attempt failed, 1 connected

    bool operator==(const ByomStateInfo&) const = default;
};
static_assert(sizeof(ByomStateInfo) == 16);

// How a control client hands its state to its owner: the state by value and the owner's context.
using ByomReportFunc = void (*)(ByomStateInfo state, void* context);
