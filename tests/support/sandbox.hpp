#pragma once
// Small pieces the tests, the load driver and the benchmarks share: reading a
// file whole, finding a program, and a private network for port 9137.

#include <filesystem>
#include <string>
#include <vector>

namespace tavo::testing {

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::filesystem::path& path);

// The codes of the "Sent code: ..." lines of a console, in order.
std::vector<int> sentCodes(const std::string& console);

// The full path of `program` on PATH, or "" when it is not installed.
std::string onPath(const std::string& program);

// Moves the calling process into a network namespace of its own with the
// loopback up, so that port 9137 and the kernel's UDP counters are its alone.
// Uses a user namespace when not root. Returns false where the system does
// not allow it.
bool enterPrivateNetwork();

}  // namespace tavo::testing
