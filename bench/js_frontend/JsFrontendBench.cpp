// Tokenizing the concatenated Octane sources; their UTF-8 to UTF-16 copy against ICU's
// u_strFromUTF8; interning their identifiers in the parser-atom table against
// absl::flat_hash_set<std::string_view> over the same names; parsing and emitting bytecode
// against two other engines' compilers to bytecode (duktape's duk_pcompile_lstring and mujs's
// js_ploadstring), over the Octane files that every one of them compiles; decoding their
// serialised stencils against compiling the same texts (the gain of the bytecode caches),
// compiling them with lazy functions (alone, and with what a first call adds) against compiling
// them eagerly, and against duktape
// reloading its own dumped bytecode (duk_load_function of duk_dump_function).
#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ustring.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#if VORNIX_BENCH_HAVE_DUKTAPE
#include <duktape.h>
#endif
#if VORNIX_BENCH_HAVE_MUJS
#include <mujs.h>
#endif

#include "js/src/frontend/BytecodeEmitter.h"
#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/CompileDriver.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/StencilXDR.h"
#include "js/src/frontend/Tokenizer.h"

namespace {

using namespace js::frontend;

const char* const kFiles[] = {
    "richards.js",  "deltablue.js",   "crypto.js",        "raytrace.js",   "earley-boyer.js",
    "regexp.js",    "splay.js",       "navier-stokes.js", "pdfjs.js",      "box2d.js",
    "code-load.js", "gbemu-part1.js", "gbemu-part2.js",   "typescript.js", "zlib.js"};

// Runs the tokenizer over the whole text, taking "/" as a regular expression where an operand
// may start; counts tokens, or -1 at an error.
long Tokenize(const std::string& aText, std::vector<std::string_view>* aNames) {
  js::CompilationContext cx;
  ParserAtomTable atoms(&cx);
  const auto* units = reinterpret_cast<const unsigned char*>(aText.data());
  Utf8Tokenizer t(&cx, &atoms, {}, units, aText.size());
  // Starting as if after a semicolon lets a slash at the very beginning of the text open a regular
  // expression.
  TokenKind previous = TokenKind::Semicolon;
  long count = 0;
  while (true) {
    // After one of these tokens a slash is a division, as in "a / b"; after anything else, such as
    // "=" or "(", it starts a regular expression. The rule sees one token back only, so a regular
    // expression that follows the closing parenthesis of an if is taken for a division.
    bool operand = previous == TokenKind::Identifier || previous == TokenKind::CloseParen ||
                   previous == TokenKind::CloseBracket || previous == TokenKind::NumericLiteral ||
                   previous == TokenKind::StringLiteral || previous == TokenKind::KwThis;
    TokenKind kind;
    if (!t.nextToken(&kind, operand ? ScanMode::OperatorSlash : ScanMode::RegExpSlash)) {
      return -1;
    }
    if (kind == TokenKind::EndOfScript) {
      return count;
    }
    if (aNames && kind == TokenKind::Identifier) {
      const Token& token = t.currentToken();
      // The names are views into aText, repeats included, so the text must outlive the list.
      aNames->emplace_back(aText.data() + token.span.begin, token.span.end - token.span.begin);
    }
    if (kind == TokenKind::TemplateOpen) {
      return -1;  // the Octane sources have no templates
    }
    previous = kind;
    ++count;
  }
}

// Filled in while CleanSources builds its text, so it is meaningful only after the first call of
// that function.
size_t gCleanFiles = 0;

// Without a parser the "/" guess can go wrong; tokenize file by file and keep those that scan
// cleanly (the label says how many).
const std::string& CleanSources() {
  // Allocated once and never freed, because the views returned by Names point into this string.
  static const std::string* clean = [] {
    auto* text = new std::string();
    for (const char* file : kFiles) {
      std::ifstream in(std::string(VORNIX_OCTANE_DIR) + "/" + file, std::ios::binary);
      if (!in) {
        fprintf(stderr, "missing Octane source %s\n", file);
        abort();
      }
      std::stringstream body;
      body << in.rdbuf();
      // Files that scan are joined with a newline, a semicolon and a newline. The first newline
      // ends a line comment left open at the end of a file, and the semicolon puts the tokenizer
      // in the state it has at the start of a text, so a file scans in the joined text as it did
      // alone.
      if (Tokenize(body.str(), nullptr) >= 0) {
        *text += body.str();
        *text += "\n;\n";
        ++gCleanFiles;
      }
    }
    return text;
  }();
  return *clean;
}

void BM_TokenizeOctane(benchmark::State& aState) {
  // Fetched before the loop so that reading and filtering the files is not timed.
  const std::string& text = CleanSources();
  for (auto _ : aState) {
    // Tokenize makes its own context and atom table, so each iteration starts with an empty table
    // and pays for filling it.
    long tokens = Tokenize(text, nullptr);
    if (tokens < 0) {
      aState.SkipWithError("tokenizing failed");
      return;
    }
    benchmark::DoNotOptimize(tokens);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
  aState.SetLabel(std::to_string(gCleanFiles) + " of " + std::to_string(std::size(kFiles)) +
                  " files");
}
BENCHMARK(BM_TokenizeOctane)->Unit(benchmark::kMillisecond);

void BM_Utf8ToUtf16_Ours(benchmark::State& aState) {
  const std::string& text = CleanSources();
  const auto* units = reinterpret_cast<const unsigned char*>(text.data());
  for (auto _ : aState) {
    js::EngineVector<char16_t, 32> out;
    // One unit per input byte is always enough: a two-byte sequence becomes one unit and a
    // four-byte sequence two. Reserving up front avoids growth during the copy.
    if (!out.Reserve(text.size()) || !AppendSourceNormalizingBreaks(&out, units, text.size())) {
      aState.SkipWithError("out of memory");
      return;
    }
    benchmark::DoNotOptimize(out.Begin());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf8ToUtf16_Ours)->Unit(benchmark::kMillisecond);

void BM_Utf8ToUtf16_IcuStrFromUTF8(benchmark::State& aState) {
  const std::string& text = CleanSources();
  for (auto _ : aState) {
    // Allocated inside the loop, as the buffer of the other conversion is; the vector also zeroes
    // its elements. The extra unit leaves room for the terminating zero that ICU adds when it
    // fits.
    std::vector<UChar> out(text.size() + 1);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(out.data(), int32_t(out.size()), &length, text.data(), int32_t(text.size()),
                  &status);
    if (U_FAILURE(status)) {
      aState.SkipWithError("u_strFromUTF8 failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf8ToUtf16_IcuStrFromUTF8)->Unit(benchmark::kMillisecond);

const std::vector<std::string_view>& Names() {
  // Holds every occurrence of an identifier in source order, not the distinct names, so the
  // interning benchmarks see the mix of first insertions and repeated lookups that real sources
  // produce.
  static const std::vector<std::string_view>* names = [] {
    auto* list = new std::vector<std::string_view>();
    (void)Tokenize(CleanSources(), list);  // the text scanned cleanly before
    return list;
  }();
  return *names;
}

void BM_InternIdentifiers_ParserAtoms(benchmark::State& aState) {
  const auto& names = Names();
  for (auto _ : aState) {
    // A new context and table per iteration; otherwise every name after the first iteration would
    // already be present.
    js::CompilationContext cx;
    ParserAtomTable atoms(&cx);
    for (std::string_view name : names) {
      benchmark::DoNotOptimize(
          atoms.InternUtf8(reinterpret_cast<const unsigned char*>(name.data()), name.size()));
    }
  }
  // Counts occurrences, so the rate is per name looked up and not per atom created.
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(names.size()));
}
BENCHMARK(BM_InternIdentifiers_ParserAtoms)->Unit(benchmark::kMillisecond);

void BM_InternIdentifiers_AbslFlatHashSet(benchmark::State& aState) {
  const auto& names = Names();
  for (auto _ : aState) {
    // The set stores views and copies no characters; the hashing, the comparisons and the table's
    // growth are what is timed here.
    absl::flat_hash_set<std::string_view> set;
    for (std::string_view name : names) {
      benchmark::DoNotOptimize(set.insert(name));
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(names.size()));
}
BENCHMARK(BM_InternIdentifiers_AbslFlatHashSet)->Unit(benchmark::kMillisecond);

bool CompileOurs(const std::string& aText) {
  js::CompilationContext cx;
  // The address of a local stands for the current stack position. The stack grows downwards, so
  // the limit lies 512 KiB below it: with the local at 0x7FFF00100000 the limit is 0x7FFF00080000.
  // It bounds the recursion on deeply nested source.
  char here = 0;
  cx.SetStackLimit(uintptr_t(&here) - 512 * 1024);
  // The table and the stencil are given the context's address, so the context is declared first
  // and destroyed last.
  ParserAtomTable atoms(&cx);
  GrowableCompilationStencil stencil(&cx);
  return CompileScriptToStencil(&cx, &atoms, reinterpret_cast<const unsigned char*>(aText.data()),
                                aText.size(), EmitOptions(), &stencil);
}

#if VORNIX_BENCH_HAVE_DUKTAPE
bool CompileDuktape(duk_context* aCtx, const std::string& aText) {
  // The protected compile leaves exactly one value on the stack, the function or the error, so one
  // pop restores the stack in both cases. The code is compiled but not run.
  bool ok = duk_pcompile_lstring(aCtx, 0, aText.data(), aText.size()) == 0;
  duk_pop(aCtx);
  return ok;
}
#endif

#if VORNIX_BENCH_HAVE_MUJS
bool CompileMujs(js_State* aJ, const std::string& aText) {
  // Either the function or the error is on the stack afterwards, and the single pop removes it.
  // The text is passed as a C string and therefore ends at its first zero byte.
  bool ok = js_ploadstring(aJ, "octane", aText.c_str()) == 0;
  js_pop(aJ, 1);
  return ok;
}
#endif

// Set once CompiledSources has built its list; until then it is 0.
size_t gCompiledFiles = 0;

// The Octane files that our emitter and both peers compile, one text per file.
const std::vector<std::string>& CompiledSources() {
  static const std::vector<std::string>* files = [] {
    auto* list = new std::vector<std::string>();
#if VORNIX_BENCH_HAVE_DUKTAPE
    duk_context* duk = duk_create_heap_default();
#endif
#if VORNIX_BENCH_HAVE_MUJS
    js_State* mujs = js_newstate(nullptr, nullptr, 0);
#endif
    for (const char* file : kFiles) {
      std::ifstream in(std::string(VORNIX_OCTANE_DIR) + "/" + file, std::ios::binary);
      std::stringstream body;
      body << in.rdbuf();
      std::string text = body.str();
      // The checks are chained, so a text that our compiler rejects is not given to the peers at
      // all. When a peer is not built in, its check drops out and the list can be longer, so
      // figures from builds with different peers may cover different files.
      bool all = CompileOurs(text);
#if VORNIX_BENCH_HAVE_DUKTAPE
      all = all && CompileDuktape(duk, text);
#endif
#if VORNIX_BENCH_HAVE_MUJS
      all = all && CompileMujs(mujs, text);
#endif
      if (all) list->push_back(text);
    }
#if VORNIX_BENCH_HAVE_DUKTAPE
    duk_destroy_heap(duk);
#endif
#if VORNIX_BENCH_HAVE_MUJS
    js_freestate(mujs);
#endif
    gCompiledFiles = list->size();
    return list;
  }();
  return *files;
}

// The size of the source text, not of any compiled form. The decoding benchmarks use it too, so
// that their rates can be set directly against those of compiling the same files.
int64_t CompiledBytes() {
  int64_t bytes = 0;
  for (const std::string& text : CompiledSources()) bytes += int64_t(text.size());
  return bytes;
}

// Reads the global counter, so CompiledSources must have been called before; each benchmark here
// does so ahead of its loop.
void CompileLabel(benchmark::State& aState) {
  aState.SetLabel(std::to_string(gCompiledFiles) + " of " + std::to_string(std::size(kFiles)) +
                  " files");
}

void BM_ParseAndEmit_Ours(benchmark::State& aState) {
  const auto& files = CompiledSources();
  for (auto _ : aState) {
    for (const std::string& text : files) {
      // The files were compiled once when the list was built, but the result is still checked so
      // that a failed compilation is never reported as a fast one.
      if (!CompileOurs(text)) {
        aState.SkipWithError("compilation failed");
        return;
      }
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * CompiledBytes());
  CompileLabel(aState);
}
BENCHMARK(BM_ParseAndEmit_Ours)->Unit(benchmark::kMillisecond);

#if VORNIX_BENCH_HAVE_DUKTAPE
void BM_ParseAndEmit_DuktapeCompile(benchmark::State& aState) {
  const auto& files = CompiledSources();
  // One heap serves all iterations, so setting it up and tearing it down stay outside the timing.
  duk_context* duk = duk_create_heap_default();
  for (auto _ : aState) {
    for (const std::string& text : files) {
      if (!CompileDuktape(duk, text)) {
        aState.SkipWithError("duk_pcompile_lstring failed");
        break;
      }
    }
  }
  duk_destroy_heap(duk);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * CompiledBytes());
  CompileLabel(aState);
}
BENCHMARK(BM_ParseAndEmit_DuktapeCompile)->Unit(benchmark::kMillisecond);
#endif

#if VORNIX_BENCH_HAVE_MUJS
void BM_ParseAndEmit_MujsLoadString(benchmark::State& aState) {
  const auto& files = CompiledSources();
  // Null allocator arguments select the default allocator. As with the other peer, the state is
  // created once, outside the timed loop.
  js_State* mujs = js_newstate(nullptr, nullptr, 0);
  for (auto _ : aState) {
    for (const std::string& text : files) {
      if (!CompileMujs(mujs, text)) {
        aState.SkipWithError("js_ploadstring failed");
        break;
      }
    }
    // Compiled functions are garbage once popped; collect them so memory stays flat.
    js_gc(mujs, 0);
  }
  js_freestate(mujs);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * CompiledBytes());
  CompileLabel(aState);
}
BENCHMARK(BM_ParseAndEmit_MujsLoadString)->Unit(benchmark::kMillisecond);
#endif

// --- Serialised stencils ---------------------------------------------------------------------

// Only work that was done is timed: a failed step stops the program.
void Check(bool aOk) {
  if (!aOk) {
    fprintf(stderr, "benchmark step failed\n");
    abort();
  }
}

// A fixed five-byte id. SerialisedSources installs it before it serialises the first stencil.
bool BenchBuildId(BuildIdVector* aOut) { return aOut->Append("bench", 5); }

CompilationStencil* CompileStencil(js::CompilationContext* aCx, const std::string& aText,
                                   CompileOptions aOptions = {}) {
  // The limit is measured from this frame, with the same 512 KiB as in CompileOurs. It stays set
  // in aCx after the return, so later work on that context, such as the eager compilation in
  // CompileLazily, starts with it in place.
  char here = 0;
  aCx->SetStackLimit(uintptr_t(&here) - 512 * 1024);
  return CompileToStencil(aCx, aOptions, CompileTarget::Global,
                          reinterpret_cast<const unsigned char*>(aText.data()), aText.size());
}

// Built on first use and kept for the life of the process. The entries are in the order of
// CompiledSources, one per file.
const std::vector<std::vector<uint8_t>>& SerialisedSources() {
  static const std::vector<std::vector<uint8_t>>* all = [] {
    JS::SetProcessBuildIdOp(BenchBuildId);
    auto* list = new std::vector<std::vector<uint8_t>>();
    for (const std::string& text : CompiledSources()) {
      js::CompilationContext cx;
      // The reference takes the raw pointer that CompileStencil returns, which is null on failure
      // and is tested before it is dereferenced. It is declared after the context and so is
      // released before it.
      StencilRef stencil(CompileStencil(&cx, text));
      TranscodeBuffer buffer;
      if (!stencil || SerializeStencil(&cx, *stencil.get(), &buffer) != TranscodeStatus::Ok) {
        fprintf(stderr, "serialising an Octane stencil failed\n");
        abort();
      }
      // The bytes are copied out because the transcode buffer ends with this turn of the loop.
      list->emplace_back(buffer.Begin(), buffer.End());
    }
    return list;
  }();
  return *all;
}

// The common yardstick for lazy compilation and for decoding: full compilation with default
// options, through the same CompileStencil helper that the lazy variants use. Creating the context
// and releasing the stencil are timed as well.
void BM_StencilFromText_Ours(benchmark::State& aState) {
  const auto& files = CompiledSources();
  for (auto _ : aState) {
    for (const std::string& text : files) {
      js::CompilationContext cx;
      StencilRef stencil(CompileStencil(&cx, text));
      Check(stencil.get() != nullptr);
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * CompiledBytes());
  CompileLabel(aState);
}
BENCHMARK(BM_StencilFromText_Ours)->Unit(benchmark::kMillisecond);

// Compiles every text with its functions left lazy; with aThenFirstCall also what the first call
// of a lazy function adds to the front end's work: the whole text compiled again, eagerly, which
// every later first call of the script reuses.
void CompileLazily(benchmark::State& aState, bool aThenFirstCall) {
  const auto& files = CompiledSources();
  CompileOptions lazy;
  // The only setting that differs from the eager benchmark, so a difference in time comes from how
  // functions are treated.
  lazy.eagerDelazificationStrategy = js::DelazificationOption::OnDemandOnly;
  for (auto _ : aState) {
    for (const std::string& text : files) {
      js::CompilationContext cx;
      StencilRef stencil(CompileStencil(&cx, text, lazy));
      Check(stencil.get() != nullptr);
      // In the load-only variant the turn ends here, and the stencil and its context are destroyed
      // at once.
      if (!aThenFirstCall) continue;
      CompiledScriptData* data = CompiledScriptData::Create(&cx, stencil.get());
      Check(data != nullptr);
      DelazificationError error;
      // Only the fact that a stencil came back is checked; the returned pointer is not kept or
      // released here.
      Check(EagerStencilAndPublish(&cx, data, &error) != nullptr);
      // The script data is held by a plain pointer and has to be released by hand, before the
      // stencil reference and the context go out of scope.
      data->Release();
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * CompiledBytes());
  CompileLabel(aState);
}

// The same texts with their functions left lazy (checked and recorded, compiled on first call):
// the gain of lazy compilation at load time, against BM_StencilFromText_Ours.
void BM_StencilFromTextLazily_Ours(benchmark::State& aState) { CompileLazily(aState, false); }
BENCHMARK(BM_StencilFromTextLazily_Ours)->Unit(benchmark::kMillisecond);

// Lazily, then a first call: against BM_StencilFromText_Ours, the cost of a script whose
// functions do run.
void BM_StencilFromTextLazilyThenFirstCall_Ours(benchmark::State& aState) {
  CompileLazily(aState, true);
}
BENCHMARK(BM_StencilFromTextLazilyThenFirstCall_Ours)->Unit(benchmark::kMillisecond);

void BM_StencilDecode_Ours(benchmark::State& aState) {
  // The first call compiles and serialises all the files, so it must stay ahead of the loop; only
  // decoding is timed.
  const auto& files = SerialisedSources();
  for (auto _ : aState) {
    for (const std::vector<uint8_t>& bytes : files) {
      // Each file gets its own context, as in the compiling benchmarks, so that cost is the same
      // on both sides of the comparison.
      js::CompilationContext cx;
      CompilationStencil* raw = nullptr;
      Check(DeserializeCompilationStencil(&cx, {}, bytes.data(), bytes.size(), &raw) ==
            TranscodeStatus::Ok);
      // Released inside the timed loop, just as StencilRef does in BM_StencilFromText_Ours.
      ReleaseCompilationStencil(raw);
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * CompiledBytes());
  CompileLabel(aState);
}
BENCHMARK(BM_StencilDecode_Ours)->Unit(benchmark::kMillisecond);

#if VORNIX_BENCH_HAVE_DUKTAPE
void BM_StencilDecode_DuktapeLoadFunction(benchmark::State& aState) {
  duk_context* duk = duk_create_heap_default();
  std::vector<std::vector<uint8_t>> dumps;
  for (const std::string& text : CompiledSources()) {
    Check(duk_pcompile_lstring(duk, 0, text.data(), text.size()) == 0);
    // Replaces the function on top of the stack with a buffer that holds its bytecode.
    duk_dump_function(duk);
    duk_size_t size = 0;
    const auto* data = static_cast<const uint8_t*>(duk_get_buffer(duk, -1, &size));
    // Copied before the pop, because the buffer belongs to the Duktape heap and can be freed once
    // it leaves the stack.
    dumps.emplace_back(data, data + size);
    duk_pop(duk);
  }
  for (auto _ : aState) {
    for (const std::vector<uint8_t>& dump : dumps) {
      // Loading takes its input from the value stack, so the dump is first copied into a buffer
      // there; that copy is part of the measured time.
      void* buffer = duk_push_fixed_buffer(duk, dump.size());
      memcpy(buffer, dump.data(), dump.size());
      // Replaces the buffer with the function, so a single pop leaves the stack as it was. Duktape
      // does little checking of the bytecode, which must come from a matching build; here the same
      // process dumped it.
      duk_load_function(duk);
      duk_pop(duk);
    }
  }
  duk_destroy_heap(duk);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * CompiledBytes());
  CompileLabel(aState);
}
BENCHMARK(BM_StencilDecode_DuktapeLoadFunction)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
