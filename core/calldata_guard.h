#pragma once

#include <callback/calldata.h>

namespace tavlo {

// Call data that frees itself.
class CallData {
public:
    CallData() { calldata_init(&data); }
    ~CallData() { calldata_free(&data); }
    CallData(const CallData &) = delete;
    CallData &operator=(const CallData &) = delete;

    calldata_t *get() { return &data; }

private:
    calldata_t data;
};

} // namespace tavlo
