/*
 * Scans an origin suffix pair by pair for the private-browsing id; other keys are skipped, and the
 * last of several ids wins.
 */
#include "vazazar/ipc/DNSRequestParams.h"

#include <string_view>

namespace IPC {

bool PrivateBrowsingIdFromSuffix(const std::string& aSuffix, uint32_t* aId) {
  *aId = 0;
  std::string_view rest(aSuffix);
  if (!rest.empty() && rest.front() == '^') rest.remove_prefix(1);
  constexpr std::string_view kKey = "privateBrowsingId=";
  while (!rest.empty()) {
    const size_t end = rest.find('&');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (pair.substr(0, kKey.size()) != kKey) continue;
    std::string_view digits = pair.substr(kKey.size());
    // Nine digits reach at most 999999999, which fits in uint32_t, so the sum below cannot
    // overflow.
    if (digits.empty() || digits.size() > 9) return false;
    uint32_t id = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      id = id * 10 + uint32_t(c - '0');
    }
    *aId = id;
  }
  return true;
}

}  // namespace IPC
