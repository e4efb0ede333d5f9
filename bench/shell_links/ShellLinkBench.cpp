/*
 * Times a shortcut's whole life through the COM shell-link object, from creating it and setting
 * its properties to saving, loading and reading back the target, against writing and reading the
 * same serialized bytes with stdio. Each benchmark works on one file in a Scratch directory made
 * before its timed loop and removed after it, so only the link work or the file calls are
 * measured. Any failed step that is checked aborts the run, so a failure is not timed as a fast
 * iteration.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/core/Paths.h"
#include "platform/win/ole32.h"
#include "platform/win/posix/ShellLinkFormat.h"
#include "platform/win/shobjidl.h"

namespace {

const char16_t kTarget[] = u"C:\\Program Files\\Orlest\\orlest.exe";

// One file under two names: mHost for the C library calls and mWindows for IPersistFile, which
// takes a Windows path.
struct Scratch {
  Scratch() {
    char dir[] = "/tmp/bench-links-XXXXXX";
    if (!mkdtemp(dir)) abort();
    mHost = std::string(dir) + "/Orlest.lnk";
    mWindows = winpal::HostPathToWindows(mHost);
  }
  ~Scratch() {
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(mHost.c_str());
    rmdir(mHost.substr(0, mHost.rfind('/')).c_str());
  }
  std::string mHost;
  std::u16string mWindows;
};

// The caller owns the one reference returned and has to Release it.
IShellLinkW* NewLink() {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    abort();
  }
  return link;
}

void BM_ShellLinkWriteRead(benchmark::State& aState) {
  Scratch scratch;
  for (auto _ : aState) {
    IShellLinkW* link = NewLink();
    link->SetPath(kTarget);
    link->SetArguments(u"\"-profile\" \"a b\" ");
    link->SetDescription(u"Orlest");
    link->SetIconLocation(kTarget, 0);
    IPropertyStore* store = nullptr;
    link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
    PROPVARIANT value = {};
    value.vt = VT_LPWSTR;
    // The value borrows a literal, so it is not passed to PropVariantClear, which would try to
    // free the string.
    value.pwszVal = const_cast<LPWSTR>(u"Quillfin-308046B0AF4A39CB");
    store->SetValue(PKEY_AppUserModel_ID, value);
    store->Commit();
    store->Release();
    IPersistFile* file = nullptr;
    link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (file->Save(scratch.mWindows.c_str(), TRUE) != S_OK ||
        file->Load(scratch.mWindows.c_str(), STGM_READ) != S_OK) {
      abort();
    }
    WCHAR target[MAX_PATH];
    link->GetPath(target, MAX_PATH, nullptr, 0);
    benchmark::DoNotOptimize(target[0]);
    // Each successful QueryInterface added a reference, so file and link are released separately.
    file->Release();
    link->Release();
  }
}
BENCHMARK(BM_ShellLinkWriteRead);

// The same bytes written and read back with the C library, nothing parsed.
void BM_Peer_FwriteFread(benchmark::State& aState) {
  Scratch scratch;
  winpal::ShellLinkData data;
  data.mTarget = kTarget;
  data.mArguments = u"\"-profile\" \"a b\" ";
  data.mDescription = u"Orlest";
  data.mIconLocation = kTarget;
  data.mAppUserModelId = u"Quillfin-308046B0AF4A39CB";
  // Serialized once before the loop, which leaves only the file calls in the timing.
  const std::vector<uint8_t> bytes = winpal::SerializeShellLink(data);
  std::vector<uint8_t> back(bytes.size());
  for (auto _ : aState) {
    FILE* out = fopen(scratch.mHost.c_str(), "wb");
    if (!out || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) abort();
    fclose(out);
    FILE* in = fopen(scratch.mHost.c_str(), "rb");
    if (!in || fread(back.data(), 1, back.size(), in) != back.size()) abort();
    fclose(in);
    benchmark::DoNotOptimize(back[0]);
  }
}
BENCHMARK(BM_Peer_FwriteFread);

}  // namespace
