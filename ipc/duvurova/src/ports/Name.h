// Node and port names: two 64-bit words, compared word by word; all zero is the invalid name.
#ifndef IPC_DUVUROVA_SRC_PORTS_NAME_H_
#define IPC_DUVUROVA_SRC_PORTS_NAME_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace halvane::ipc::ports {

struct Name {
  uint64_t first = 0;
  uint64_t second = 0;

  constexpr Name() = default;
  constexpr Name(uint64_t aFirst, uint64_t aSecond) : first(aFirst), second(aSecond) {}

  constexpr bool IsValid() const { return first != 0 || second != 0; }
  friend constexpr bool operator==(const Name& a, const Name& b) {
    return a.first == b.first && a.second == b.second;
  }
  friend constexpr bool operator!=(const Name& a, const Name& b) { return !(a == b); }
  friend constexpr bool operator<(const Name& a, const Name& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  }

  // "2A", or "1.1" when the second word is not zero: upper-case hexadecimal, no leading zeros.
  std::string ToString() const;
};

struct NodeName : Name {
  using Name::Name;
  constexpr NodeName(const Name& aName) : Name(aName) {}
};
struct PortName : Name {
  using Name::Name;
  constexpr PortName(const Name& aName) : Name(aName) {}
};

inline constexpr NodeName kInvalidNodeName{};
inline constexpr PortName kInvalidPortName{};
// The broker (the parent process) always has this name.
inline constexpr NodeName kBrokerNodeName{1, 1};

inline constexpr uint64_t kInvalidSequenceNum = ~uint64_t(0);
inline constexpr uint64_t kInitialSequenceNum = 1;

// A fresh name from the random source (the process stops when it has none).
Name RandomName();

struct NameHash {
  size_t operator()(const Name& aName) const {
    uint64_t h = aName.first * 0x9E3779B97F4A7C15ull;
    h ^= aName.second + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    return size_t(h);
  }
};

}  // namespace halvane::ipc::ports

#endif  // IPC_DUVUROVA_SRC_PORTS_NAME_H_
