/*
 * Binds the amplifier's OSC addresses to code sending: registration fills the dispatcher, and each
 * handler later sends its row's fixed code or the integer its message carries.
 */
#include "service/commands.hpp"

#include <string>

#include "common/ending.hpp"

namespace tavo {

std::int64_t getOSCInt(const osc::Message& msg) {
  for (const osc::Argument& a : osc::arguments(msg))
    if (a.type == osc::Type::Int32) return a.i32;
  return 0;
}

void registerAmpCommands(Dispatcher& d, const IR& ir) {
  auto add = [&d](std::string_view address, Handler h) {
    if (Failure f = addCommand(d, std::string(address), std::move(h))) fatal(f->text);
  };
  for (const NamedCode& row : kNamedCodes) {
    const std::int64_t code = row.code;
    // The handler keeps a reference to ir, which must outlive it.
    add(row.address, [&ir, code](const osc::Message&) { sendCode(ir, code); });
  }
  add(kCodeAddress, [&ir](const osc::Message& m) { sendCode(ir, getOSCInt(m)); });
}

}  // namespace tavo
