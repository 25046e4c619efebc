// The dial-mode decision for one command and the meaning of the host's dial result.
#include <gtest/gtest.h>
#include <ostream>

#include "channel/rules/DialDecision.h"
#include "tests/support/CaseName.h"

namespace {

using qvr::channel::ClassifyDialResult;
using qvr::channel::DecideDial;
using qvr::channel::DialOutcome;
using qvr::channel::DialTimings;
using qvr::channel::DialVerdict;
using qvr::channel::PendingCommandView;
using qvr::channel::RtuDialView;

// Two value tables check when a command leads to sending, waiting, dialling or nothing, and how
// the number returned by a dial is classified. Times are offsets from one fixed instant passed in
// as the current time, so the one-second boundaries do not depend on the real clock. The small
// builder functions fill in the fields a row does not care about, leaving its deciding value
// visible.
const DateTime kNow = DateTime::FromSeconds(2'000'000);
// An hour is well past the 40 s for which a contact still counts, so rows using it cannot get Send
// from the contact.
const DateTime kLongAgo = kNow - TimeSpan(3600);

// A negative argument gives a time in the future: SecondsAgo(-1) is one second after kNow.
DateTime SecondsAgo(int secs) {
    return kNow - TimeSpan(secs);
}

struct DialCase {
    const char* name;
    PendingCommandView command;
    RtuDialView rtu;
    bool hasDefinition;
    DialVerdict expected;
};

// Eligible in every respect, with the due time exactly now, so the verdict depends on the RTU and
// the definition.
PendingCommandView Due() {
    return {0, kNow, false};
}
RtuDialView Idle(DateTime lastContact) {
    return {lastContact, false, DateTime(), false};
}
// The contact is kept old so that the age of the dial alone decides.
RtuDialView DialingSince(int secs) {
    return {kLongAgo, true, SecondsAgo(secs), false};
}

// With the default timings, a dial waits up to 21 s, sends from 22 s to 61 s and is over at 62 s,
// which is 22 + 40. A recent contact is judged before the dial: "connected while dialling" has a
// dial only 1 s old, which alone would mean Wait, yet a contact 5 s ago gives Send.
const DialCase kCases[] = {
    {"sent", {4, kNow, false}, Idle(kLongAgo), true, DialVerdict::PassOver},
    {"not yet due", {0, kNow + TimeSpan(1), false}, Idle(kLongAgo), true, DialVerdict::PassOver},
    {"exclusive, busy: no dial",
     {0, kNow, true},
     {kLongAgo, false, DateTime(), true},
     true,
     DialVerdict::PassOver},
    {"no definition: no dial", Due(), Idle(kLongAgo), false, DialVerdict::PassOver},
    // LINKHOLD includes equality.
    {"contact 40 s ago", Due(), Idle(SecondsAgo(40)), true, DialVerdict::Send},
    {"contact 41 s ago", Due(), Idle(SecondsAgo(41)), true, DialVerdict::Dial},
    {"connected while dialling",
     Due(),
     {SecondsAgo(5), true, SecondsAgo(1), false},
     true,
     DialVerdict::Send},
    // CONNECT excludes equality.
    {"dialling 21 s", Due(), DialingSince(21), true, DialVerdict::Wait},
    {"dialling 22 s", Due(), DialingSince(22), true, DialVerdict::Send},
    {"dialling 0 s", Due(), DialingSince(0), true, DialVerdict::Wait},
    // A dial lives CONNECT + LINKHOLD seconds; after that, or from the future, it is over.
    {"dialling 61 s", Due(), DialingSince(61), true, DialVerdict::Send},
    {"dialling 62 s", Due(), DialingSince(62), true, DialVerdict::Dial},
    {"dialling for hours", Due(), DialingSince(5 * 3600), true, DialVerdict::Dial},
    {"dial start 1 s ahead", Due(), DialingSince(-1), true, DialVerdict::Dial},
};

void PrintTo(const DialCase& c, std::ostream* os) {
    *os << c.name;
}

class DialDecisionTable : public testing::TestWithParam<DialCase> {};

TEST_P(DialDecisionTable, GivesVerdict) {
    const DialCase& c = GetParam();
    EXPECT_EQ(DecideDial(c.command, c.rtu, c.hasDefinition, kNow, DialTimings{}), c.expected)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, DialDecisionTable, testing::ValuesIn(kCases), NameOfCase());

struct ResultCase {
    int r;
    int lastSendSecsAgo;
    DialOutcome expected;
};

// Built from the values because the rows carry no name. The result can be negative, and GoogleTest
// does not accept a minus sign in a test name, so it goes through CaseName; the age is inserted as
// is and must not be negative.
std::string NameOf(const ResultCase& c) {
    return "Result" + CaseName(std::to_string(c.r)) + "LastSend" +
           std::to_string(c.lastSendSecsAgo) + "sAgo";
}

void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class DialResultTable : public testing::TestWithParam<ResultCase> {};

TEST_P(DialResultTable, Classifies) {
    const ResultCase& c = GetParam();
    EXPECT_EQ(ClassifyDialResult(c.r, SecondsAgo(c.lastSendSecsAgo), kNow), c.expected)
        << "r=" << c.r << " last send " << c.lastSendSecsAgo << " s ago";
}

// The age of the last send matters only for positive results: up to and including 60 s the command
// is offered again, from 61 s it is given up. The 3600 s rows show that a negative or zero result
// ignores the age.
INSTANTIATE_TEST_SUITE_P(Results, DialResultTable,
                         testing::Values(ResultCase{-1, 0, DialOutcome::NoSuchPort},
                                         ResultCase{-7, 3600, DialOutcome::NoSuchPort},
                                         ResultCase{0, 3600, DialOutcome::Started},
                                         ResultCase{1, 30, DialOutcome::OfferAgain},
                                         ResultCase{1, 60, DialOutcome::OfferAgain},
                                         ResultCase{1, 61, DialOutcome::GaveUp},
                                         ResultCase{5, 61, DialOutcome::GaveUp}),
                         [](const testing::TestParamInfo<ResultCase>& info) {
                             return NameOf(info.param);
                         });

}  // namespace
