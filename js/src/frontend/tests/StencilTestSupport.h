// Helpers of the stencil tests: a compiler with a stack limit, the build id installed for the
// length of a scope, whole files, and threads released together.
#ifndef JS_SRC_FRONTEND_TESTS_STENCILTESTSUPPORT_H_
#define JS_SRC_FRONTEND_TESTS_STENCILTESTSUPPORT_H_

#include <string.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "js/src/frontend/CompileDriver.h"
#include "js/src/frontend/StencilXDR.h"

namespace js::frontend::test {

class Compiler {
 public:
  Compiler() {
    char here = 0;
    cx.SetStackLimit(uintptr_t(&here) - 256 * 1024);
  }
  CompilationStencil* Utf8(const char* aText, CompileOptions aOptions = {}) {
    return CompileToStencil(&cx, aOptions, CompileTarget::Global,
                            reinterpret_cast<const unsigned char*>(aText), strlen(aText));
  }
  CompilationStencil* Utf16(const std::u16string& aText, CompileOptions aOptions = {}) {
    return CompileToStencil(&cx, aOptions, CompileTarget::Global, aText.data(), aText.size());
  }
  CompilationContext cx;
};

// The build's own id (the one application.ini carries) unless another is given; no id at all
// once the scope ends.
class BuildIdScope {
 public:
  explicit BuildIdScope(const char* aId = VORNIX_APP_BUILD_ID) {
    Current() = aId;
    JS::SetProcessBuildIdOp(
        [](BuildIdVector* aOut) { return aOut->Append(Current().data(), Current().size()); });
  }
  ~BuildIdScope() { JS::SetProcessBuildIdOp(nullptr); }
  BuildIdScope(const BuildIdScope&) = delete;
  BuildIdScope& operator=(const BuildIdScope&) = delete;
  // The id as the serialised form carries it.
  std::string Id() const { return Current() + "-8l"; }

 private:
  static std::string& Current() {
    static std::string sId;
    return sId;
  }
};

inline std::string ReadFile(const std::filesystem::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Threads start together on a flag and each run one job; the joins are the only waits.
struct Race {
  std::atomic<int> ready{0};
  int threads = 0;
  void StartLine() {
    ready.fetch_add(1);
    while (ready.load() < threads) {
    }
  }
};

}  // namespace js::frontend::test

#endif  // JS_SRC_FRONTEND_TESTS_STENCILTESTSUPPORT_H_
