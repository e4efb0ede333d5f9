// Operation sequences on write and read transactions against a std::map model: snapshots keep
// their view, keys order bytewise, and overlapping commits merge change by change.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include "storage/vaulk/SafeModeEnvironment.h"

using namespace halvane::vaulk;
using Model = std::map<std::string, std::string>;

namespace {

// The size check comes first because m is advanced without an end test. Walking both maps in step
// also checks the order, since std::map sorts its string keys as unsigned bytes.
void Check(const KeyValueMap& aMap, const Model& aModel) {
  if (aMap.size() != aModel.size()) abort();
  auto m = aModel.begin();
  for (const auto& [key, value] : aMap) {
    if (m->first != key || m->second != value) abort();
    ++m;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static std::string sDir = [] {
    char pattern[] = "/tmp/fuzz_vaulk_txn.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  // The directory is made once per process and reused, so the file left by the previous input has
  // to go before the environment opens.
  unlink((sDir + "/data.safe.bin").c_str());
  std::u16string windows = u"C:";
  for (char c : sDir) windows.push_back(c == '/' ? u'\\' : char16_t(c));
  std::shared_ptr<Environment> env;
  if (Environment::Open(windows, {}, &env)) abort();
  DatabaseId id;
  if (env->CreateDb(std::nullopt, &id)) abort();

  Model committed;
  // Two overlapping write transactions, each with its own model of its view and its op log.
  struct Pending {
    std::unique_ptr<WriteTransaction> mTxn;
    Model mView;
    std::vector<std::pair<int, std::string>> mOps;  // 0 put k=v (key\0value), 1 remove, 2 clear
  } pending[2];
  std::unique_ptr<ReadTransaction> snapshot;
  Model snapshotModel;

  // Two bytes make one step, the operation and its argument; an odd byte at the end is ignored.
  for (size_t i = 0; i + 1 < aSize; i += 2) {
    const uint8_t op = aData[i] % 8, arg = aData[i + 1];
    // Keys are one character repeated one to three times, from a small set so that steps collide
    // often. The top bit of arg moves the character to 0x80 and above, where signed and unsigned
    // order differ: arg 0x85 gives two bytes of 0x83 and selects pending[1].
    const std::string key(1 + arg % 3, char(0x30 + (arg >> 2) % 6 + ((arg & 0x80) ? 0x50 : 0)));
    Pending& p = pending[arg & 1];
    switch (op) {
      case 0:
      case 1:
        if (!p.mTxn) {
          p.mTxn = env->BeginWrite();
          p.mView = committed;
          p.mOps.clear();
        }
        if (p.mTxn->Put(id, key, std::to_string(i))) abort();
        p.mView[key] = std::to_string(i);
        // The first zero byte separates key and value, which works because the generated keys
        // contain none.
        p.mOps.push_back({0, key + '\0' + std::to_string(i)});
        break;
      case 2: {
        if (!p.mTxn) break;
        const bool refused = bool(p.mTxn->Remove(id, key));
        // The transaction has to refuse exactly when its own view lacks the key, whatever has been
        // committed elsewhere since it began.
        if (refused != (p.mView.erase(key) == 0)) abort();
        // A key absent from the transaction's view is refused and not recorded.
        if (!refused) p.mOps.push_back({1, key});
        break;
      }
      case 3:
        if (!p.mTxn) break;
        if (p.mTxn->ClearDb(id)) abort();
        p.mView.clear();
        p.mOps.push_back({2, {}});
        break;
      case 4:
      case 5: {
        if (!p.mTxn) break;
        if (WriteTransaction::Commit(std::move(p.mTxn))) abort();
        // Replays the recorded changes instead of copying mView over committed. The other
        // transaction may have committed in between, and its keys have to survive unless this log
        // overwrites, removes or clears them.
        for (const auto& [kind, text] : p.mOps) {
          if (kind == 0) {
            const size_t cut = text.find('\0');
            committed[text.substr(0, cut)] = text.substr(cut + 1);
          } else if (kind == 1) {
            committed.erase(text);
          } else {
            committed.clear();
          }
        }
        break;
      }
      case 6:
        snapshot = env->BeginRead();
        snapshotModel = committed;
        break;
      case 7:
        if (!snapshot) break;
        const KeyValueMap* map;
        if (snapshot->Map(id, &map)) abort();
        Check(*map, snapshotModel);
        break;
    }
    // Both views are checked after every step, not just the one that was used, so a change or
    // commit that leaks into the other open transaction shows at once.
    for (Pending& each : pending) {
      if (!each.mTxn) continue;
      const KeyValueMap* map;
      if (each.mTxn->Map(id, &map)) abort();
      Check(*map, each.mView);
    }
  }
  snapshot.reset();
  auto reader = env->BeginRead();
  const KeyValueMap* map;
  if (reader->Map(id, &map)) abort();
  Check(*map, committed);
  return 0;
}
