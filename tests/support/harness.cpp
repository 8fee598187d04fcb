/*
 * Starts a program as a child whose output goes to files in a scratch folder, then sends it
 * datagrams, waits for it and reads back what it wrote. The Service that start returns owns both
 * child and folder. A positive pid means the child is not yet reaped; whoever reaps it stores the
 * wait status and sets pid to -1, which the destructor relies on. Readiness comes from the
 * kernel's socket tables, not from the child's output. Recorded frames are checked by the lengths
 * of their phases.
 */
#include "tests/support/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "common/fd.hpp"
#include "tests/support/vcd.hpp"

namespace fs = std::filesystem;

namespace tavo::testing {

std::string binary(const std::string& name) { return std::string(TAVO_BIN_DIR) + "/" + name; }

int run(const std::vector<std::string>& argv) {
  // The arguments are copied because execvp takes pointers to writable characters.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // Gives -1 too for a child ended by a signal, which has no exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Service::Service(Service&& o) noexcept
    : pid(std::exchange(o.pid, -1)),
      dir(std::move(o.dir)),
      out(std::move(o.out)),
      err(std::move(o.err)),
      vcd(std::move(o.vcd)),
      status(o.status) {
  // A moved-from path has no guaranteed value. Left non-empty, it would make the old object's
  // destructor delete the folder the new one owns.
  o.dir.clear();
}

Service::~Service() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // In a sanitized build the service is sanitized too: a report in its
  // standard error fails the test, whatever else the test expects there.
  if (!dir.empty()) {
    // Read after the child is gone and before the folder is removed, so the text is complete.
    const std::string text = readFile(err);
    if (text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos)
      ADD_FAILURE() << "sanitizer report from the service:\n" << text;
  }
  if (!dir.empty()) {
    // The error_code overload reports a failed removal without throwing, which would end the
    // program from a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

std::string Service::stdoutText() const { return readFile(out); }
std::string Service::stderrText() const { return readFile(err); }

std::string Service::stderrWithoutLateFrames() const {
  static const std::regex late("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} late frames?: ");
  const std::string all = readFile(err);
  std::string kept;
  for (std::size_t at = 0; at < all.size();) {
    // A last line without a newline ends with the text: for "ab\ncd" at 3, find gives npos, the
    // smaller value is 4, and end is 5.
    const std::size_t end = std::min(all.find('\n', at), all.size() - 1) + 1;
    const std::string line = all.substr(at, end - at);
    if (!std::regex_search(line, late)) kept += line;
    at = end;
  }
  return kept;
}

std::vector<RecordedFrame> Service::frames() const {
  auto changes = gpio::readVcd(readFile(vcd));
  if (!changes) {
    ADD_FAILURE() << "waveform record: " << changes.error().text;
    return {};
  }
  return readFrames(changes.value());
}

bool listening() {
  // Port 9137 is 23B1 in the kernel's tables; a socket in state 07 is bound.
  for (const char* table : {"/proc/self/net/udp6", "/proc/self/net/udp"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line))
      if (line.find(":23B1 ") != std::string::npos) return true;
  }
  return false;
}

Service start(const std::string& program, const std::vector<std::string>& args) {
  Service s;
  char templ[] = "/tmp/tavo-service-XXXXXX";
  s.dir = ::mkdtemp(templ);
  s.out = s.dir / "stdout";
  s.err = s.dir / "stderr";
  s.vcd = s.dir / "line.vcd";
  std::vector<std::string> argv{program};
  for (std::string a : args) {
    if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, s.dir.string());
    argv.push_back(std::move(a));
  }
  // The pointers are taken once argv is complete, since growing it could move the strings. This
  // happens before the fork, so the child only has to open its files and exec.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execv(program.c_str(), cargv.data());
    ::_exit(127);
  }
  s.pid = pid;
  // Ready once bound, or ended (a failure at start).
  for (int i = 0; i < 2000 && !listening(); ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is reaped here, so its pid may be reused: -1 keeps the destructor from killing
      // another process and tells tests that the start failed.
      s.pid = -1;
      s.status = status;
      break;
    }
    // 2000 turns of 5 ms allow about 10 s; after that the Service is returned even if nothing
    // listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s;
}

Service startSim() { return start(binary("tavo-amp-sim"), {"--vcd", "{dir}/line.vcd"}); }

