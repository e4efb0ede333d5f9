// What the script bridge reads of a script string: its character width and characters, the
// shared string buffer a Latin-1 string may hold, whether it is an external string over a static
// literal of the bridge, and the context on which to report running out of memory. The script
// engine's linear strings give one through LinearJSStringView.
#ifndef JS_KELBRIDGE_SCRIPTSTRINGVIEW_H_
#define JS_KELBRIDGE_SCRIPTSTRINGVIEW_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "js/src/vm/StringCells.h"
#include "kelcom/strings/bqString.h"

namespace kbr {

// The callbacks object of the external Latin-1 strings the bridge makes from static literals;
// their characters are never freed.
const js::JSExternalStringCallbacks* LiteralStringCallbacks();

class ScriptStringView {
 public:
  virtual uint32_t Length() const = 0;
  virtual bool HasLatin1Chars() const = 0;
  virtual const Latin1Char* Latin1Chars() const = 0;
  virtual const char16_t* TwoByteChars() const = 0;
  // The buffer a Latin-1 string's characters live in (right after its header); null when the
  // characters are not in a shared buffer.
  virtual halvane::StringBuffer* SharedLatin1Buffer() const = 0;
  // An external Latin-1 string, not an atom, made with LiteralStringCallbacks().
  virtual bool IsExternalLiteral() const = 0;
  // Writes the UTF-8 form into aDest (room for the worst case) and gives the bytes written;
  // false when the engine could not produce the characters.
  virtual bool EncodeUTF8Partial(std::span<char> aDest, size_t* aWritten) const;
  // Reports out of memory on the string's context.
  virtual void ReportOutOfMemory() const = 0;

 protected:
  ~ScriptStringView() = default;
};

// A view of one of the engine's linear strings; aReportOutOfMemory(aContext) reports on its
// context.
class LinearJSStringView final : public ScriptStringView {
 public:
  LinearJSStringView(const JSString& aString, void (*aReportOutOfMemory)(void*), void* aContext)
      : mString(aString), mReport(aReportOutOfMemory), mContext(aContext) {
    HLV_RELEASE_ASSERT(aString.IsLinear());
  }
  uint32_t Length() const override { return mString.Length(); }
  bool HasLatin1Chars() const override { return mString.HasLatin1Chars(); }
  const Latin1Char* Latin1Chars() const override { return mString.Latin1Chars(); }
  const char16_t* TwoByteChars() const override { return mString.TwoByteChars(); }
  halvane::StringBuffer* SharedLatin1Buffer() const override {
    return mString.HasLatin1Chars() && mString.HasSharedBuffer()
               ? halvane::StringBuffer::FromData(mString.Latin1Chars())
               : nullptr;
  }
  bool IsExternalLiteral() const override {
    return mString.IsExternal() && mString.HasLatin1Chars() &&
           mString.ExternalCallbacks() == LiteralStringCallbacks();
  }
  void ReportOutOfMemory() const override { mReport(mContext); }

 private:
  const JSString& mString;
  void (*mReport)(void*);
  void* mContext;
};

// Makes aDest hold the UTF-8 form of aString: sharing its buffer or referring to its literal
// when it is pure ASCII, else encoding it. False after out of memory was reported on the view's
// context.
bool AssignJSStringToUTF8(const ScriptStringView& aString, bqACString& aDest);

}  // namespace kbr

#endif  // JS_KELBRIDGE_SCRIPTSTRINGVIEW_H_
