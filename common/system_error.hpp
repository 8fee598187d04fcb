#pragma once
#include <cstring>
#include <string>

namespace tavo {

// The system's text for an errno value ("No such file or directory"); safe on
// any thread.
inline std::string systemReason(int err) {
  char buf[128];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU form, which returns the text
}

}  // namespace tavo
