/*
 * Gives tests and tools their surroundings: whole files, codes parsed from console text, programs
 * looked up on PATH, and a private network namespace. enterPrivateNetwork() must run before any
 * socket that should live in the new namespace is opened, because a socket stays in the namespace
 * it was created in.
 */
#include "tests/support/sandbox.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "common/fd.hpp"

namespace fs = std::filesystem;

namespace tavo::testing {
namespace {

bool writeFile(const char* path, const std::string& text) {
  Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
  // The text goes out in one write, as the kernel requires for the id map files; a short write
  // counts as failure.
  return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool loopbackUp() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  // The flags read above are kept and IFF_UP is added, since the next call sets the whole flag
  // word.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

}  // namespace

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<int> sentCodes(const std::string& console) {
  std::vector<int> codes;
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Sent code: ")) codes.push_back(std::stoi(line.substr(11), nullptr, 16));
  return codes;
}

std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // Without a colon, substr takes all that is left. An empty entry leaves just the program name,
    // which is looked up in the current directory.
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return {};
}

bool enterPrivateNetwork() {
  // A new network namespace starts with its loopback down, hence loopbackUp() at the end on both
  // paths.
  if (::unshare(CLONE_NEWNET) != 0) {
    // Not root: a user namespace of our own grants the right.
    const uid_t uid = ::getuid();
    // Both ids are read before the unshare, because in a new user namespace they show as the
    // overflow id until the maps are written.
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // Without privilege, the kernel refuses a gid_map until setgroups is denied, so this write
    // comes first.
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  return loopbackUp();
}

}  // namespace tavo::testing
