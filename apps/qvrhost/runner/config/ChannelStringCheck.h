// What the channel does not read in its parameter string ("SLEEP:15,ACTIVE:5,CMD:3") and its
// dial settings ("DIALPORT:3,DIALTYPE:PSTN"): a key it does not know, which it ignores (its
// default stays), an item without a colon, a key given twice. The channel's own reading is
// left as it is; these are warnings for a person, not errors.
#pragma once

#include <string>
#include <vector>

#include "config/RunnerConfig.h"

namespace qvr::runner {

// One warning per item, "FILE:LINE: channel.param: unknown key "ACTIV" ...", in the order of
// the channels and their strings.
std::vector<std::string> ChannelStringWarnings(const RunnerConfig& config);

}  // namespace qvr::runner
