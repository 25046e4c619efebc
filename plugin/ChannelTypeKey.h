// The key under which the channel type is registered and unregistered.
#pragma once

// Registration and unloading must use the same key: a different one would leave the
// factory of an unloaded library in the host's registry.
inline constexpr char kChannelTypeKey[] = "GPRS_SERIAL";
