// The direct-mode readiness of one command, over the boundaries of the three timings.
#include <gtest/gtest.h>
#include <ostream>

#include "channel/rules/DirectReadiness.h"
#include "tests/support/CaseName.h"

namespace {

using qvr::channel::DecideDirect;
using qvr::channel::DirectTimings;
using qvr::channel::DirectVerdict;
using qvr::channel::JudgeReadiness;
using qvr::channel::PendingCommandView;
using qvr::channel::RtuContactView;

// Checks whether a command is sent now, must wait, needs a wake-up first or is passed over, and
// then the shorter judgement made right after a wake-up. The first table runs the full decision,
// where eligibility comes before the timings; the second calls the readiness step directly with a
// contact at the current instant. Both use one fixed time, so a row's age in seconds is exact.
const DateTime kNow = DateTime::FromSeconds(1'000'000);

DateTime SecondsAgo(int secs) {
    return kNow - TimeSpan(secs);
}

struct DirectCase {
    const char* name;
    PendingCommandView command;
    RtuContactView rtu;
    // Given in the order sleep, active, cmd. Empty braces take the defaults, which the rows below
    // pin at 15, 5 and 3 seconds.
    DirectTimings timings;
    DirectVerdict expected;
};

// Status 0, due exactly now and not exclusive, so eligibility never decides and a busy RTU does
// not hold the command back.
PendingCommandView Due() {
    return {0, kNow, false};
}

// The tests run in a fixed order: eligibility, then sleep, then the limit chosen by the awake
// flag. At 5 s an awake RTU gets Send because 5 is not short of ACTIVE, while one not awake would
// wait because 5 is above CMD. In "CMD above SLEEP" an age of 15 s is within the CMD of 30, but
// the sleep test has already chosen WakeUp. With CMD at -1 even an age of 0 is too old, hence
// Wait.
const DirectCase kCases[] = {
    // Eligibility.
    {"sent command is passed over",
     {4, kNow, false},
     {SecondsAgo(1), false, false},
     {},
     DirectVerdict::PassOver},
    {"failed command stays eligible",
     {3, kNow, false},
     {SecondsAgo(1), false, false},
     {},
     DirectVerdict::Send},
    {"due one second later",
     {0, kNow + TimeSpan(1), false},
     {SecondsAgo(100), false, false},
     {},
     DirectVerdict::PassOver},
    {"due exactly now", {0, kNow, false}, {SecondsAgo(0), false, false}, {}, DirectVerdict::Send},
    {"exclusive, busy: no wake-up either",
     {0, kNow, true},
     {SecondsAgo(100), false, true},
     {},
     DirectVerdict::PassOver},
    {"exclusive, not busy",
     {0, kNow, true},
     {SecondsAgo(2), false, false},
     {},
     DirectVerdict::Send},
    {"not exclusive, busy", Due(), {SecondsAgo(2), false, true}, {}, DirectVerdict::Send},
    // SLEEP includes equality, for either awake flag.
    {"contact 14 s ago, quiet", Due(), {SecondsAgo(14), false, false}, {}, DirectVerdict::Wait},
    {"contact 15 s ago", Due(), {SecondsAgo(15), false, false}, {}, DirectVerdict::WakeUp},
    {"contact 15 s ago, awake", Due(), {SecondsAgo(15), true, false}, {}, DirectVerdict::WakeUp},
    {"contact far back", Due(), {DateTime(), false, false}, {}, DirectVerdict::WakeUp},
    // CMD: sent up to and including 3 s, waits from 4 s.
    {"not awake, 3 s", Due(), {SecondsAgo(3), false, false}, {}, DirectVerdict::Send},
    {"not awake, 4 s", Due(), {SecondsAgo(4), false, false}, {}, DirectVerdict::Wait},
    // ACTIVE: waits only while strictly short of it.
    {"awake, 4 s", Due(), {SecondsAgo(4), true, false}, {}, DirectVerdict::Wait},
    {"awake, 5 s", Due(), {SecondsAgo(5), true, false}, {}, DirectVerdict::Send},
    {"awake, 14 s", Due(), {SecondsAgo(14), true, false}, {}, DirectVerdict::Send},
    // Unusual settings: the sleep test comes first.
    {"SLEEP 0 wakes at every pass",
     Due(),
     {SecondsAgo(0), true, false},
     {0, 5, 3},
     DirectVerdict::WakeUp},
    {"SLEEP below ACTIVE", Due(), {SecondsAgo(5), true, false}, {5, 5, 3}, DirectVerdict::WakeUp},
    {"CMD above SLEEP", Due(), {SecondsAgo(15), false, false}, {15, 5, 30}, DirectVerdict::WakeUp},
    {"negative CMD", Due(), {SecondsAgo(0), false, false}, {15, 5, -1}, DirectVerdict::Wait},
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name
// instead of its raw bytes.
void PrintTo(const DirectCase& c, std::ostream* os) {
    *os << c.name;
}

class DirectDecision : public testing::TestWithParam<DirectCase> {};

TEST_P(DirectDecision, GivesVerdict) {
    const DirectCase& c = GetParam();
    EXPECT_EQ(DecideDirect(c.command, c.rtu, kNow, c.timings), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, DirectDecision, testing::ValuesIn(kCases), NameOfCase());

// After a wake-up the contact is now and the RTU awake: judged once, by ACTIVE.
struct AfterWakeupCase {
    DirectTimings timings;
    DirectVerdict expected;
};

// All three timings go into the name because GoogleTest refuses duplicate names, and rows may
// differ in just one of them. CaseName is applied to each since a timing may be negative.
std::string NameOf(const AfterWakeupCase& c) {
    return "Sleep" + CaseName(std::to_string(c.timings.sleepSecs)) + "Active" +
           CaseName(std::to_string(c.timings.activeSecs)) + "Cmd" +
           CaseName(std::to_string(c.timings.cmdSecs));
}

void PrintTo(const AfterWakeupCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class JudgeAfterWakeup : public testing::TestWithParam<AfterWakeupCase> {};

TEST_P(JudgeAfterWakeup, WaitsForActiveOnly) {
    // The contact age is 0, which is within the CMD of 3 used in the rows, so a Wait can come only
    // from ACTIVE.
    const RtuContactView woken{kNow, true, false};
    EXPECT_EQ(JudgeReadiness(woken, kNow, GetParam().timings), GetParam().expected);
}

// The rows with SLEEP 0 show that the sleep test is not repeated here: {0, 5, 3} gives Wait, while
// the full decision gives WakeUp for the same contact and timings. Repeating it would ask for
// another wake-up straight after each one. With ACTIVE 0 an age of 0 is no longer short of the
// limit, so the command is sent at once.
INSTANTIATE_TEST_SUITE_P(Timings, JudgeAfterWakeup,
                         testing::Values(AfterWakeupCase{{15, 5, 3}, DirectVerdict::Wait},
                                         AfterWakeupCase{{15, 0, 3}, DirectVerdict::Send},
                                         AfterWakeupCase{{0, 0, 3}, DirectVerdict::Send},
                                         AfterWakeupCase{{0, 5, 3}, DirectVerdict::Wait}),
                         [](const testing::TestParamInfo<AfterWakeupCase>& info) {
                             return NameOf(info.param);
                         });

}  // namespace
