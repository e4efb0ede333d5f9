// Reads arbitrary bytes as BigInt digits: the first byte picks the radix (2 to 36), the rest is
// the text. Text with a character that is no digit of the radix must be refused without an
// exception; accepted text must print back as itself (leading zeros dropped, lower case) and in
// decimal as a slow schoolbook conversion says. The text is then cut in two and the halves are
// added, subtracted, multiplied and divided, each result checked against schoolbook arithmetic
// on decimal strings.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "js/src/gc/Heap.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// ---- Schoolbook arithmetic on decimal strings (most significant digit first, no leading zeros,
// "0" for zero) ------------------------------------------------------------------------------

struct Decimal {
  bool negative = false;
  std::string digits = "0";
};

std::string Strip(std::string aDigits) {
  size_t first = aDigits.find_first_not_of('0');
  return first == std::string::npos ? "0" : aDigits.substr(first);
}

int CompareMagnitude(const std::string& aA, const std::string& aB) {
  if (aA.size() != aB.size()) return aA.size() < aB.size() ? -1 : 1;
  return aA < aB ? -1 : aA > aB ? 1 : 0;
}

std::string AddMagnitude(const std::string& aA, const std::string& aB) {
  std::string out;
  int carry = 0;
  for (size_t i = 0; i < aA.size() || i < aB.size() || carry; ++i) {
    int a = i < aA.size() ? aA[aA.size() - 1 - i] - '0' : 0;
    int b = i < aB.size() ? aB[aB.size() - 1 - i] - '0' : 0;
    int s = a + b + carry;
    out.insert(out.begin(), char('0' + s % 10));
    carry = s / 10;
  }
  return Strip(out);
}

// aA >= aB.
std::string SubtractMagnitude(const std::string& aA, const std::string& aB) {
  std::string out;
  int borrow = 0;
  for (size_t i = 0; i < aA.size(); ++i) {
    int a = aA[aA.size() - 1 - i] - '0';
    int b = i < aB.size() ? aB[aB.size() - 1 - i] - '0' : 0;
    int d = a - b - borrow;
    borrow = d < 0;
    out.insert(out.begin(), char('0' + (d + 10) % 10));
  }
  return Strip(out);
}

std::string MultiplyMagnitude(const std::string& aA, const std::string& aB) {
  std::string out(aA.size() + aB.size(), '0');
  for (size_t i = aA.size(); i-- > 0;) {
    int carry = 0;
    for (size_t j = aB.size(); j-- > 0;) {
      size_t k = i + j + 1;
      int s = (out[k] - '0') + (aA[i] - '0') * (aB[j] - '0') + carry;
      out[k] = char('0' + s % 10);
      carry = s / 10;
    }
    out[i] = char(out[i] + carry);
  }
  return Strip(out);
}

// Long division of magnitudes; aB is not zero.
void DivideMagnitude(const std::string& aA, const std::string& aB, std::string* aQ,
                     std::string* aR) {
  std::string q;
  std::string r = "0";
  for (char c : aA) {
    r = Strip(r + c);
    int count = 0;
    while (CompareMagnitude(r, aB) >= 0) {
      r = SubtractMagnitude(r, aB);
      ++count;
    }
    q += char('0' + count);
  }
  *aQ = Strip(q);
  *aR = r;
}

Decimal Make(bool aNegative, std::string aDigits) {
  aDigits = Strip(aDigits);
  return {aNegative && aDigits != "0", aDigits};
}

Decimal Add(const Decimal& aA, const Decimal& aB) {
  if (aA.negative == aB.negative) return Make(aA.negative, AddMagnitude(aA.digits, aB.digits));
  int c = CompareMagnitude(aA.digits, aB.digits);
  if (c >= 0) return Make(aA.negative, SubtractMagnitude(aA.digits, aB.digits));
  return Make(aB.negative, SubtractMagnitude(aB.digits, aA.digits));
}

Decimal Negate(Decimal aA) { return Make(!aA.negative, aA.digits); }

std::string Text(const Decimal& aD) { return (aD.negative ? "-" : "") + aD.digits; }

// The value of digits in a radix, in decimal.
std::string FromRadix(const std::string& aText, unsigned aRadix) {
  std::string value = "0";
  std::string radix = std::to_string(aRadix);
  for (char c : aText) {
    unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    value = AddMagnitude(MultiplyMagnitude(value, radix), std::to_string(d));
  }
  return value;
}

bool IsDigitOf(char aChar, unsigned aRadix) {
  unsigned d = aChar >= '0' && aChar <= '9'   ? unsigned(aChar - '0')
               : aChar >= 'a' && aChar <= 'z' ? unsigned(aChar - 'a' + 10)
               : aChar >= 'A' && aChar <= 'Z' ? unsigned(aChar - 'A' + 10)
                                              : 36;
  return d < aRadix;
}

// ---- The engine ----------------------------------------------------------------------------

