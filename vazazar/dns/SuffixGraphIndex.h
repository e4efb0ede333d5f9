// SuffixGraphIndex: the packed word graph of the public suffixes with its first two levels
// indexed by byte. A plain walk scans a node's children one after another; the root has one
// child per first character of a rule and its children about as many again, so most of a
// lookup's steps were spent there. The index answers exactly as the plain walk does.
#ifndef VAZAZAR_DNS_SUFFIXGRAPHINDEX_H_
#define VAZAZAR_DNS_SUFFIXGRAPHINDEX_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "kelcom/containers/TextLookup.h"

namespace halvane::net {

class SuffixGraphIndex {
 public:
  explicit SuffixGraphIndex(const PackedWordGraph& aGraph);
  ~SuffixGraphIndex();

  // The 4-bit value stored for aKey (aKeyLength bytes), or -1.
  int Lookup(const char* aKey, size_t aKeyLength) const;

 private:
  // For one node: for each key byte, 1 + the offset of the child label that byte selects, or 0
  // when no child takes it.
  struct NodeIndex {
    uint32_t mChild[256];
  };

  void IndexNode(size_t aNode, NodeIndex& aIndex) const;
  int WalkFrom(const uint8_t* aNode, const uint8_t* aKey, const uint8_t* aKeyEnd) const;
  int FollowChild(const uint8_t* aLabel, const uint8_t* aKey, const uint8_t* aKeyEnd) const;

  PackedWordGraph mGraph;
  NodeIndex mRoot{};
  // The nodes reached through the root's one-byte labels; for each first key byte, 1 + the
  // place of its node here, or 0.
  std::vector<NodeIndex> mSecond;
  uint16_t mSecondOf[256]{};
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_SUFFIXGRAPHINDEX_H_
