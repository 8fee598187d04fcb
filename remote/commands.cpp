#include "remote/commands.hpp"

#include <nlohmann/json.hpp>

namespace tavo::remote {

// The halt address is not in the table: a web page must not be able to stop
// the service.
std::span<const Command> commands() { return vocabulary::kCommands; }

const Command* findCommand(std::string_view name) { return vocabulary::find(name); }

std::string commandsJson() {
  // Ordered: each row's keys in the order the README gives them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Command& c : commands())
    list.push_back({{"name", c.name}, {"label", c.label}, {"address", c.address}, {"code", c.code}});
  return list.dump() + "\n";
}

}  // namespace tavo::remote
