// JSONWriter: the engine's streaming JSON writer. It writes JSON text piece by piece into a
// JSONWriteSink, never holding a document in memory: the memory report files, the profile
// service's "times.json" and the crash annotations are written through it. One writer belongs to
// one thread; the sink is owned by the writer and lives as long as it does.
//
//   JSONWriter writer(MakeUnique<JSONStringWriteSink>(&text));
//   writer.Start();
//   writer.IntProperty("version", 1);
//   writer.StartArrayProperty("reports");  ...  writer.EndArray();
//   writer.End();
//
// Layout: every member of a multi-line collection starts on a new line indented by one space per
// depth; members of a single-line collection are separated by ", " inside a multi-line document;
// a colon is followed by one space in a multi-line document. Names and strings stop at their first
// zero byte; quote, backslash and control bytes are escaped, other bytes pass unchanged.
#ifndef KELCOM_MEMORY_JSONWRITER_H_
#define KELCOM_MEMORY_JSONWRITER_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <span>
#include <string_view>

#include "kelcom/strings/bqString.h"

namespace halvane {

// Where the writer's text goes. Write receives every piece in order.
class JSONWriteSink {
 public:
  virtual void Write(std::span<const char> aBytes) = 0;
  virtual ~JSONWriteSink() = default;
};

// Appends the text to a caller's string (which must outlive the sink).
class JSONStringWriteSink final : public JSONWriteSink {
 public:
  explicit JSONStringWriteSink(bqACString* aTarget) : mTarget(aTarget) {}
  void Write(std::span<const char> aBytes) override;

 private:
  bqACString* mTarget;
};

class JSONWriter {
 public:
  // Multi-line: each member on its own line; single-line: all members on the opener's line.
  enum CollectionStyle { MultiLineStyle = 0, SingleLineStyle = 1 };

  explicit JSONWriter(std::unique_ptr<JSONWriteSink> aSink,
                      CollectionStyle aStyle = MultiLineStyle);
  ~JSONWriter();
  JSONWriter(const JSONWriter&) = delete;
  JSONWriter& operator=(const JSONWriter&) = delete;

  JSONWriteSink& Sink() { return *mSink; }

  // The top-level object, without a name. End writes a final line break in a multi-line document.
  void Start(CollectionStyle aStyle = MultiLineStyle);
  void End();

  // A name of "" makes the member an element (inside arrays, or at the top).
  void IntProperty(std::string_view aName, int64_t aValue);
  void BoolProperty(std::string_view aName, bool aValue);
  void DoubleProperty(std::string_view aName, double aValue);
  void NullProperty(std::string_view aName);
  void StringProperty(std::string_view aName, std::string_view aValue);
  void IntElement(int64_t aValue) { IntProperty({}, aValue); }
  void BoolElement(bool aValue) { BoolProperty({}, aValue); }
  void DoubleElement(double aValue) { DoubleProperty({}, aValue); }
  void NullElement() { NullProperty({}); }
  void StringElement(std::string_view aValue) { StringProperty({}, aValue); }

  void StartObjectProperty(std::string_view aName, CollectionStyle aStyle = MultiLineStyle) {
    OpenCollection(aName, '{', aStyle);
  }
  void StartArrayProperty(std::string_view aName, CollectionStyle aStyle = MultiLineStyle) {
    OpenCollection(aName, '[', aStyle);
  }
  void StartObjectElement(CollectionStyle aStyle = MultiLineStyle) {
    OpenCollection({}, '{', aStyle);
  }
  void StartArrayElement(CollectionStyle aStyle = MultiLineStyle) {
    OpenCollection({}, '[', aStyle);
  }
  void EndObject() { CloseCollection('}'); }
  void EndArray() { CloseCollection(']'); }

  // A member whose value text is written as it is (a number or a word).
  void ScalarProperty(std::string_view aName, std::string_view aValueText);

  // The escaped form of a name or a string: a view of the input itself when nothing needs
  // escaping, else of a copy of exactly the escaped length.
  class EscapedText {
   public:
    explicit EscapedText(std::string_view aText);
    ~EscapedText();
    EscapedText(const EscapedText&) = delete;
    EscapedText& operator=(const EscapedText&) = delete;
    std::string_view View() const { return mView; }
    bool IsCopy() const { return mOwned != nullptr; }

   private:
    std::string_view mView;
    char* mOwned = nullptr;
  };

 private:
  void OpenCollection(std::string_view aName, char aOpen, CollectionStyle aStyle);
  void CloseCollection(char aClose);
  void Separator();
  void PropertyName(std::string_view aName);
  void PushDepthState(CollectionStyle aStyle);
  void Put(std::string_view aBytes) { mSink->Write({aBytes.data(), aBytes.size()}); }
  void Indent(size_t aCount);

  // One bool per depth, inline for the first eight depths; grows by doubling.
  class DepthFlags {
   public:
    ~DepthFlags();
    bool& operator[](size_t aIndex) { return mData[aIndex]; }
    [[nodiscard]] bool resizeUninitialized(size_t aLength);

   private:
    bool mInline[8] = {};
    bool* mData = mInline;
    size_t mCapacity = 8;
  };

  std::unique_ptr<JSONWriteSink> mSink;
  DepthFlags mNeedComma;
  DepthFlags mNeedNewlines;
  size_t mDepth = 0;
};

}  // namespace halvane

#endif  // KELCOM_MEMORY_JSONWRITER_H_