int waitExit(Service& s, std::chrono::milliseconds limit) {
  // A child reaped earlier, in start or by a former call, cannot be waited for again, so its
  // stored status is returned.
  if (s.pid < 0) return s.status;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(s.pid, &status, WNOHANG) == s.pid) {
      s.pid = -1;
      s.status = status;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "the service did not end; killed";
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, &s.status, 0);
  s.pid = -1;
  return s.status;
}

bool waitForLines(const Service& s, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    const std::string text = s.stdoutText();
    // Counting newlines leaves out a line that is only partly written.
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void send(const std::string& raw, int family) {
  Fd sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A failed assertion leaves only this function; the calling test goes on with the failure
  // recorded.
  ASSERT_TRUE(sock.valid()) << std::strerror(errno);
  ssize_t n = -1;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(9137);
    n = ::sendto(sock.get(), raw.data(), raw.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(9137);
    n = ::sendto(sock.get(), raw.data(), raw.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // An empty datagram is a valid send with n at 0; a failure is -1, which equals no size.
  ASSERT_EQ(n, static_cast<ssize_t>(raw.size())) << std::strerror(errno);
}

void send(const osc::Datagram& d, int family) {
  send(std::string(reinterpret_cast<const char*>(d.data()), d.size()), family);
}

std::int64_t monotonicUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void expectFramesCarry(const std::vector<RecordedFrame>& frames, const std::vector<int>& bits) {
  // Stops before the loop could index past the end; frames beyond bits.size() are not looked at.
  ASSERT_GE(frames.size(), bits.size()) << "frames in the record";
  // The frame's phases: header, 12 bits (most significant first), trailer.
  constexpr std::int64_t kHeaderHighUs = 3000, kHeaderLowUs = 1000, kBitHighUs = 1000, kZeroLowUs = 1000,
                         kOneLowUs = 2000, kTrailerHighUs = 1000, kTrailerLowUs = 21000;
  // Counted over all the frames checked, as lateness is judged on the total at the end.
  std::size_t zeros = 0, zerosReadAsOne = 0;
  std::string stretched;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const RecordedFrame& f = frames[i];
    char expected[8];
    std::snprintf(expected, sizeof expected, "%03x", static_cast<unsigned>(bits[i]));
    const std::string where = "frame " + std::to_string(i) + " (bits " + expected + ")";
    EXPECT_GE(f.phases[0].highUs, kHeaderHighUs) << where << ": header high";
    EXPECT_GE(f.phases[0].lowUs, kHeaderLowUs) << where << ": header low";
    for (int b = 0; b < 12; ++b) {
      const MeasuredPhase& p = f.phases[1 + static_cast<std::size_t>(b)];
      // For 0x1A2, b = 3 picks bit 8, which is 1, and its phase is index 4 because the header
      // takes index 0.
      const bool one = (bits[i] >> (11 - b) & 1) != 0;
      EXPECT_GE(p.highUs, kBitHighUs) << where << ": bit " << 11 - b << " high";
      EXPECT_GE(p.lowUs, one ? kOneLowUs : kZeroLowUs)
          << where << ": bit " << 11 - b << (one ? " is a 1: its low must last 2 ms" : " low");
      if (!one) {
        ++zeros;
        if (p.lowUs >= kOneLowUs) {
          ++zerosReadAsOne;
          stretched += " " + where + " bit " + std::to_string(11 - b) + ": " + std::to_string(p.lowUs) + " us;";
        }
      }
    }
    const MeasuredPhase& trailer = f.phases[13];
    EXPECT_GE(trailer.highUs, kTrailerHighUs) << where << ": trailer high";
    if (trailer.lowUs >= 0) {
      EXPECT_GE(trailer.lowUs, kTrailerLowUs) << where << ": trailer low";
    }
  }
  // A single frame of 0x1A2 has 8 zero bits: 4 long lows pass, as 8 > 8 is false, and 5 fail. The
  // minimum of 2 lets one late wake-up pass even where there is a single zero bit.
  EXPECT_FALSE(zerosReadAsOne >= 2 && 2 * zerosReadAsOne > zeros)
      << zerosReadAsOne << " of " << zeros << " 0 bits have a low of 2 ms or more:" << stretched;
}

}  // namespace tavo::testing
