// The COSE signature entry over structures built here after RFC 8152: what each callback call
// receives, and the shapes refused before any callback runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/cose/CborReader.h"
#include "security/cose/CoseVerify.h"

namespace halvane::cose {
namespace {

// A minimal CBOR writer for the fixtures.
std::string Head(uint8_t aMajor, uint64_t aValue) {
  // Written apart from the library's AppendHead, so a mistake there shows as a difference in the
  // expected bytes. The 41 bytes of kPayload get the head 58 29.
  std::string out;
  const uint8_t major = uint8_t(aMajor << 5);
  if (aValue < 24) return std::string(1, char(major | aValue));
  int size = aValue <= 0xFF ? 1 : aValue <= 0xFFFF ? 2 : aValue <= 0xFFFFFFFFu ? 4 : 8;
  out.push_back(char(major | (size == 1 ? 24 : size == 2 ? 25 : size == 4 ? 26 : 27)));
  for (int i = size; i-- > 0;) out.push_back(char(aValue >> (8 * i)));
  return out;
}
std::string Uint(uint64_t aValue) { return Head(0, aValue); }
// Takes negative numbers only: -7 is stored as 6, the byte 26. Zero or more would wrap to a huge
// unsigned argument.
std::string Neg(int64_t aValue) { return Head(1, uint64_t(-1 - aValue)); }
std::string Bstr(const std::string& aBytes) { return Head(2, aBytes.size()) + aBytes; }
std::string Tstr(const std::string& aText) { return Head(3, aText.size()) + aText; }
// The items must be encoded already. They are joined as they stand behind a head that counts the
// vector's entries, not their bytes.
std::string Array(const std::vector<std::string>& aItems) {
  std::string out = Head(4, aItems.size());
  for (const std::string& item : aItems) out += item;
  return out;
}
// Entries are written in the order given, with no sorting and no check for duplicate keys.
std::string Map(const std::vector<std::pair<std::string, std::string>>& aEntries) {
  std::string out = Head(5, aEntries.size());
  for (const auto& [key, value] : aEntries) out += key + value;
  return out;
}
std::string Tag(uint64_t aTag, const std::string& aItem) { return Head(6, aTag) + aItem; }
// Major type 7 with info 22, the one simple value that the decoder accepts.
const std::string kNull = "\xF6";

const std::string kPayload = "Manifest-Version: 1.0\nSHA256-Digest: abc\n";
const std::string kIntermediate1 = "intermediate-one";
const std::string kIntermediate2 = "intermediate-two";

// Carries both intermediates under key 4. Their order here is the order in which the callback is
// expected to see them.
std::string BodyProtected() {
  return Map({{Uint(4), Array({Bstr(kIntermediate1), Bstr(kIntermediate2)})}});
}
// The algorithm goes through Neg, so it has to be a negative code such as -7.
std::string SignatureProtected(int64_t aAlgorithm, const std::string& aSigner) {
  return Map({{Uint(1), Neg(aAlgorithm)}, {Uint(4), Bstr(aSigner)}});
}
std::string Signature(int64_t aAlgorithm, const std::string& aSigner, const std::string& aValue) {
  return Array({Bstr(SignatureProtected(aAlgorithm, aSigner)), Map({}), Bstr(aValue)});
}
// With the defaults and a valid signature this gives a structure that is accepted; the refusal
// cases change one argument at a time.
std::string CoseSign(const std::vector<std::string>& aSignatures,
                     const std::string& aUnprotected = Map({}), const std::string& aPayload = kNull,
                     uint64_t aTag = 98) {
  return Tag(aTag, Array({Bstr(BodyProtected()), aUnprotected, aPayload, Array(aSignatures)}));
}
// The bytes a callback should receive as signed data. It always uses BodyProtected(), so it fits
// only structures made by CoseSign, not one with an empty body header.
std::string SigStructure(const std::string& aSignatureProtected) {
  return Array({Tstr("Signature"), Bstr(BodyProtected()), Bstr(aSignatureProtected), Bstr(""),
                Bstr(kPayload)});
}

// Holds copies, because the pointers handed to the callback are not valid after
// verify_cose_signature returns, while the tests inspect the calls later.
struct Call {
  std::string mSigned;
  std::vector<std::string> mCerts;
  std::string mSigner;
  std::string mSignature;
  uint8_t mAlgorithm;
};
struct Context {
  std::vector<Call> mCalls;
  // Answers by call index; a call beyond the end of the list is accepted, so an empty list accepts
  // everything.
  std::vector<bool> mAnswers;
};

bool Record(const uint8_t* aSigned, size_t aSignedLength, const uint8_t* const* aCerts,
            size_t aCertCount, const size_t* aCertLengths, const uint8_t* aSigner,
            size_t aSignerLength, const uint8_t* aSignature, size_t aSignatureLength,
            uint8_t aAlgorithm, void* aContext) {
  auto* context = static_cast<Context*>(aContext);
  // Holds for zero certificates too: the library then passes its one-slot arrays instead of a null
  // pointer.
  EXPECT_NE(aCerts, nullptr);
  EXPECT_NE(aCertLengths, nullptr);
  Call call{std::string(reinterpret_cast<const char*>(aSigned), aSignedLength),
            {},
            std::string(reinterpret_cast<const char*>(aSigner), aSignerLength),
            std::string(reinterpret_cast<const char*>(aSignature), aSignatureLength),
            aAlgorithm};
  for (size_t i = 0; i < aCertCount; ++i) {
    call.mCerts.emplace_back(reinterpret_cast<const char*>(aCerts[i]), aCertLengths[i]);
  }
  context->mCalls.push_back(call);
  // Taken after the push, so it is the index of the call just recorded, and a rejected call is
  // counted as well.
  const size_t index = context->mCalls.size() - 1;
  return index < context->mAnswers.size() ? context->mAnswers[index] : true;
}

bool Verify(const std::string& aCose, Context& aContext, const std::string& aPayload = kPayload) {
  return verify_cose_signature(reinterpret_cast<const uint8_t*>(aPayload.data()), aPayload.size(),
                               reinterpret_cast<const uint8_t*>(aCose.data()), aCose.size(),
                               &aContext, Record);
}

TEST(CoseVerify, OneSignatureReachesTheCallback) {
  Context context;
  ASSERT_TRUE(Verify(CoseSign({Signature(-7, "end-entity", "sig-value")}), context));
  ASSERT_EQ(context.mCalls.size(), 1u);
  const Call& call = context.mCalls[0];
  // Compares the whole Sig_structure byte for byte, so a change in field order, head form or
  // header bytes fails here.
  EXPECT_EQ(call.mSigned, SigStructure(SignatureProtected(-7, "end-entity")));
  EXPECT_EQ(call.mCerts, (std::vector<std::string>{kIntermediate1, kIntermediate2}));
  EXPECT_EQ(call.mSigner, "end-entity");
  EXPECT_EQ(call.mSignature, "sig-value");
  EXPECT_EQ(call.mAlgorithm, uint8_t(CoseAlgorithm::ES256));
}

TEST(CoseVerify, TwoSignaturesInOrderAndAFirstRejectionStops) {
  const std::string cose =
      CoseSign({Signature(-35, "ee-p384", "sig-1"), Signature(-36, "ee-p521", "sig-2")});
  Context both;
  ASSERT_TRUE(Verify(cose, both));
  ASSERT_EQ(both.mCalls.size(), 2u);
  EXPECT_EQ(both.mCalls[0].mAlgorithm, uint8_t(CoseAlgorithm::ES384));
  EXPECT_EQ(both.mCalls[1].mAlgorithm, uint8_t(CoseAlgorithm::ES512));
  // The second signature must be bound to its own protected header, not to that of the first.
  EXPECT_EQ(both.mCalls[1].mSigned, SigStructure(SignatureProtected(-36, "ee-p521")));
  Context rejecting;
  rejecting.mAnswers = {false};
  EXPECT_FALSE(Verify(cose, rejecting));
  // One call, not two: the first rejection ends the loop before the second signature is handed
  // over.
  EXPECT_EQ(rejecting.mCalls.size(), 1u);
  Context secondRejects;
  // An earlier acceptance does not carry the result; one rejection among several signatures makes
  // the whole call false.
  secondRejects.mAnswers = {true, false};
  EXPECT_FALSE(Verify(cose, secondRejects));
}

TEST(CoseVerify, NoCertificatesGiveEmptyArrays) {
  // The body's protected header is a zero-length byte string, which is read as an empty map. The
  // structure stays valid and merely carries no certificates.
  const std::string cose =
      Tag(98, Array({Bstr(""), Map({}), kNull, Array({Signature(-37, "ee", "s")})}));
  Context context;
  ASSERT_TRUE(Verify(cose, context));
  ASSERT_EQ(context.mCalls.size(), 1u);
  EXPECT_TRUE(context.mCalls[0].mCerts.empty());
  EXPECT_EQ(context.mCalls[0].mAlgorithm, uint8_t(CoseAlgorithm::PS256));
}

TEST(CoseVerify, RefusedShapes) {
  const std::string good = Signature(-7, "ee", "s");
  std::string deep = Uint(1);
  // The tag is at depth 0 and the outermost array at depth 1, so with a limit of 16 the decoder
  // refuses the sixteenth of these 40 arrays.
  for (int i = 0; i < 40; ++i) deep = Array({deep});
  // Each case has to fail before any callback. "unknown algorithm" puts a good signature first,
  // which shows that all entries are decoded before the first call. In "trailing byte" the extra
  // byte is a valid null by itself, so only the check for leftover input refuses it. "count beyond
  // the input" and "length beyond the input" declare huge sizes with no bytes behind them, which
  // must fail without a matching allocation.
  struct Case {
    const char* mName;
    std::string mCose;
  } cases[] = {
      {"empty signature array", CoseSign({})},
      {"unprotected header parameters", CoseSign({good}, Map({{Uint(4), Bstr("x")}}))},
      {"embedded payload", CoseSign({good}, Map({}), Bstr(kPayload))},
      {"another tag", CoseSign({good}, Map({}), kNull, 97)},
      {"no tag", Array({Bstr(BodyProtected()), Map({}), kNull, Array({good})})},
      {"three items", Tag(98, Array({Bstr(BodyProtected()), Map({}), kNull}))},
      {"unknown algorithm", CoseSign({good, Signature(-8, "ee", "s")})},
      {"signer certificate missing",
       CoseSign({Array({Bstr(Map({{Uint(1), Neg(-7)}})), Map({}), Bstr("s")})})},
      {"signature with unprotected parameters",
       CoseSign(
           {Array({Bstr(SignatureProtected(-7, "ee")), Map({{Uint(1), Neg(-7)}}), Bstr("s")})})},
      {"signature value not bytes",
       CoseSign({Array({Bstr(SignatureProtected(-7, "ee")), Map({}), Tstr("s")})})},
      {"certificate not bytes",
       Tag(98, Array({Bstr(Map({{Uint(4), Array({Tstr("c")})}})), Map({}), kNull, Array({good})}))},
      {"trailing byte", CoseSign({good}) + kNull},
      {"truncated", CoseSign({good}).substr(0, 20)},
      {"indefinite array",
       Tag(98, "\x9F" + Bstr(BodyProtected()) + Map({}) + kNull + Array({good}) + "\xFF")},
      {"count beyond the input", Tag(98, Head(4, 0xFFFFFFFFu))},
      {"length beyond the input", Tag(98, Head(2, uint64_t(1) << 62))},
      {"boolean", Tag(98, Array({Bstr(BodyProtected()), Map({}), "\xF5", Array({good})}))},
      {"nested too deeply", Tag(98, deep)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    // A new context for each case, so a call recorded in one cannot show up in another.
    Context context;
    EXPECT_FALSE(Verify(c.mCose, context));
    EXPECT_TRUE(context.mCalls.empty());
  }
  Context context;
  // The structure is good here and only the payload is empty, so the refusal comes from the
  // argument check, before any decoding.
  EXPECT_FALSE(Verify(CoseSign({good}), context, ""));
  EXPECT_FALSE(verify_cose_signature(nullptr, 1, reinterpret_cast<const uint8_t*>("x"), 1, &context,
                                     Record));
  EXPECT_TRUE(context.mCalls.empty());
}

TEST(CborReader, ReadsTheKindsAndTheirEncodings) {
  // Encodes to ten bytes: A2 01 26 61 6B 82 42 61 62 F6. The tree holds views into this string, so
  // it must outlive value.
  const std::string bytes = Map({{Uint(1), Neg(-7)}, {Tstr("k"), Array({Bstr("ab"), kNull})}});
  CborValue value;
  ASSERT_TRUE(DecodeCborItem(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      value));
  ASSERT_EQ(value.mKind, CborValue::Kind::Map);
  int64_t alg;
  ASSERT_TRUE(value.MapLookup(1)->AsInt64(&alg));
  EXPECT_EQ(alg, -7);
  // Keys and values alternate, so index 3 is the value of the second entry. MapLookup matches
  // integer keys only and cannot find the text key "k".
  const CborValue& list = value.mItems[3];
  ASSERT_EQ(list.mKind, CborValue::Kind::Array);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.mItems[0].mBytes.data()), 2), "ab");
  EXPECT_EQ(list.mItems[1].mKind, CborValue::Kind::Null);
  // The list's encoding includes its own head: 82 42 61 62 F6, five of the ten bytes.
  EXPECT_EQ(list.mEncoding.size(), bytes.size() - 5);  // after A2 01 26 61 6B
  EXPECT_EQ(value.mEncoding.size(), bytes.size());
}

}  // namespace
}  // namespace halvane::cose
