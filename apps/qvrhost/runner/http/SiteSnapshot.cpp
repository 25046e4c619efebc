/*
 * Sorts command sources into doors by their prefix and judges a snapshot's health, where HealthOf
 * starts from ChannelHealthOf's verdict and adds the ledger's, so that one reason can name both
 * troubles.
 */
#include "http/SiteSnapshot.h"

namespace qvr::runner::http {

// What follows the prefix is ignored; a source with neither prefix, an empty one included, counts
// as control.
std::string DoorOfSource(const std::string& source) {
    if (source.rfind("configuration", 0) == 0) {
        return "configuration";
    }
    if (source.rfind("broker", 0) == 0) {
        return "broker";
    }
    return "control";
}

SiteHealth ChannelHealthOf(const SiteSnapshot& snapshot) {
    SiteHealth health;
    if (!snapshot.running) {
        return {false, "starting"};
    }
    std::string stopped;
    for (const ChannelSnapshot& c : snapshot.channels) {
        if (!c.threadAlive) {
            stopped += (stopped.empty() ? "" : ", ") + c.name;
        }
    }
    if (!stopped.empty()) {
        health.ok = false;
        health.reason = "channel thread not running: " + stopped;
    }
    return health;
}

SiteHealth HealthOf(const SiteSnapshot& snapshot) {
    SiteHealth health = ChannelHealthOf(snapshot);
    // A host still starting keeps "starting" as its whole reason, whatever the ledger's state.
    if (snapshot.running && !snapshot.ledgerWritable) {
        health.ok = false;
        health.reason +=
            std::string(health.reason.empty() ? "" : "; ") + "the ledger file does not take writes";
    }
    return health;
}

}  // namespace qvr::runner::http
