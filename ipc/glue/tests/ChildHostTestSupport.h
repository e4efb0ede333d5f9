// What the child-process host tests and their child program share: the requests the child
// serves on its initial port, over the port helpers of the node tests.
#ifndef IPC_GLUE_TESTS_CHILDHOSTTESTSUPPORT_H_
#define IPC_GLUE_TESTS_CHILDHOSTTESTSUPPORT_H_

#include <string.h>

#include <string>
#include <vector>

#include "ipc/glue/tests/NodeTestSupport.h"

namespace halvane::ipc::test {

enum HostRequest : uint32_t {
  kHostPing = 0x30001,  // answered with kHostPong carrying the same words
  kHostPong = 0x30002,
  kHostArguments = 0x30003,  // kHostReport with the child's arguments, one a line
  kHostPid = 0x30004,        // kHostReport with the child's process id
  kHostStopSelf = 0x30005,   // no answer; the child aborts
  kHostQuit = 0x30006,       // no answer; the child exits 0
  kHostReport = 0x30007,
  // With "-backgroundTest", from the child: the parent end of its background starter (the
  // channel id as two words, the port attached), then kHostReport when its threads are done.
  kHostBackgroundStarter = 0x30008,
};

inline std::vector<uint64_t> ChannelIdWords(const bqID& aId) {
  uint64_t low = 0;
  memcpy(&low, aId.m3, sizeof(low));
  return {uint64_t(aId.m0) << 32 | uint64_t(aId.m1) << 16 | aId.m2, low};
}
inline bqID ChannelIdFromWords(const std::vector<uint64_t>& aWords) {
  bqID id{};
  if (aWords.size() < 2) return id;
  id.m0 = uint32_t(aWords[0] >> 32);
  id.m1 = uint16_t(aWords[0] >> 16);
  id.m2 = uint16_t(aWords[0]);
  memcpy(id.m3, &aWords[1], sizeof(id.m3));
  return id;
}

// A text as words: its length, then its bytes eight to a word.
inline std::vector<uint64_t> TextWords(const std::string& aText) {
  std::vector<uint64_t> words{aText.size()};
  for (size_t at = 0; at < aText.size(); at += 8) {
    uint64_t word = 0;
    memcpy(&word, aText.data() + at, aText.size() - at < 8 ? aText.size() - at : 8);
    words.push_back(word);
  }
  return words;
}

inline std::string WordsText(const std::vector<uint64_t>& aWords) {
  if (aWords.empty()) return std::string();
  std::string text;
  for (size_t i = 1; i < aWords.size(); ++i) {
    text.append(reinterpret_cast<const char*>(&aWords[i]), 8);
  }
  text.resize(aWords[0] < text.size() ? aWords[0] : text.size());
  return text;
}

}  // namespace halvane::ipc::test

#endif  // IPC_GLUE_TESTS_CHILDHOSTTESTSUPPORT_H_
