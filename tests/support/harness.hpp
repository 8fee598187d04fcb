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

// Checks that `f` is the frame of `code`: every phase at least its nominal
// length (1 bits' lows at least 2 ms). Lower bounds only.
void expectFrameOf(const RecordedFrame& f, std::int64_t code);

std::string binary(const std::string& name);  // path of a built executable

// Runs a program found on PATH and returns its exit status, or -1 when it
// could not be started.
int run(const std::vector<std::string>& argv);

}  // namespace tavo::testing
