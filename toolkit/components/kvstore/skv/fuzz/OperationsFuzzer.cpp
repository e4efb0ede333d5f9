// Random operation sequences on an in-memory store against a std::map model: puts, deletes,
// writes of both, range deletes, clears, gets, counts and enumerations must agree.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "toolkit/components/kvstore/skv/SkvStore.h"

namespace {

using halvane::skv::JsonValue;
using halvane::skv::KeyRange;
using halvane::skv::StorageLocation;
using halvane::skv::Store;

// Keys from a small alphabet, UTF-8 with a multi-byte letter, so that ranges meet.
std::string KeyOf(uint8_t aByte) {
  // The low base-6 digit of the byte picks the first part and the next digit the second, so 8
  // gives "Bb" (8 % 6 = 2, 8 / 6 = 1). Byte 35 gives the empty key (5 and 5), and 36 wraps round
  // to "aa" again.
  static const char* const kParts[] = {"a", "b", "B", "\xc3\xa9", "c1", ""};
  return std::string(kParts[aByte % 6]) + kParts[(aByte / 6) % 6];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bool sInit = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sInit;
  StorageLocation location;
  if (halvane::skv::ResolveStorageLocation(u":memory:", &location)) abort();
  Store store(location);
  std::map<std::string, std::map<std::string, int64_t>> model;
  // Three bytes make one step, and one or two left-over bytes are ignored. The first byte chooses
  // both the operation and, by its top bit, the database: 0x80 is 128, and 128 % 7 = 2, a range
  // delete on "one".
  for (size_t i = 0; i + 3 <= aSize; i += 3) {
    const uint8_t op = aData[i] % 7;
    const std::string name = (aData[i] & 0x80) ? "one" : "two";
    const std::string key = KeyOf(aData[i + 1]), other = KeyOf(aData[i + 2]);
    auto& db = model[name];
    switch (op) {
      case 0:
        if (store.Write(name, {{key, JsonValue::MakeInteger(aData[i + 2] - 128)}}, {})) abort();
        db[key] = aData[i + 2] - 128;
        break;
      case 1:
        // The key is both put and deleted in one write, and the model expects the delete to win.
        if (store.Write(name, {{key, JsonValue::MakeInteger(1)}}, {key, other})) abort();
        db.erase(key);
        db.erase(other);
        break;
      case 2: {
        if (store.DeleteRange(name, KeyRange::FromTo(key, other))) abort();
        for (auto it = db.begin(); it != db.end();) {
          // An empty bound leaves that side open. Otherwise the range holds its start and not its
          // end, so a start at or above a non-empty end matches nothing.
          const bool above = key.empty() || it->first >= key;
          const bool below = other.empty() || it->first < other;
          it = above && below ? db.erase(it) : std::next(it);
        }
        break;
      }
      case 3:
        if (store.Clear(name)) abort();
        db.clear();
        break;
      case 4: {
        std::optional<JsonValue> value;
        if (store.Get(name, key, &value)) abort();
        const auto found = db.find(key);
        // Presence must agree first, because the next line dereferences found whenever the store
        // returned a value.
        if (bool(value) != (found != db.end())) abort();
        if (value && halvane::skv::WriteJsonText(*value) != std::to_string(found->second)) abort();
        break;
      }
      case 5: {
        int64_t count = -1;
        if (store.Count(name, &count) || count != int64_t(db.size())) abort();
        break;
      }
      case 6: {
        std::vector<std::pair<std::string, JsonValue>> pairs;
        if (store.Enumerate(name, KeyRange::FromTo(key, other), &pairs)) abort();
        std::vector<std::string> expected, got;
        for (const auto& [k, v] : db) {
          if ((key.empty() || k >= key) && (other.empty() || k < other)) expected.push_back(k);
        }
        for (const auto& [k, v] : pairs) got.push_back(k);
        // This also checks order: the model iterates in std::string order, which compares bytes as
        // unsigned, so the store must enumerate in the same order. Values are not compared here.
        if (got != expected) abort();
        break;
      }
    }
  }
  return 0;
}
