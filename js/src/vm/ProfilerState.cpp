/*
 * Keeps the profiler's view of running scripts: a cached label for each script entered, the set of
 * sources seen while profiling is on, and the entries on a context's profiling stack. Entering a
 * script obtains its label, records its source and then pushes an entry, which leaving the script
 * pops. The source set holds a reference on each member and is shared between threads under a lock
 * and a reader count. Readers raise the count and walk the set unlocked, while writers wait under
 * the lock until the count is zero.
 */
#include "js/src/vm/ProfilerState.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/ProfilingStack.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/StringCells.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

constexpr size_t kMaxFileNameLength = 200;

// The held copies are freed with the list.
char* CopyName(const char* aName, size_t aLength) {
  auto* copy = static_cast<char*>(js_malloc(aLength + 1));
  if (!copy) return nullptr;
  memcpy(copy, aName, aLength);
  copy[aLength] = '\0';
  return copy;
}

}  // namespace

// Builds "name (file:line:column)" for a named function, "file:line:column" for an unnamed
// function or eval code, and the file alone for other scripts, for example "run (a.js:3:5)",
// "a.js:3:5" and "a.js". The caller owns the result, which is null when the copy cannot be
// allocated.
char* BuildProfileString(BaseScript* aScript) {
  std::string name;
  bool hasName = false;
  if (JSObject* function = aScript->function()) {
    if (JSAtom* atom = FunctionAtom(function)) {
      name = StringToUtf8(atom);
      hasName = true;
    }
  }
  ScriptSource* source = aScript->scriptSource();
  const char* file = source ? source->filename() : nullptr;
  if (!file) file = "(null)";
  // Bounds the label's length; a longer file name is cut at this many bytes.
  size_t fileLength = strnlen(file, kMaxFileNameLength);

  uint32_t flags = aScript->immutableFlags();
  bool hasLineAndColumn =
      hasName || (flags & BaseScript::kIsFunction) || (flags & BaseScript::kIsForEval);
  // Two 32-bit numbers and the colon take at most 21 characters, so the text and its terminator
  // fit.
  char lineAndColumn[30] = "";
  size_t lineAndColumnLength = 0;
  if (hasLineAndColumn) {
    int written = snprintf(lineAndColumn, sizeof lineAndColumn, "%u:%u", aScript->extent().lineno,
                           aScript->extent().column);
    lineAndColumnLength = strnlen(lineAndColumn, sizeof lineAndColumn - 1);
    (void)written;
  }

  std::string text;
  if (hasName) {
    text.append(name).append(" (").append(file, fileLength).append(":");
    text.append(lineAndColumn, lineAndColumnLength).append(")");
  } else if (hasLineAndColumn) {
    text.append(file, fileLength).append(":").append(lineAndColumn, lineAndColumnLength);
  } else {
    text.append(file, fileLength);
  }
  return CopyName(text.data(), text.size());
}

// ---- RuntimeProfilerState
// ------------------------------------------------------------------------

RuntimeProfilerState::~RuntimeProfilerState() {
  clearProfiledSources();
  for (decltype(mProfileStrings)::ModIterator it(mProfileStrings); !it.Done(); it.Next()) {
    js_free(it.Get().value);
  }
}

// The table owns the returned label, so callers must not free it. Until the text is stored it
// belongs to this method, which frees it when the insertion fails.
const char* RuntimeProfilerState::profileString(JSContext* aCx, BaseScript* aScript) {
  auto found = mProfileStrings.Find(aScript);
  if (found.Found()) return found->value;
  char* text = BuildProfileString(aScript);
  if (!text) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  if (!mProfileStrings.Put(aScript, text)) {
    aCx->ReportOutOfMemory();
    js_free(text);
    return nullptr;
  }
  return text;
}

bool RuntimeProfilerState::addProfiledSource(ScriptSource* aSource) {
  halvane::detail::MutexAutoLock lock(mLock);
  while (mReaderCount > 0) mReadersGone.wait(mLock);
  bool ok = true;
  if (mEnabled && !mProfiledSources.Has(aSource)) {
    // The reference is taken only once the source is stored, so each member has exactly one to
    // release. A source already present, or profiling being off, counts as success.
    if ((ok = mProfiledSources.Put(aSource))) aSource->AddRef();
  }
  mReadersGone.notify_all();
  return ok;
}

