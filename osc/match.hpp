#pragma once
#include <string_view>

namespace tavo::osc {

// True when the OSC address pattern matches the whole address, part by part:
// '?' one character, '*' any run of characters (never across '/'), "[a-z]" and
// "[!a-z]" one character of a set or outside it, "{foo,bar}" one of several
// strings; every other character matches itself. A pattern that is not
// well-formed (an unclosed '[' or '{') matches nothing. Runs in time bounded by
// a small polynomial of the input (no exponential backtracking).
bool matches(std::string_view pattern, std::string_view address);

}  // namespace tavo::osc
