/*
 * Writes two-word names as hexadecimal text and makes new ones from random words.
 */
#include "ipc/duvurova/src/ports/Name.h"

#include <stdio.h>

#include "platform/hlvglue/RandomNum.h"

namespace halvane::ipc::ports {

std::string Name::ToString() const {
  // Two words of up to 16 digits, the dot and the terminator need 34 bytes.
  char buffer[40];
  if (second) {
    snprintf(buffer, sizeof(buffer), "%llX.%llX", (unsigned long long)first,
             (unsigned long long)second);
  } else {
    snprintf(buffer, sizeof(buffer), "%llX", (unsigned long long)first);
  }
  return buffer;
}

Name RandomName() {
  uint64_t first = halvane::RandomUint64OrDie();
  uint64_t second = halvane::RandomUint64OrDie();
  return Name(first, second);
}

}  // namespace halvane::ipc::ports
