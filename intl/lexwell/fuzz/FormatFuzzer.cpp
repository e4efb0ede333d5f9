// Parses the input after its first bytes, then formats every message and attribute with
// arguments chosen by those bytes: formatting terminates and survives cycles and deep references.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "intl/lexwell/LexwellBundle.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"

using namespace halvane::lexwell;

// Bundles read preferences at adaptation, and the preference store logs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::MarkCurrentThreadAsMain();
  halvane::LogModuleManager::Init(0, nullptr);
  if (!Preferences::InitStaticMembers()) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 4) {
    return 0;
  }
  static const char* const kNames[] = {"n", "x", "name", "count"};
  LexwellArgs args;
  for (size_t i = 0; i < 4; ++i) {
    uint8_t b = aData[i];
    if (b & 1) {
      args.Set(kNames[i], LexwellValue::Num(static_cast<double>(static_cast<int8_t>(b)) / 4));
    } else if (b & 2) {
      args.Set(kNames[i], LexwellValue::Str(b & 4 ? "one" : "text"));
    }
  }
  std::string_view source(reinterpret_cast<const char*>(aData) + 4, aSize - 4);
  LexwellResource* res = LexwellResource::Create(source, nullptr);
  auto bundle = LexwellBundle::Create({aData[0] & 8 ? "ar" : "en-US"}, aData[1] & 8, nullptr);
  bundle->SetUseIsolating(aData[2] & 8);
  if (aData[3] & 8) {
    bundle->SetTransform(PseudoStrategy::Accented);
  }
  std::vector<LexwellError> errors;
  bundle->AddResource(res, true, errors);
  for (const Entry& e : res->Entries()) {
    if (e.kind != Entry::Kind::Message) {
      continue;
    }
    std::string out;
    errors.clear();
    (void)bundle->FormatMessage(e.id.name, "", &args, out, &errors);  // absent values are fine
    for (const Attribute& a : e.attributes) {
      (void)bundle->FormatMessage(e.id.name, a.id.name, &args, out, &errors);  // as above
    }
  }
  res->Release();
  return 0;
}
