#include "tests/support/vcd.hpp"

#include <charconv>
#include <string>

namespace tavo::gpio {

Result<std::vector<Change>> readVcd(std::string_view text) {
  std::vector<Change> changes;
  std::string_view id;
  bool inDefinitions = true;
  std::int64_t now = 0;
  bool haveTime = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (inDefinitions) {
      if (line.starts_with("$var ")) {
        // $var wire 1 <id> <name> $end
        std::size_t a = line.find(' ', 5), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        std::size_t c = b == std::string_view::npos ? b : line.find(' ', b + 1);
        if (c == std::string_view::npos) return Error{"bad $var line: " + std::string(line)};
        id = line.substr(b + 1, c - b - 1);
      } else if (line.starts_with("$enddefinitions")) {
        if (id.empty()) return Error{"no wire defined"};
        inDefinitions = false;
      }
      continue;
    }
    if (line.front() == '#') {
      std::int64_t t = 0;
      auto [p, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), t);
      if (ec != std::errc() || p != line.data() + line.size()) return Error{"bad time: " + std::string(line)};
      now = t;
      haveTime = true;
      continue;
    }
    if (line.starts_with("$dumpvars")) line = line.substr(10);
    if (line.size() >= id.size() + 1 && (line[0] == '0' || line[0] == '1' || line[0] == 'x') &&
        line.substr(1, id.size()) == id) {
      if (!haveTime) return Error{"value before any time"};
      changes.push_back(Change{now, line[0]});
    }
  }
  if (inDefinitions) return Error{"no $enddefinitions"};
  return changes;
}

}  // namespace tavo::gpio
