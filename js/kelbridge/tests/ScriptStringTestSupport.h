// Script strings for tests: engine string cells over test characters, and a view whose
// encoding can be made to fail.
#ifndef JS_KELBRIDGE_TESTS_SCRIPTSTRINGTESTSUPPORT_H_
#define JS_KELBRIDGE_TESTS_SCRIPTSTRINGTESTSUPPORT_H_

#include <new>

#include "js/kelbridge/ScriptStringView.h"

namespace kbr::testing {

// A linear heap string cell (24 bytes) over characters the test owns.
class TestStringCell {
 public:
  TestStringCell(uint32_t aFlags, const void* aChars, uint32_t aLength,
                 const js::JSExternalStringCallbacks* aCallbacks = nullptr) {
    mString = new (mStorage) JSString();
    mString->InitHeader(aFlags | JSString::kLinearBit, aLength);
    mString->SetCharsPointer(aChars);
    if (aCallbacks) mString->SetSecondWord(aCallbacks);
  }
  const JSString& String() const { return *mString; }

 private:
  alignas(8) unsigned char mStorage[24] = {};
  JSString* mString;
};

// Counts the out-of-memory reports of a view's context.
struct TestContext {
  int mOutOfMemory = 0;
  static void Report(void* aContext) { ++static_cast<TestContext*>(aContext)->mOutOfMemory; }
};

// A view over a cell whose engine cannot produce the characters (its encoder fails).
class FailingEncodeView final : public ScriptStringView {
 public:
  FailingEncodeView(const ScriptStringView& aInner) : mInner(aInner) {}
  uint32_t Length() const override { return mInner.Length(); }
  bool HasLatin1Chars() const override { return mInner.HasLatin1Chars(); }
  const Latin1Char* Latin1Chars() const override { return mInner.Latin1Chars(); }
  const char16_t* TwoByteChars() const override { return mInner.TwoByteChars(); }
  halvane::StringBuffer* SharedLatin1Buffer() const override { return nullptr; }
  bool IsExternalLiteral() const override { return false; }
  bool EncodeUTF8Partial(std::span<char>, size_t* aWritten) const override {
    *aWritten = 0;
    return false;
  }
  void ReportOutOfMemory() const override { mInner.ReportOutOfMemory(); }

 private:
  const ScriptStringView& mInner;
};

}  // namespace kbr::testing

#endif  // JS_KELBRIDGE_TESTS_SCRIPTSTRINGTESTSUPPORT_H_