// A context with a heap and atoms for one input, torn down after it so that every buffer the
// input made is freed (and a lost one shows as a leak).
class Engine {
 public:
  Engine() : mSaved(js::GetEngineCellHooks()) {
    js::SetEngineCellHooks(js::HeapStringCellHooks(mSaved));
    mCx = JS::CreateContext(0, nullptr);
    HLV_RELEASE_ASSERT(mCx);
    HLV_RELEASE_ASSERT(js::gc::InitRuntimeHeap(mCx->runtime()));
    HLV_RELEASE_ASSERT(mCx->runtime()->InitializeAtoms(mCx));
  }
  ~Engine() {
    js::FinalizeAllBigInts(mCx->runtime());
    js::FinalizeAllStrings(mCx->runtime());
    js::FinishObjectModel(mCx->runtime());
    js::gc::FinishRuntimeHeap(mCx->runtime());
    JS::DestroyContext(mCx);
    js::SetEngineCellHooks(mSaved);
  }
  JSContext* cx() const { return mCx; }

 private:
  js::EngineCellHooks mSaved;
  JSContext* mCx;
};

std::string Print(JSContext* aCx, JS::BigInt* aX, unsigned aRadix) {
  HLV_RELEASE_ASSERT(aX);
  JSString* s = JS::BigInt::ToString(aCx, aX, aRadix);
  HLV_RELEASE_ASSERT(s && s->HasLatin1Chars());
  return std::string(reinterpret_cast<const char*>(s->Latin1Chars()), s->Length());
}

JS::BigInt* Parse(JSContext* aCx, const std::string& aText, unsigned aRadix, bool* aError) {
  return JS::BigInt::ParseDigitsLatin1(
      aCx, {reinterpret_cast<const Latin1Char*>(aText.data()), aText.size()}, aRadix, false,
      aError);
}

void Check(const std::string& aGot, const std::string& aExpected, const char* aWhat) {
  if (aGot != aExpected) {
    fprintf(stderr, "%s: got %s, expected %s\n", aWhat, aGot.c_str(), aExpected.c_str());
    HLV_CRASH("BigInt result differs from the schoolbook reference");
  }
}

}  // namespace

namespace js::fuzz {

// Long enough for several digits of every kind, short enough for the schoolbook reference.
constexpr size_t kMaxInput = 161;

// One input on a context with a heap and atoms; a result that differs from the reference stops
// the process.
void CheckBigIntText(JSContext* cx, const uint8_t* aData, size_t aSize) {
  if (aSize < 2 || aSize > kMaxInput) return;
  unsigned radix = 2 + aData[0] % 35;
  std::string text(reinterpret_cast<const char*>(aData + 1), aSize - 1);
  js::RootedBigInt x(cx);
  bool parseError = false;
  x.set(Parse(cx, text, radix, &parseError));
  bool valid = true;
  for (char c : text) valid = valid && IsDigitOf(c, radix);
  HLV_RELEASE_ASSERT(!cx->IsExceptionPending());
  HLV_RELEASE_ASSERT(valid == bool(x.get()) && parseError == !valid);
  if (!valid) return;

  std::string lower = Strip(text);
  for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  Check(Print(cx, x, radix), lower, "round trip");
  std::string decimal = FromRadix(text, radix);
  Check(Print(cx, x, 10), decimal, "decimal text");

  // Two operands, the second negative when the first byte is odd.
  size_t half = text.size() / 2;
  if (half == 0) return;
  bool error = false;
  js::RootedBigInt a(cx, Parse(cx, text.substr(0, half), radix, &error));
  js::RootedBigInt b(cx, Parse(cx, text.substr(half), radix, &error));
  Decimal da = Make(false, FromRadix(text.substr(0, half), radix));
  Decimal db = Make(aData[0] & 1, FromRadix(text.substr(half), radix));
  if (db.negative) b.set(JS::BigInt::UnaryMinus(cx, b));

  Check(Print(cx, JS::BigInt::Add(cx, a, b), 10), Text(Add(da, db)), "add");
  Check(Print(cx, JS::BigInt::Subtract(cx, a, b), 10), Text(Add(da, Negate(db))), "subtract");
  Check(Print(cx, JS::BigInt::Multiply(cx, a, b), 10),
        Text(Make(da.negative != db.negative, MultiplyMagnitude(da.digits, db.digits))),
        "multiply");
  if (db.digits != "0") {
    std::string q, r;
    DivideMagnitude(da.digits, db.digits, &q, &r);
    Check(Print(cx, JS::BigInt::Divide(cx, a, b), 10), Text(Make(da.negative != db.negative, q)),
          "divide");
    Check(Print(cx, JS::BigInt::Remainder(cx, a, b), 10), Text(Make(da.negative, r)), "remainder");
  }
}

}  // namespace js::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine's defaults log the neighbours they miss.
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 2 || aSize > js::fuzz::kMaxInput) return 0;
  Engine engine;
  js::fuzz::CheckBigIntText(engine.cx(), aData, aSize);
  return 0;
}
