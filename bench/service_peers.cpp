// The running service beside liblo's oscdump, a small C OSC server:
//
//   service_peers latency    from just before a client's sendto() to the
//                            first rising edge of that frame in the service's
//                            waveform record, and, for oscdump, to the moment
//                            its line for the same message is read from its
//                            output. CLOCK_MONOTONIC on every side; the two
//                            servers' messages alternate in one run.
//   service_peers footprint  idle resident memory, threads and binary size.
//
// Both move into a private network namespace first, so the service's port
// meets nothing else, and kill every process they start.

#include <elf.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "tests/support/osc_encode.hpp"
#include "tests/support/recorded_frames.hpp"
#include "tests/support/sandbox.hpp"
#include "transmitter/frame.hpp"

#ifndef TAVO_BENCH_BIN_DIR
// Used when the build does not define the directory. The path is relative, so it depends on where
// the program is started; --bin replaces it at run time.
#define TAVO_BENCH_BIN_DIR "bin"
#endif
#ifndef TAVO_BENCH_SHARED_SIM
#define TAVO_BENCH_SHARED_SIM ""
#endif

namespace {

using tavo::Fd;
using tavo::testing::enterPrivateNetwork;
using tavo::testing::onPath;
using tavo::testing::readFile;

// In hexadecimal 9137 is 23B1, so listening() looks for an address that ends in ":23B1".
constexpr std::uint16_t kServicePort = 9137;
constexpr std::uint16_t kDumpPort = 9138;  // oscdump's, beside the service in the same namespace
// The code a recorded frame should read back as after "/tavo/amp/vol/up". latency() counts the
// frames that differ but keeps their times.
constexpr std::int64_t kVolUpCode = 0x1A2;

// Uses the monotonic clock, which setting the system time does not move. Send times, line arrivals
// and sleepUntilNs() share it, so their values can be subtracted from one another.
std::int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Sleeps to an absolute moment, so a retry after a signal does not lengthen the wait, and a moment
// already past returns at once. For example, 2'500'000'000 splits into 2 s and 500'000'000 ns.
void sleepUntilNs(std::int64_t at) {
  const timespec t{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// A started program, killed and reaped when it goes out of scope.
struct Child {
  // Above zero while there is a child to signal or reap. stop() and ended() put it back to -1 once
  // the child is reaped, so the destructor cannot signal a process that has since been given the
  // same number.
  pid_t pid = -1;
  std::string name;
  // The raw wait status, to be read with WIFEXITED and WEXITSTATUS. It is filled when the child is
  // reaped, by stop() or by ended().
  int status = -1;

  Child() = default;
  // Two copies would both try to kill and reap the same process, so a Child has one owner and is
  // passed by reference.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(SIGKILL); }

  // Sends `sig` and waits for the end.
  void stop(int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  bool ended() {
    if (pid <= 0) return true;
    // WNOHANG makes this a poll. When the child has ended, the same call reaps it and leaves its
    // exit status in `status`, where measure() reads it later.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return true;
    }
    return false;
  }
};

// Starts `argv` with standard output and error on the given descriptors.
bool spawn(Child& c, const std::vector<std::string>& argv, int out, int err) {
  // execv() takes pointers to writable characters, so the strings are copied first. `args` must
  // not change after this, because `cargv` points into it.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  c.name = argv[0];
  // In the child, dup2() makes copies without the close-on-exec flag, so descriptors opened with
  // O_CLOEXEC survive as standard output and error while the originals close at execv().
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  // False means that fork() failed. A program that cannot be executed still gives true here; it
  // shows up later as a child that ended with status 127, which waitListening() notices.
  return c.pid > 0;
}

// True once a UDP socket in this network namespace is bound to `port`.
bool listening(std::uint16_t port) {
  char suffix[8];
  // The kernel prints ports in these tables as four upper-case hex digits, so the format must
  // match: port 9138 becomes ":23B2".
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  // Both tables are needed: an IPv6 socket that also takes IPv4 traffic is listed in udp6 alone.
  for (const char* table : {"/proc/self/net/udp6", "/proc/self/net/udp"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;  // "0:", then the local address "ADDR:PORT" in hex
      fields >> slot >> local;
      if (local.ends_with(suffix)) return true;
    }
  }
  return false;
}

// Waits until `port` is bound, or `c` has ended, or 5 s have passed.
bool waitListening(Child& c, std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (listening(port)) return true;
    // Stops the wait early for a program that fails at startup. The child is reaped by this call,
    // so a later stop() does nothing and c.status keeps the real exit status.
    if (c.ended()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The result of sendto() is ignored. In latency() a message that never arrives is noticed
// afterwards, when the number of frames or lines differs from the number of sends.
void sendTo(int sock, std::uint16_t port, const tavo::osc::Datagram& d) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::sendto(sock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// Takes a copy, because sorting the caller's samples would lose their send order. The rank is
// rounded down and held to the last element: with 200 values, 0.99 picks index 198, and 1.0 gives
// 200, which becomes 199, the maximum. No values give 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size()));
  return v[std::min(rank, v.size() - 1)];
}

std::string makeScratch() {
  // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/tavo-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return dir;
}

void removeScratch(const std::string& dir) {
  // Taking an error code keeps remove_all() from throwing, so a failed cleanup does not change the
  // result of a run.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Close-on-exec keeps these files out of children, apart from the copies spawn() makes for
// standard output and error. An existing file is emptied first.
int openOut(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

// ---- latency ----------------------------------------------------------------

// Reads oscdump's output and keeps the moment each line arrived.
struct LineClock {
  // The read end of oscdump's output pipe, or -1 when oscdump is not taking part. latency() tests
  // this value to decide whether to send to oscdump, stop it and report it.
  int fd;
  std::mutex mutex;
  std::vector<std::int64_t> at;  // one per complete line
  std::vector<std::string> lines;
};

// Runs on its own thread until the pipe reaches its end, which happens once no process holds the
// write end. latency() stops oscdump first and then joins this thread.
void readLines(LineClock& c) {
  char buf[4096];
  std::string partial;
  for (;;) {
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    // Taken straight after read() returns, before the lock and the splitting, so that neither adds
    // to the measured time. Lines that arrive in one read share this moment.
    const std::int64_t t = nowNs();
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A read may end in the middle of a line. After "ab\ncd" the line "ab" is stored and "cd"
    // waits here for its newline.
    partial.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(c.mutex);
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      c.lines.push_back(partial.substr(0, nl));
      c.at.push_back(t);
      partial.erase(0, nl + 1);
    }
  }
}

struct Summary {
  double p50, p99, max;
  std::size_t n;
};

Summary summarize(const std::vector<double>& v) {
  return {percentile(v, 0.5), percentile(v, 0.99), percentile(v, 1.0), v.size()};
}

// Sends one message per slot to the service and one to oscdump later in the same slot, then pairs
// the i-th send with the i-th recorded frame or printed line. A failed run returns 1; a missed
// target is printed and still returns 0.
int latency(const std::string& bin, int messages, int spacingMs, const std::string& samplesPath) {
  const std::string dir = makeScratch();
  const std::string vcd = dir + "/line.vcd";
  const std::string dump = onPath("oscdump");

  Child service;
  {
    // The scope closes this process's copies of the two files once the service is up; the service
    // keeps its own.
    Fd out(openOut(dir + "/service.out")), err(openOut(dir + "/service.err"));
    if (!spawn(service, {bin + "/tavo-amp-sim", "--vcd", vcd}, out.get(), err.get()) ||
        !waitListening(service, kServicePort)) {
      std::fprintf(stderr, "service_peers: tavo-amp-sim did not start: %s\n", readFile(dir + "/service.err").c_str());
      removeScratch(dir);
      return 1;
    }
  }
  Child oscdump;
  LineClock clock{-1, {}, {}, {}};
  std::thread reader;
  if (!dump.empty()) {
    // The write end is closed here after the start, whether or not oscdump came up. If this
    // process kept it open, the reader would never see the end of the output and the join below
    // would hang.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 1;
    Fd err(openOut(dir + "/oscdump.err"));
    // -L: a line goes out as soon as it is printed, even into a pipe.
    if (spawn(oscdump, {dump, "-L", std::to_string(kDumpPort)}, p[1], err.get()) && waitListening(oscdump, kDumpPort)) {
      clock.fd = p[0];
      reader = std::thread([&clock] { readLines(clock); });
    } else {
      std::fprintf(stderr, "service_peers: oscdump did not start: %s\n", readFile(dir + "/oscdump.err").c_str());
      ::close(p[0]);
    }
    ::close(p[1]);
  } else {
    std::printf("oscdump not found (Debian package liblo-tools): its side is skipped\n");
  }

  const tavo::osc::Datagram msg = tavo::osc::MessageBuilder("/tavo/amp/vol/up").f(1.0F).bytes();
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<std::int64_t> sentService, sentDump;
  // Widened to 64 bits before multiplying: 100 ms is 100'000'000 ns, but 3000 ms would already
  // overflow a 32-bit int.
  const std::int64_t spacing = std::int64_t{spacingMs} * 1'000'000;
  // A lead of 200 ms, so that the first slot is still ahead when the loop begins.
  const std::int64_t start = nowNs() + 200'000'000;
  for (int i = 0; i < messages; ++i) {
    // Slots are counted from the start and not from the previous send, so one late wake-up does
    // not push back those that follow. At 100 ms spacing, message 3 is due 300 ms after the start.
    const std::int64_t slot = start + i * spacing;
    sleepUntilNs(slot);
    // Stamped after waking and just before sending, so a late wake-up is not counted as latency.
    sentService.push_back(nowNs());
    sendTo(sock.get(), kServicePort, msg);
    if (clock.fd >= 0) {
      // Well after the frame has ended (a frame lasts 50 to 62 ms).
      sleepUntilNs(slot + spacing * 7 / 10);
      // At the default spacing of 100 ms this is 70 ms into the slot, which leaves 30 ms before
      // the service's next message.
      sentDump.push_back(nowNs());
      sendTo(sock.get(), kDumpPort, msg);
    }
  }
  // Lets the last slot run out and adds 200 ms, so the last frame and the last line can arrive
  // before the servers are stopped.
  sleepUntilNs(start + messages * spacing + 200'000'000);
  // stop() waits for the service to exit, so the record is no longer being written when it is read
  // below.
  service.stop(SIGINT);
  if (clock.fd >= 0) {
    oscdump.stop(SIGTERM);
    // After the join no other thread touches `clock`, which is why the code below reads it without
    // the mutex.
    reader.join();
    ::close(clock.fd);
  }

  auto changes = tavo::gpio::readVcd(readFile(vcd));
  if (!changes) {
    std::fprintf(stderr, "service_peers: waveform record: %s\n", changes.error().text.c_str());
    removeScratch(dir);
    return 1;
  }
  // Read with the least a 1 bit's low lasts, so that a late wake-up in a 0
  // bit's low does not split the record differently.
  const std::vector<tavo::RecordedFrame> frames = tavo::readFrames(changes.value(), 2000);
  // The frames are in memory by now, so the scratch directory can go before the checks that may
  // return early.
  removeScratch(dir);
  // Samples are matched by index. One lost or extra frame would pair later frames with the wrong
  // send, so the run is rejected instead of reported.
  if (frames.size() != sentService.size()) {
    std::fprintf(stderr, "service_peers: %zu frames recorded for %zu messages\n", frames.size(), sentService.size());
    return 1;
  }
  std::vector<double> serviceUs, dumpUs;
  int misread = 0;  // frames whose bits read back as another code: a phase ran long
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A misread frame still counts as a sample, because the latency uses its start and not its
    // bits.
    if (frames[i].code != kVolUpCode) ++misread;
    // The record is in microseconds and the send time in nanoseconds. A send at 5'000'000 ns with
    // a rise at 5120 us gives 5120 - 5000 = 120 us.
    serviceUs.push_back(static_cast<double>(frames[i].startUs) - static_cast<double>(sentService[i]) / 1000.0);
  }
  if (clock.fd >= 0) {
    if (clock.at.size() != sentDump.size()) {
      std::fprintf(stderr, "service_peers: oscdump printed %zu lines for %zu messages\n", clock.at.size(),
                   sentDump.size());
      return 1;
    }
    for (std::size_t i = 0; i < clock.at.size(); ++i)
      dumpUs.push_back(static_cast<double>(clock.at[i] - sentDump[i]) / 1000.0);
  }

  if (!samplesPath.empty()) {
    const Fd f(openOut(samplesPath));
    if (f.valid()) {
      ::dprintf(f.get(), "# side index latency_us\n");
      // Written in send order, since percentile() sorts copies; a drift over the run can be seen
      // in the file.
      for (std::size_t i = 0; i < serviceUs.size(); ++i) ::dprintf(f.get(), "tavo-amp-sim %zu %.1f\n", i, serviceUs[i]);
      for (std::size_t i = 0; i < dumpUs.size(); ++i) ::dprintf(f.get(), "oscdump %zu %.1f\n", i, dumpUs[i]);
    }
  }

  const Summary s = summarize(serviceUs), d = summarize(dumpUs);
  std::printf("%d messages \"/tavo/amp/vol/up f 1.0\" to each, %d ms apart, alternating between the two\n\n",
              messages, spacingMs);
  std::printf("| from sendto() to | p50 (us) | p99 (us) | max (us) | messages |\n|---|---:|---:|---:|---:|\n");
  std::printf("| tavo-amp-sim: the frame's first rise on the line | %.0f | %.0f | %.0f | %zu |\n", s.p50, s.p99, s.max, s.n);
  // Without oscdump samples its summary is all zeros, so the row and the ratios, which divide by
  // its percentiles, are left out.
  if (d.n > 0) {
    std::printf("| oscdump: its line read from its output | %.0f | %.0f | %.0f | %zu |\n", d.p50, d.p99, d.max, d.n);
    std::printf("\nratios tavo-amp-sim / oscdump: p50 %.2f, p99 %.2f\n", s.p50 / d.p50, s.p99 / d.p99);
  }
  if (misread > 0)
    std::printf("\n%d of %zu frames read back as another code: a 0 bit's low ran more than 1 ms long\n", misread,
                frames.size());
  std::printf("\ntargets: p50 under 150 us: %s (%.0f us); p99 under 1 ms: %s (%.0f us)\n",
              s.p50 < 150 ? "met" : "MISSED", s.p50, s.p99 < 1000 ? "met" : "MISSED", s.p99);
  return 0;
}

// ---- footprint --------------------------------------------------------------

struct Memory {
  // In KiB, as /proc gives them. -1 marks a value that was not found, and it is printed as it
  // stands.
  long rssKb = -1, anonKb = -1, fileKb = -1, pssKb = -1, privateKb = -1;
  int threads = -1;
};

long field(const std::string& text, const std::string& key) {
  // The newline before and the colon after make the key match a whole name: "Pss" finds neither
  // "Pss_Anon:" nor "SwapPss:". The 2 added below skips those two characters, and strtol() skips
  // the blanks, so "\nVmRSS:\t 1234 kB" gives 1234.
  const std::size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

Memory memoryOf(pid_t pid) {
  Memory m;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string status(1, '\n'), rollup(1, '\n');  // so that every key follows a newline
  status += readFile(proc + "/status");
  rollup += readFile(proc + "/smaps_rollup");
  m.rssKb = field(status, "VmRSS");
  m.anonKb = field(status, "RssAnon");
  m.fileKb = field(status, "RssFile");
  m.threads = static_cast<int>(field(status, "Threads"));
  m.pssKb = field(rollup, "Pss");
  const long clean = field(rollup, "Private_Clean"), dirty = field(rollup, "Private_Dirty");
  // Added up only when both parts were found; otherwise the -1 markers would be summed as if they
  // were sizes.
  if (clean >= 0 && dirty >= 0) m.privateKb = clean + dirty;
  return m;
}

long fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The bytes an ELF file loads (its PT_LOAD segments' file sizes): code and
// data without symbol tables and debug sections.
long loadedSize(const std::string& path) {
  const std::string bytes = readFile(path);
  // The length is tested first, so the header bytes can be read without running past the end.
  // Anything but a 64-bit ELF file gives -1.
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0 || bytes[EI_CLASS] != ELFCLASS64) return -1;
  Elf64_Ehdr eh;
  // Copied out because the bytes of a string need not be aligned for the header type.
  std::memcpy(&eh, bytes.data(), sizeof eh);
  long total = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    // Steps by the entry size the file states, not by the size of the local struct. An entry that
    // would end beyond the file gives -1 for the whole file.
    const std::size_t off = eh.e_phoff + static_cast<std::size_t>(i) * eh.e_phentsize;
    if (off + sizeof(Elf64_Phdr) > bytes.size()) return -1;
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data() + off, sizeof ph);
    // The size in the file leaves out memory that is merely zero-filled at load, such as .bss.
    // Segments of 4096 and 512 bytes in the file add up to 4608.
    if (ph.p_type == PT_LOAD) total += static_cast<long>(ph.p_filesz);
  }
  return total;
}

// The shared libraries a running process has mapped, by path.
std::set<std::string> librariesOf(pid_t pid) {
  // A library is usually mapped in several pieces, one line each; the set reduces them to one
  // path.
  std::set<std::string> libs;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    // The columns before the path hold no slash, so the first one starts the path. Anonymous
    // mappings and names such as [heap] have none and are skipped.
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    // Searched anywhere in the path, because a version often follows the suffix, as in
    // "libm.so.6".
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return libs;
}

bool isRuntime(const std::string& path) {
  // Compares the start of the bare file name: "libm.so.6" matches "libm.so", while "libmvec.so.1"
  // does not and is listed as an extra library.
  const std::string name = path.substr(path.rfind('/') + 1);
  for (const char* base : {"libc.so", "libm.so", "libpthread.so", "ld-linux", "libgcc_s.so", "libstdc++.so", "libdl.so"})
    if (name.rfind(base, 0) == 0) return true;
  return false;
}

struct Program {
  std::string label;
  std::string path;
  std::vector<std::string> argv;
  std::uint16_t port = 0;
  // Set at the end of measure(), so the memory figures and `libs` are used for ratios only after a
  // full run. Otherwise `why` holds the text for the table.
  bool measured = false;
  std::string why;  // when not measured
  Memory idle, busy;
  std::set<std::string> libs;
};

// Runs one program from start to kill and fills in `p`. The child is gone on return, which matters
// because several programs in the list bind the same port in turn.
void measure(Program& p, const std::string& dir, int sock, const tavo::osc::Datagram& msg, int messages) {
  Child c;
  Fd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // The label becomes part of a file name, so it must not contain a slash.
  const std::string errPath = dir + "/" + p.label + ".err";
  Fd err(openOut(errPath));
  if (!spawn(c, p.argv, out.get(), err.get())) {
    p.why = "could not be started";
    return;
  }
  if (!waitListening(c, p.port)) {
    // Does nothing if the program has already ended, and its own exit status is shown. One that
    // runs without binding its port is killed here; it did not exit by itself, so the text shows
    // -1.
    c.stop(SIGKILL);
    std::string text = readFile(errPath);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const int st = c.status;
    p.why = "does not start here (exit status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + ": \"" +
            text + "\")";
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // settled and idle
  // The idle figures are read before the first message is sent, so they show the program before it
  // has handled any traffic.
  p.idle = memoryOf(c.pid);
  p.libs = librariesOf(c.pid);
  // 20 messages 70 ms apart take about 1.4 s. The gap is longer than a frame of at most 62 ms, so
  // messages do not pile up.
  for (int i = 0; i < messages; ++i) {
    sendTo(sock, p.port, msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(70));  // one frame each
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  p.busy = memoryOf(c.pid);
  p.measured = true;
  c.stop(SIGKILL);
}

int footprint(const std::string& bin) {
  const std::string dir = makeScratch();
  const std::string dump = onPath("oscdump");
  std::vector<Program> programs;
  auto add = [&](std::string label, std::string path, std::vector<std::string> argv, std::uint16_t port) {
    Program p;
    p.label = std::move(label);
    p.path = std::move(path);
    p.argv = std::move(argv);
    p.port = port;
    programs.push_back(std::move(p));
  };
  // The order of these calls matters: the code below takes the simulator from index 0, tavo-amp
  // from index 1, and oscdump from the end of the list.
  add("tavo-amp-sim", bin + "/tavo-amp-sim", {bin + "/tavo-amp-sim"}, kServicePort);
  add("tavo-amp", bin + "/tavo-amp", {bin + "/tavo-amp"}, kServicePort);
  const std::string sharedSim = TAVO_BENCH_SHARED_SIM;
  if (!sharedSim.empty() && ::access(sharedSim.c_str(), X_OK) == 0)
    add("tavo-amp-sim, shared C++ runtime", sharedSim, {sharedSim}, kServicePort);
  if (!dump.empty())
    add("oscdump", dump, {dump, std::to_string(kDumpPort)}, kDumpPort);
  else
    std::printf("oscdump not found (Debian package liblo-tools): its row is skipped\n");

  const tavo::osc::Datagram msg = tavo::osc::MessageBuilder("/tavo/amp/vol/up").f(1.0F).bytes();
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  constexpr int kMessages = 20;
  for (Program& p : programs) measure(p, dir, sock.get(), msg, kMessages);
  removeScratch(dir);

  std::printf("| program | VmRSS idle (KiB) | RssAnon | RssFile | PSS | private | threads idle | VmRSS after %d messages | threads then |\n",
              kMessages);
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Program& p : programs) {
    // The reason takes the first value column and the others stay empty, so the table keeps its
    // width.
    if (!p.measured) {
      std::printf("| %s | %s | | | | | | | |\n", p.label.c_str(), p.why.c_str());
      continue;
    }
    std::printf("| %s | %ld | %ld | %ld | %ld | %ld | %d | %ld | %d |\n", p.label.c_str(), p.idle.rssKb, p.idle.anonKb,
                p.idle.fileKb, p.idle.pssKb, p.idle.privateKb, p.idle.threads, p.busy.rssKb, p.busy.threads);
  }

  std::printf("\n| program | file (bytes) | loaded segments (bytes) | shared libraries beyond the C/C++ runtime |\n");
  std::printf("|---|---:|---:|---|\n");
  for (const Program& p : programs) {
    std::string extra;
    long extraBytes = 0;
    for (const std::string& lib : p.libs) {
      if (isRuntime(lib)) continue;
      const long sz = loadedSize(lib);
      extra += (extra.empty() ? "" : ", ") + lib.substr(lib.rfind('/') + 1) + " (" + std::to_string(sz) + " loaded)";
      extraBytes += sz;
    }
    if (!p.measured) extra = "(not started here; links as tavo-amp-sim does)";
    else if (extra.empty()) extra = "none";
    else extra += ", total " + std::to_string(extraBytes);
    // Both sizes come from the file on disk, so they are given even for a program that could not
    // be started.
    std::printf("| %s | %ld | %ld | %s |\n", p.label.c_str(), fileSize(p.path), loadedSize(p.path), extra.c_str());
  }

  const Program& sim = programs[0];
  const Program& od = programs.back();
  // The last entry is oscdump only if it was found, hence the check of its label. Both programs
  // must have been measured, or the ratios would divide markers of -1.
  if (od.label == "oscdump" && sim.measured && od.measured) {
    // Below 1 means the simulator uses less: 3000 KiB against 4000 KiB gives 0.75, which meets the
    // target of at most 1.0.
    const double ratio = static_cast<double>(sim.idle.rssKb) / static_cast<double>(od.idle.rssKb);
    std::printf("\nratios tavo-amp-sim / oscdump, idle: VmRSS %.2f, RssAnon %.2f, PSS %.2f, private %.2f\n", ratio,
                static_cast<double>(sim.idle.anonKb) / static_cast<double>(od.idle.anonKb),
                static_cast<double>(sim.idle.pssKb) / static_cast<double>(od.idle.pssKb),
                static_cast<double>(sim.idle.privateKb) / static_cast<double>(od.idle.privateKb));
    std::printf("targets: resident memory at most 1.0 x oscdump's: %s (%.2f); at most 3 threads idle: %s (%d)\n",
                ratio <= 1.0 ? "met" : "MISSED", ratio, sim.idle.threads <= 3 ? "met" : "MISSED", sim.idle.threads);
  }
  for (const Program& p : programs) {
    // Picks the row of the shared-runtime build by a word in its label, so changing that label
    // changes what is printed here.
    if (p.label.find("shared") == std::string::npos || !p.measured || od.label != "oscdump" || !od.measured) continue;
    std::printf("on the shared C++ runtime: VmRSS %.2f x oscdump's, PSS %.2f, private %.2f\n",
                static_cast<double>(p.idle.rssKb) / static_cast<double>(od.idle.rssKb),
                static_cast<double>(p.idle.pssKb) / static_cast<double>(od.idle.pssKb),
                static_cast<double>(p.idle.privateKb) / static_cast<double>(od.idle.privateKb));
  }
  if (!programs[1].measured)
    std::printf("tavo-amp %s; tavo-amp-sim (the same service on a simulated line) stands in for it above\n",
                programs[1].why.c_str());
  return 0;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: service_peers latency [--messages N] [--spacing-ms M] [--samples FILE] [--bin DIR]\n"
               "       service_peers footprint [--bin DIR]\n"
               "  --bin DIR  where tavo-amp and tavo-amp-sim are (default %s)\n",
               TAVO_BENCH_BIN_DIR);
}

// A whole decimal number; anything else ends with the usage.
int number(const std::string& text) {
  char* end = nullptr;
  // strtol() sets errno on overflow but does not clear it on success, so an older error must be
  // wiped first.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // A long can be wider than an int: 3000000000 may convert without error and is refused by the
  // range test. "12x" is refused because the conversion stops before the end. Negative numbers
  // pass here, and main() checks the lower bounds.
  if (text.empty() || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
    usage(stderr);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

// Exit status 2 means a wrong command line, 1 a run that could not be completed, and 0 a finished
// report, whether or not its targets were met.
int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "--help" || mode == "-h") {
    usage(stdout);
    return 0;
  }
  std::string bin = TAVO_BENCH_BIN_DIR, samples;
  int messages = 200, spacingMs = 100;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // After the mode, each option takes one value, so a name in last place has none and ends with
    // the usage.
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--bin") bin = v;
    else if (a == "--messages") messages = number(v);
    else if (a == "--spacing-ms") spacingMs = number(v);
    else if (a == "--samples") samples = v;
    else {
      usage(stderr);
      return 2;
    }
  }
  // Checked for both modes, although footprint() uses neither number.
  if (messages < 1 || spacingMs < 80) {
    std::fprintf(stderr, "service_peers: --messages must be at least 1 and --spacing-ms at least 80 (a frame lasts up to 62 ms)\n");
    return 2;
  }
  // Must come before the sockets and child processes are created, since they belong to the network
  // namespace that is current at that moment.
  if (!enterPrivateNetwork()) {
    std::fprintf(stderr, "service_peers: cannot enter a private network namespace (needs root or user namespaces)\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (mode == "latency") return latency(bin, messages, spacingMs, samples);
  if (mode == "footprint") return footprint(bin);
  usage(stderr);
  return 2;
}
