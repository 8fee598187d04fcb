/*
 * Drives one GPIO line through the kernel's character device. Claiming the main line picks a chip
 * path, opens the line there without disturbing its level, and wraps it in a handle whose writes
 * come back to driveCdev. System calls that fail while opening or driving the line become an Error
 * naming the step and the reason, whereas the chip search just skips chips it cannot open or
 * query.
 */
#include "gpio/cdev_line.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/system_error.hpp"

namespace tavo::gpio {
namespace {

// "gpiochipN" entries of `dir`, in the order of N.
std::vector<std::string> chipDevices(const std::string& dir) {
  // The number is kept beside the path because sorting by text would put gpiochip10 before
  // gpiochip2; as pairs, 2 sorts before 10. A missing or unreadable folder gives an empty list.
  std::vector<std::pair<long, std::string>> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      constexpr std::string_view prefix = "gpiochip";
      if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
      std::string_view digits = name.substr(prefix.size());
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      found.emplace_back(std::strtol(std::string(digits).c_str(), nullptr, 10), dir + "/" + std::string(name));
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& f : found) paths.push_back(std::move(f.second));
  return paths;
}

Failure driveCdev(void* self, bool high) {
  auto* line = static_cast<CdevLine*>(self);
  gpio_v2_line_values values{};
  values.mask = 1;
  values.bits = high ? 1 : 0;
  // A write to a held output line fails only when the controller is gone
  // (unbound or removed: ENODEV, EIO).
  if (::ioctl(line->request.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) != 0)
    return Error{"set line " + std::to_string(line->line) + " of " + line->chip + ": " + systemReason(errno)};
  return std::nullopt;
}

}  // namespace

std::string findMainChip(const std::string& devDir) {
  for (const std::string& path : chipDevices(devDir)) {
    Fd chip(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!chip.valid()) continue;
    gpiochip_info info{};
    if (::ioctl(chip.get(), GPIO_GET_CHIPINFO_IOCTL, &info) != 0) continue;
    // Guarantees a terminator inside the fixed-size array, since the string_view below measures
    // the label up to its first zero byte.
    info.label[sizeof info.label - 1] = '\0';
    std::string_view label = info.label;
    if (std::find(kMainControllers.begin(), kMainControllers.end(), label) != kMainControllers.end()) return path;
  }
  // Returned without checking that it exists; openLine reports the failure if it does not.
  return devDir + "/gpiochip0";
}

Result<CdevLine> openLine(const std::string& chipPath, unsigned line) {
  const std::string what = "line " + std::to_string(line) + " of " + chipPath;
  Fd chip(::open(chipPath.c_str(), O_RDWR | O_CLOEXEC));
  if (!chip.valid()) return Error{"open " + chipPath + ": " + systemReason(errno)};

  gpiochip_info info{};
  if (::ioctl(chip.get(), GPIO_GET_CHIPINFO_IOCTL, &info) != 0)
    return Error{"read chip info of " + chipPath + ": " + systemReason(errno)};
  if (info.lines <= line)
    return Error{"request " + what + ": the chip has only " + std::to_string(info.lines) + " lines"};

  // Requested as it is: no direction flag, so the kernel writes no level.
  gpio_v2_line_request req{};
  req.offsets[0] = line;
  req.num_lines = 1;
  // Copies at most one byte less than the field holds, so the zeroed last byte still ends the
  // name.
  std::memcpy(req.consumer, kConsumer.data(), std::min(kConsumer.size(), sizeof req.consumer - 1));
  if (::ioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &req) != 0)
    return Error{"request " + what + ": " + systemReason(errno)};
  // Takes over the descriptor at once, so the error returns below also release the line. The
  // request has its own descriptor and outlives `chip`.
  CdevLine held{chipPath, line, Fd(req.fd)};

  gpio_v2_line_values values{};
  values.mask = 1;
  if (::ioctl(held.request.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0)
    return Error{"read " + what + ": " + systemReason(errno)};

  // Made an output that holds the level just read.
  gpio_v2_line_config config{};
  config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
  config.num_attrs = 1;
  config.attrs[0].mask = 1;
  config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
  // The level goes in with the direction change, so a line read as high becomes an output already
  // high, with no low pulse between.
  config.attrs[0].attr.values = values.bits & 1;
  if (::ioctl(held.request.get(), GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) != 0)
    return Error{"configure " + what + " as output: " + systemReason(errno)};
  return held;
}

Result<Output> claimMainLine() {
  Result<CdevLine> opened = openLine(findMainChip(), kLine);
  if (!opened) return opened.error();
  // Held until the process ends: never freed, never released.
  auto* line = new CdevLine(std::move(opened).value());  // NOLINT(cppcoreguidelines-owning-memory)
  return output(*line);
}

// The handle keeps the address of `line`, so the object must be neither moved nor destroyed while
// the handle is in use.
Output output(CdevLine& line) { return Output{&line, &driveCdev}; }

}  // namespace tavo::gpio
