// Clears the host store, the protocol registry and the channel-type registry when made and
// again when it goes out of scope, so each test starts from and leaves an empty host.
#pragma once

class StoreReset {
public:
    StoreReset();
    ~StoreReset();
    StoreReset(const StoreReset&) = delete;
    StoreReset& operator=(const StoreReset&) = delete;

    static void ClearAll();
};
