// Text and lists of text as the host hands them around.
//
// Text is 8-bit GBK (code page 936) held byte for byte; nothing in the host or the plug-in
// converts it. Only the places where a person reads it (terminal, log files) turn it into UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Text = std::string;
using StringList = std::vector<Text>;

// A plain growable byte array, local to one piece of work (a frame being built, say).
using ByteBuffer = std::vector<std::uint8_t>;
