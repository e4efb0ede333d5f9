// Imports of random Vaulk sources: the import succeeds exactly when every value has a JSON form
// and every key is UTF-8, and then the store holds the source's pairs; a failed import writes
// nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "storage/vaulk/SafeModeEnvironment.h"
#include "storage/vaulk/VaulkValue.h"
#include "storage/vaulk/tests/VaulkTestSupport.h"
#include "toolkit/components/kvstore/skv/SkvImporter.h"

namespace {

using namespace halvane;
using namespace halvane::skv;

// The tag modulo 6 picks the type. Remainders 4 and 5 give U64 and Blob, which the caller counts
// as having no JSON form, so random input also reaches the failing import.
vaulk::Value ValueOf(uint8_t aTag, uint8_t aByte) {
  switch (aTag % 6) {
    case 0:
      return vaulk::Value::Bool(aByte & 1);
    case 1:
      return vaulk::Value::I64(int64_t(aByte) - 128);
    case 2:
      // Byte 0 becomes NaN, which the caller still counts as importable; other bytes give quarter
      // steps up to 63.75.
      return vaulk::Value::F64(aByte == 0 ? std::nan("") : aByte / 4.0);
    // A lone byte of 0x80 or above is not valid UTF-8, so such a string must make the import fail.
    case 3:
      return vaulk::Value::Str(std::string(1, char(aByte)));
    case 4:
      return vaulk::Value::U64(aByte);
    default:
      return vaulk::Value::Blob(std::string(1, char(aByte)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bool sInit = [] {
    LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sInit;
  // Declared first so that it is destroyed last, after the store and clients that work on its
  // path.
  vaulk::testing::ScratchDir dir;
  std::map<std::string, vaulk::Value> pairs;
  bool importable = true;
  // Three bytes make one pair and a shorter tail is ignored. A repeated key replaces its value and
  // does not count towards the 64.
  for (size_t i = 0; i + 3 <= aSize && pairs.size() < 64; i += 3) {
    std::string key(1, char(aData[i]));
    // The tag byte doubles as a second key byte when its high bit is set: C3 A9 gives a valid
    // two-byte key with an I64 value (169 % 6 = 1), while 41 A9 gives an invalid key.
    if (aData[i + 1] & 0x80) key += char(aData[i + 1]);
    pairs[key] = ValueOf(aData[i + 1], aData[i + 2]);
  }
  // Judges the merged map, so a value that a later duplicate replaced has no say.
  for (const auto& [key, value] : pairs) {
    const bool supported =
        value.mType == vaulk::ValueType::Bool || value.mType == vaulk::ValueType::I64 ||
        value.mType == vaulk::ValueType::F64 ||
        (value.mType == vaulk::ValueType::Str && !vaulk::CheckUtf8(value.mBytes));
    importable = importable && supported && !vaulk::CheckUtf8(key);
  }
  {
    vaulk::EnvironmentManager& manager = vaulk::EnvironmentManager::Get();
    // Lock and environment reference end with this block, before the import starts.
    vaulk::EnvironmentManager::AutoLock held(manager);
    std::u16string canonical;
    if (CanonicalDirectory(dir.Windows(), &canonical)) abort();
    std::shared_ptr<vaulk::Environment> env;
    if (manager.GetOrCreate(held, canonical, vaulk::EnvironmentOptions(), &env)) abort();
    vaulk::DatabaseId id;
    if (env->CreateDb(std::string("db"), &id)) abort();
    auto txn = env->BeginWrite();
    for (const auto& [key, value] : pairs) {
      if (txn->Put(id, key, vaulk::EncodeValue(value))) abort();
    }
    if (vaulk::WriteTransaction::Commit(std::move(txn))) abort();
  }
  CoordinatorClient root = Coordinator::Get().NewRoot("fuzz");
  CoordinatorClient client;
  if (Coordinator::Get().Attach(root, kImporterClient, &client)) abort();
  RefPtr<ImportSourceSpec> spec = new ImportSourceSpec(dir.Windows());
  RefPtr<bqIKeyValueDatabaseImportOptions> options;
  if (BQ_FAILED(spec->AddAllDatabases(getter_AddRefs(options)))) abort();
  const std::optional<KeyValueError> error = RunImport(client, {spec});
  // Aborts on an error for importable pairs and on success for any unsupported one.
  if (bool(error) == importable) abort();
  StorageLocation location;
  if (ResolveStorageLocation(dir.Windows(), &location)) abort();
  std::shared_ptr<Store> store;
  if (Coordinator::Get().StoreFor(client, location, &store)) abort();
  int64_t count = -1;
  if (store->Count("db", &count)) abort();
  // Empty input must import successfully and count 0.
  if (count != (error ? 0 : int64_t(pairs.size()))) abort();
  Coordinator::Get().Release(root.mKey);
  return 0;
}
