#pragma once
// Runs the service as a child process for the process-level tests: private
// network, captured output, waveform record, and a kill for what it starts.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/osc_encode.hpp"
#include "tests/support/recorded_frames.hpp"
#include "tests/support/sandbox.hpp"
#include "transmitter/frame.hpp"

namespace tavo::testing {

struct Service {
  pid_t pid = -1;
  std::filesystem::path dir;  // a scratch folder of its own
  std::filesystem::path out, err, vcd;
  int status = -1;  // wait status once it has ended

  Service() = default;
  Service(Service&&) noexcept;
  Service& operator=(Service&&) = delete;
  Service(const Service&) = delete;
  ~Service();  // kills it if it still runs, and removes `dir`

  [[nodiscard]] std::string stdoutText() const;
  [[nodiscard]] std::string stderrText() const;
  // Standard error without the late-frame reports (transmitter/late.hpp)
  // that a loaded machine brings at any time: what a test that expects no
  // other line, or only the fatal one, compares.
  [[nodiscard]] std::string stderrWithoutLateFrames() const;
  [[nodiscard]] std::vector<RecordedFrame> frames() const;
};

// Starts `program` with `args` ("{dir}" in an argument stands for the
// scratch folder) and returns once it listens on port 9137, or once it has
// ended. startSim() starts `tavo-amp-sim --vcd {dir}/line.vcd`.
Service startSim();
Service start(const std::string& program, const std::vector<std::string>& args);

// Waits for the service to end and returns its wait status; kills it and
// fails the test if it has not ended within `limit`.
int waitExit(Service& s, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Waits until standard output holds `count` lines, or `limit` has passed.
bool waitForLines(const Service& s, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sends one datagram to port 9137 on 127.0.0.1 (AF_INET) or ::1 (AF_INET6).
void send(const osc::Datagram& d, int family = 2 /* AF_INET */);
void send(const std::string& raw, int family = 2);

// True once something listens on UDP port 9137 in this network namespace.
bool listening();

// CLOCK_MONOTONIC in microseconds, as the waveform record counts.
std::int64_t monotonicUs();

// Checks that the first bits.size() of `frames` carry `bits` (each the 12
// bits on the line, e.g. 0x1A2 for "/tavo/amp/vol/up"), with the lengths the
// README gives, read so that a late wake-up cannot fail it: every phase lasts
// at least its length (header 3 ms high and 1 ms low, every bit 1 ms high,
// trailer 1 ms high and 21 ms low); every 1 bit's low lasts at least 2 ms;
// a 0 bit's low at least 1 ms, and less than 2 ms except where a wake-up was
// over 1 ms late: more than half of the 0 bits (and at least 2) reading 2 ms
// or more are 1 bits where 0 bits belong, not lateness.
void expectFramesCarry(const std::vector<RecordedFrame>& frames, const std::vector<int>& bits);

std::string binary(const std::string& name);  // path of a built executable

// Runs a program found on PATH and returns its exit status, or -1 when it
// could not be started.
int run(const std::vector<std::string>& argv);

}  // namespace tavo::testing