// Takes no lock itself: setEnabled calls it with the lock held and no readers left. After the
// releases the keys may point to destroyed sources, so nothing may use the set before it is
// emptied.
void RuntimeProfilerState::clearProfiledSources() {
  {
    decltype(mProfiledSources)::ModIterator it(mProfiledSources);
    for (; !it.Done(); it.Next()) it.Get().key->Release();
  }
  mProfiledSources.Clear();
}

void RuntimeProfilerState::setEnabled(bool aEnabled) {
  if (enabled() == aEnabled) return;
  // Changed before the lock is taken: when profiling is turned off, a source added earlier is
  // cleared below, and an addProfiledSource that gets the lock later sees the flag and adds
  // nothing.
  mEnabled = aEnabled ? 1 : 0;
  halvane::detail::MutexAutoLock lock(mLock);
  while (mReaderCount > 0) mReadersGone.wait(mLock);
  clearProfiledSources();
  mReadersGone.notify_all();
}

size_t RuntimeProfilerState::profiledSourceCountForTesting() {
  halvane::detail::MutexAutoLock lock(mLock);
  return mProfiledSources.Count();
}

ProfiledSourceList RuntimeProfilerState::profiledSources() {
  {
    halvane::detail::MutexAutoLock lock(mLock);
    // The raised count, not the lock, keeps the set unchanged during the walk, so several readers
    // can run together. It must be lowered again on every way out, or writers would wait forever.
    ++mReaderCount;
  }
  ProfiledSourceList list;
  for (decltype(mProfiledSources)::ModIterator it(mProfiledSources); !it.Done(); it.Next()) {
    ScriptSource* source = it.Get().key;
    ProfiledSourceEntry entry;
    if (const char* name = source->filename()) {
      entry.fileNameLength = strlen(name);
      entry.fileName = CopyName(name, entry.fileNameLength);
    }
    entry.sourceId = source->id();
    entry.startLine = source->startLine();
    // The text itself is not copied yet: a source the embedder can load again says so.
    {
      ScriptSource::UnitsPin pin(source);
      entry.kind = pin.retrievable() ? ProfiledSourceEntry::Kind::Retrievable
                                     : ProfiledSourceEntry::Kind::Unavailable;
    }
    // An entry that was not stored is not covered by the list's destructor, so its name is freed
    // here and the source is left out.
    if (!list.entries.Append(entry)) js_free(entry.fileName);
  }
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if (--mReaderCount == 0) mReadersGone.notify_all();
  }
  return list;
}

ProfiledSourceList::~ProfiledSourceList() {
  for (ProfiledSourceEntry& entry : entries) js_free(entry.fileName);
}

// ---- ContextProfilerState
// ------------------------------------------------------------------------

void ContextProfilerState::setProfilingStack(ProfilingStack* aStack) {
  mStack = aStack;
  mEnabledStack = mRuntime->enabled() ? aStack : nullptr;
}

void ContextProfilerState::enableProfiling(bool aEnabled) {
  // The enabled pointer is null while profiling is off, and mStack keeps the stack for turning it
  // on again.
  mEnabledStack = aEnabled ? mStack : nullptr;
  mRuntime->setEnabled(aEnabled);
}

// A false return means nothing was pushed, so exitScript must not be called for it. The label and
// source are recorded even without a stack.
bool ContextProfilerState::enterScript(JSContext* aCx, BaseScript* aScript) {
  const char* text = mRuntime->profileString(aCx, aScript);
  if (!text) return false;
  ScriptSource* source = aScript->scriptSource();
  if (!source) HLV_STOP_("HLV_RELEASE_ASSERT(hasSource())");
  if (!mRuntime->addProfiledSource(source)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  if (!mStack) return true;
  // A lazy script has no bytecode yet, so its entry carries no position.
  const uint8_t* pc = aScript->isLazy() ? nullptr : static_cast<JSScript*>(aScript)->code();
  ProfilingStack::PushLabelEntryWithScript(mStack, "", text, nullptr,
                                           static_cast<JSScript*>(aScript), pc);
  return true;
}

void ContextProfilerState::exitScript() {
  // Tests the same pointer as enterScript, so the stack must not be swapped between the two calls,
  // or the push and pop would not match.
  if (mStack) mStack->pop();
}

}  // namespace js
