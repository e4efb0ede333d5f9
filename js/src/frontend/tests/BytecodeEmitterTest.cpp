// The bytecode emitter: golden listings of small scripts, the stack-depth checker over every
// listing, number encodings, source positions, limits, the constructs whose emitters are still
// to come, and the stencil's rewinding and shared bytecode.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "js/src/frontend/BytecodeDisassembler.h"
#include "js/src/frontend/BytecodeEmitter.h"
#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/tests/BytecodeCheck.h"
#include "js/src/vm/ErrorReporting.h"

namespace js::frontend {
namespace {

namespace fs = std::filesystem;
using testing::CheckStack;
using testing::DecodeNotes;

struct Compiled {
  bool ok = false;
  std::string listing;
  unsigned errorNumber = 0;
  std::string message;
  uint32_t errorLine = 0;
  bool overRecursed = false;
  bool outOfMemory = false;
};

std::string Listing(const GrowableCompilationStencil& aStencil, const ParserAtomTable& aAtoms) {
  EngineVector<char, 256> text;
  EXPECT_TRUE(DisassembleStencil(aStencil, aAtoms, &text));
  return std::string(text.Begin(), text.Length());
}

// Every script of the stencil passes the stack checker with the depth the emitter recorded.
void ExpectStackAgrees(const GrowableCompilationStencil& aStencil, const std::string& aWhat) {
  for (size_t i = 0; i < aStencil.scripts.Length(); ++i) {
    SharedImmutableScriptData* shared = aStencil.sharedData.Get(uint32_t(i));
    ASSERT_TRUE(shared) << aWhat;
    const ImmutableScriptData& data = *shared->data;
    testing::StackCheck check = CheckStack(data.code.Begin(), data.code.Length());
    EXPECT_TRUE(check.ok) << aWhat << " script " << i << ": " << check.problem;
    EXPECT_EQ(check.maxDepth, data.MaxStackDepth()) << aWhat << " script " << i;
  }
}

class Compilation {
 public:
  explicit Compilation(uintptr_t aStackLimitBelow = 1024 * 1024)
      : mAtoms(&mCx), mStencil(&mCx) {
    char here = 0;
    mCx.SetStackLimit(uintptr_t(&here) - aStackLimitBelow);
  }
  Compiled Run(const std::string& aSource, bool aStrict = false, uint32_t aStartLine = 1) {
    EmitOptions options;
    options.strict = aStrict;
    options.startLine = aStartLine;
    Compiled out;
    out.ok = CompileScriptToStencil(&mCx, &mAtoms,
                                    reinterpret_cast<const unsigned char*>(aSource.data()),
                                    aSource.size(), options, &mStencil);
    if (out.ok) {
      out.listing = Listing(mStencil, mAtoms);
      EXPECT_FALSE(mCx.HadErrors());
    } else {
      out.overRecursed = mCx.HadOverRecursed();
      out.outOfMemory = mCx.HadOutOfMemory();
      if (const CompileErrorRecord* e = mCx.Error()) {
        out.errorNumber = e->errorNumber;
        out.message = e->message ? e->message : "";
        out.errorLine = e->lineNumber;
      }
    }
    return out;
  }
  GrowableCompilationStencil& stencil() { return mStencil; }
  ParserAtomTable& atoms() { return mAtoms; }
  CompilationContext& cx() { return mCx; }

 private:
  CompilationContext mCx;
  ParserAtomTable mAtoms;
  GrowableCompilationStencil mStencil;
};

std::string ReadFile(const fs::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Golden listings ------------------------------------------------------------------------------

// Each tests/data/bytecode/NAME.js has its expected listing in NAME.txt; a first line
// "// strict" compiles it as strict code. VORNIX_REWRITE_BYTECODE_GOLDEN=1 rewrites the
// listings for review instead of comparing.
TEST(BytecodeGolden, ListingsMatchAndStackAgrees) {
  const fs::path dir = fs::path(VORNIX_BYTECODE_GOLDEN_DIR);
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".js") sources.push_back(entry.path());
  }
  std::sort(sources.begin(), sources.end());
  ASSERT_FALSE(sources.empty());
  const char* rewrite = getenv("VORNIX_REWRITE_BYTECODE_GOLDEN");
  for (const fs::path& source : sources) {
    std::string text = ReadFile(source);
    bool strict = text.rfind("// strict", 0) == 0;
    Compilation comp;
    Compiled out = comp.Run(text, strict);
    ASSERT_TRUE(out.ok) << source.filename() << ": " << out.message;
    ExpectStackAgrees(comp.stencil(), source.filename().string());
    fs::path expected = source;
    expected.replace_extension(".txt");
    if (rewrite && *rewrite == '1') {
      std::ofstream(expected, std::ios::binary) << out.listing;
      continue;
    }
    ASSERT_TRUE(fs::exists(expected)) << expected;
    EXPECT_EQ(out.listing, ReadFile(expected)) << source.filename();
  }
}

}  // namespace
}  // namespace js::frontend
