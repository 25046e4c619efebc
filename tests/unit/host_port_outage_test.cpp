// What a port's outage is called when it starts and when it ends, told once each.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/PortOutage.h"

namespace {

using Kind = PortEvent::Kind;

// One step: the port fails with an error ('n' NotFound, 'b' Busy, 'g' Gone) or opens ('o').
struct OutageCase {
    const char* what;
    std::string steps;
    std::vector<std::optional<Kind>> told;  // one per step
};

const std::optional<Kind> kNothing;

const OutageCase kCases[] = {
    {"opened at once", "oo", {kNothing, kNothing}},
    {"absent, then there", "nnno", {Kind::NotPresent, kNothing, kNothing, Kind::Opened}},
    {"held elsewhere before the first open", "bo", {Kind::Unavailable, Kind::Opened}},
    {"absent first, then held: the start stands",
     "nbo",
     {Kind::NotPresent, kNothing, Kind::Opened}},
    {"lost after an open", "oggno", {kNothing, Kind::Lost, kNothing, kNothing, Kind::Reopened}},
    {"absent after an open is lost", "ono", {kNothing, Kind::Lost, Kind::Reopened}},
    {"two outages", "ogogo", {kNothing, Kind::Lost, Kind::Reopened, Kind::Lost, Kind::Reopened}},
};

PortStatus Failure(char step) {
    PortStatus status;
    status.error = step == 'n'   ? PortError::NotFound
                   : step == 'b' ? PortError::Busy
                                 : PortError::Gone;
    return status;
}

TEST(PortOutage, TellsEachStartAndEndOnce) {
    for (const OutageCase& c : kCases) {
        PortOutage outage;
        std::vector<std::optional<Kind>> told;
        for (char step : c.steps) {
            told.push_back(step == 'o' ? outage.Open() : outage.Fail(Failure(step)));
        }
        EXPECT_EQ(told, c.told) << c.what;
    }
}

TEST(PortOutage, AForgottenOutageEndsUntold) {
    PortOutage outage;
    ASSERT_EQ(outage.Fail(Failure('n')), Kind::NotPresent);
    outage.Forget();
    EXPECT_EQ(outage.Open(), kNothing);
    EXPECT_EQ(outage.Fail(Failure('g')), Kind::Lost);
}

}  // namespace
