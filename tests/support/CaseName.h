// Readable names for the cases of table tests, so that one case can be picked out, run and
// read on its own (--gtest_filter and ctest -R take the same name).
#pragma once

#include <gtest/gtest.h>

#include <string>

// A test name from free text: every run of letters and digits begins with a capital, all
// else goes ("no such port, 30 s" -> "NoSuchPort30S"; "-1" -> "Minus1"). "Empty" for a text
// without letters or digits.
std::string CaseName(const std::string& text);

// A test name for a run of bytes: letters and digits stand for themselves, any other byte is
// written _xHH ("12;3" -> "12_x3B3"); a run longer than 20 bytes is named by its length
// ("38Bytes"); "Empty" when there are none.
std::string BytesName(const std::string& bytes);

// The name generator of tables whose cases carry a `name`.
struct NameOfCase {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return CaseName(info.param.name);
    }
};
