// The generated serialisers as wire bytes: struct member order and bulk groups, union tags and
// boxed variants, enumeration checks, optionals, and the principal, policy and URI types.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/generated/PrincipalParam.h"
#include "ipc/generated/PrincipalTypes.h"
#include "ipc/generated/TestTypes.h"
#include "ipc/generated/URITypes.h"
#include "ipc/generated/URIUtils.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/diagnostics/Logging.h"

namespace halvane::ipc {
namespace {

// URI parsing and promise code log.
class LogEnvironment : public ::testing::Environment {
 public:
  // gtest runs this once, before the first test in the program, so the log is ready for every test
  // here.
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// The variable exists for its initialiser: registration has to happen during static start-up,
// before the tests run. gtest takes ownership of the environment and deletes it, so nothing here
// may.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

using Bytes = std::vector<uint8_t>;
using IPC::testing::MessageWithPayload;
using IPC::testing::Payload;
using IPC::testing::ReportCollector;
using test::BulkMix;

// Builds expected wire bytes.
struct Wire {
  // The bytes built so far. The methods append to them and return the same object, so calls chain
  // in wire order.
  Bytes mBytes;
  Wire& U32(uint32_t aValue) {
    // Least significant byte first, whatever the host's own order: 8080 is 0x1F90 and becomes 90
    // 1F 00 00.
    for (int i = 0; i < 4; ++i) mBytes.push_back(uint8_t(aValue >> (8 * i)));
    return *this;
  }
  // The low half goes first, which keeps the whole value little-endian: 0x0102030405060708 starts
  // with the byte 08.
  Wire& U64(uint64_t aValue) { return U32(uint32_t(aValue)).U32(uint32_t(aValue >> 32)); }
  // A boolean fills a whole four-byte word, so a flag shifts what follows it by four bytes, not
  // one.
  Wire& Bool(bool aValue) { return U32(aValue ? 1 : 0); }
  // A one-byte run and its padding, as the message writes it.
  Wire& Byte(uint8_t aValue) {
    // A scratch message does the padding, so the expected bytes need no copy of the padding rule.
    // The run starts at the head of an empty payload, which matches its place in a real message as
    // long as what precedes it ends on a word boundary.
    IPC::Message message(0, 1);
    IPC::MessageWriter writer(message);
    (void)writer.AppendRawBytes(&aValue, 1);
    Bytes bytes = Payload(message);
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The string goes through WriteCStringParam, so these tests pin where a string stands among the
  // other members and not how a string itself is encoded.
  Wire& Str(const char* aText) {
    IPC::Message message(0, 1);
    IPC::MessageWriter writer(message);
    bqCString text;
    text.AssignChars(aText, strlen(aText));
    IPC::WriteCStringParam(&writer, text);
    Bytes bytes = Payload(message);
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Appends bytes that are already in wire form, such as another message's payload, with no length
  // or padding of its own.
  Wire& Add(const Bytes& aBytes) {
    mBytes.insert(mBytes.end(), aBytes.begin(), aBytes.end());
    return *this;
  }
};

// The length comes from strlen, so the text ends at its first zero byte; an empty literal gives an
// empty string.
bqCString C(const char* aText) {
  bqCString text;
  text.AssignChars(aText, strlen(aText));
  return text;
}

// Collects in one list both the texts reported through the actor and the recorded annotations, so
// a test can check how the two interleave.
class GeneratedParamTest : public ::testing::Test {
 protected:
  // Starts from the hooks already in force and replaces just recordAnnotation, so the other hooks
  // keep working. sCurrent is set before the override is installed, since the lambda dereferences
  // it without a check.
  void SetUp() override {
    ActorLayerHooks hooks = GetActorLayerHooks();
    hooks.recordAnnotation = [](const char* aKey, const char* aValue) {
      // The lambda captures nothing and finds the fixture through sCurrent. An annotation is
      // stored as key, equals sign, value, for example "IPCReadErrorReason=Bad iter".
      sCurrent->mReports.mReports.push_back(std::string(aKey) + "=" + aValue);
    };
    sCurrent = this;
    mAnnotations = std::make_unique<AutoSeamOverride<ActorLayerHooks>>(ActorLayerSeam(), hooks);
  }
  // Reverse of SetUp: the override goes first, while sCurrent still points at this fixture.
  void TearDown() override {
    mAnnotations = nullptr;
    sCurrent = nullptr;
  }

  template <class T>
  Bytes Write(const T& aValue) {
    // The writer gets the collecting actor, so a failure while writing shows up in Reports(). The
    // result is whatever was written, even after such a failure.
    IPC::Message message(0, 1);
    IPC::MessageWriter writer(message, mReports.Actor());
    IPC::WriteParam(&writer, aValue);
    return Payload(message);
  }
  template <class T>
  IPC::ReadResult<T> Read(const Bytes& aBytes) {
    // The reader refers to the message, so the message is held until the result has been built.
    // Bytes left over after the value are not checked here; a test that cares reads on with its
    // own reader.
    std::unique_ptr<IPC::Message> message(MessageWithPayload(aBytes));
    IPC::MessageReader reader(*message, mReports.Actor());
    return IPC::ReadParam<T>(&reader);
  }
  // Writes, reads back and checks the value survives.
  template <class T>
  T RoundTrip(const T& aValue) {
    // Success of the read is what is checked here. The caller compares the returned value, and a
    // failed read still returns its default value because EXPECT_TRUE does not stop the test.
    IPC::ReadResult<T> read = Read<T>(Write(aValue));
    EXPECT_TRUE(read.mOk);
    return std::move(read.mValue);
  }
  std::vector<std::string>& Reports() { return mReports.mReports; }

  ReportCollector mReports;
  std::unique_ptr<AutoSeamOverride<ActorLayerHooks>> mAnnotations;
  // Static because the annotation lambda has no access to the fixture object. It is null outside a
  // running test.
  static inline GeneratedParamTest* sCurrent = nullptr;
};

// The same text serves as both string arguments before the domain. The domain is left absent,
// which differs from a present but empty one.
ContentPrincipalInfo Content(const char* aSpec) {
  return ContentPrincipalInfo(permissions::OriginAttributes(), C(aSpec), C(aSpec), std::nullopt,
                              C("example.com"));
}

// ---- Structs ----------------------------------------------------------------------------------

TEST_F(GeneratedParamTest, StandardURLParamsWritesSpecSegmentsBooleansThenOneRun) {
  // The values set are spread over the first and last segments, a flag and the trailing integers,
  // so a swapped pair of members would change the bytes.
  StandardURLParams params;
  params.spec() = C("http://a/");
  params.scheme().position() = 0;
  params.scheme().length() = 4;
  params.ref().position() = 9;
  // A negative length checks the signed member: -1 travels as the word 0xFFFFFFFF and must come
  // back as -1.
  params.ref().length() = -1;
  params.supportsFileURL() = true;
  params.urlType() = 1;
  params.port() = 8080;
  params.defaultPort() = 80;
  Wire expected;
  expected.Str("http://a/").U32(0).U32(4);
  // Ten untouched segments lie between scheme and ref, which makes twelve in all. With eight bytes
  // for each, the segments take 96 bytes.
  for (int segment = 1; segment < 11; ++segment) expected.U32(0).U32(0);
  // The ref segment closes the list, then come two boolean words, then urlType, port and
  // defaultPort as one run of three words.
  expected.U32(9).U32(0xFFFFFFFF).Bool(true).Bool(false).U32(1).U32(8080).U32(80);
  EXPECT_EQ(Write(params), expected.mBytes);
  StandardURLParams back = RoundTrip(params);
  EXPECT_EQ(back.port(), 8080u);
  EXPECT_EQ(back.ref().length(), -1);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(GeneratedParamTest, BulkGroupsGoEightFourTwoOneInDeclarationOrder) {
  // The arguments take 1, 8, 2, string, 4, 8 and 1 bytes in turn, deliberately out of size order.
  // On the wire the string comes first, then both 8-byte values, the 4-byte one, the 2-byte one
  // and last the two single bytes.
  BulkMix mix(0x11, 0x2222222222222222, 0x3333, C("x"), 0x44444444, 0.0, -1);
  uint64_t e;
  const double half = 0.5;
  // Takes the bit pattern of the double so that U64 can write it: 0.5 is 0x3FE0000000000000. A
  // cast would convert the number to 0 instead.
  memcpy(&e, &half, 8);
  mix.e() = half;
  Wire expected;
  expected.Str("x").U64(0x2222222222222222).U64(e).U32(0x44444444);
  // The 2-byte group and the 1-byte group, each one run padded to four bytes.
  IPC::Message runs(0, 1);
  // Both runs go into one scratch message, so the second starts after the padding of the first
  // just as in the real payload.
  IPC::MessageWriter writer(runs);
  // Both bytes of 0x3333 are equal, so this run says nothing about byte order. The run after it
  // joins the first and the last constructor argument, 0x11 and -1 as 0xFF.
  const uint8_t two[2] = {0x33, 0x33};
  const uint8_t one[2] = {0x11, 0xFF};
  (void)writer.AppendRawBytes(two, 2);
  (void)writer.AppendRawBytes(one, 2);
  expected.Add(Payload(runs));
  EXPECT_EQ(Write(mix), expected.mBytes);
  BulkMix back = RoundTrip(mix);
  EXPECT_EQ(back.b(), 0x2222222222222222u);
  EXPECT_EQ(back.f(), -1);
  EXPECT_EQ(back.e(), 0.5);
}

TEST_F(GeneratedParamTest, TruncatedBulkGroupFailsWithTheBulkTextAloneAndStaysDefault) {
  // A segment is one 8-byte group; four bytes are not enough.
  IPC::ReadResult<StandardURLSegment> read = Read<StandardURLSegment>(Wire().U32(7).mBytes);
  EXPECT_FALSE(read.mOk);
  // The word 7 was there to be read, yet position stays 0: a bulk group is taken whole or not at
  // all.
  EXPECT_EQ(read.mValue.position(), 0u);
  EXPECT_EQ(Reports(), std::vector<std::string>{"Error bulk reading fields from uint32_t"});
}

TEST_F(GeneratedParamTest, MemberFailuresAddTheirTextsInnermostFirst) {
  // One malformed payload and the exact list of texts it must produce, in the order they are
  // reported.
  struct Row {
    const char* name;
    Bytes bytes;
    std::vector<std::string> reports;
  };
  // A failure adds one text per level on its way out. In the first row the icon variant says its
  // uri is present, the inner tag 0 is refused, then the member and the outer variant add theirs.
  // In the second, scheme has four of its eight bytes. In the third, two bytes cannot fill a tag,
  // so no member was begun and one text is enough.
  const Row rows[] = {
      {"icon uri with tag 0",
       Wire().U32(URIParams::TIconURIParams).Bool(true).U32(0).mBytes,
       {"unknown variant of union URIParams",
        "Error deserializing 'uri' (URIParams?) member of 'IconURIParams'",
        "Error deserializing variant TIconURIParams of union URIParams"}},
      {"segment cut short",
       Wire().U32(URIParams::TStandardURLParams).Str("a:b").U32(1).mBytes,
       {"Error bulk reading fields from uint32_t",
        "Error deserializing 'scheme' (StandardURLSegment) member of 'StandardURLParams'",
        "Error deserializing variant TStandardURLParams of union URIParams"}},
      {"no tag", Bytes{1, 2}, {"Error deserializing type of union URIParams"}},
      {"tag one above the last", Wire().U32(URIParams::T__Last + 1).mBytes,
       {"unknown variant of union URIParams"}},
      {"nested inner uri missing",
       Wire().U32(URIParams::TSimpleNestedURIParams).Str("a:b").mBytes,
       {"Error deserializing type of union URIParams",
        "Error deserializing 'innerURI' (URIParams) member of 'SimpleNestedURIParams'",
        "Error deserializing variant TSimpleNestedURIParams of union URIParams"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so texts of the previous row would otherwise count against this
    // one.
    Reports().clear();
    IPC::ReadResult<URIParams> read = Read<URIParams>(row.bytes);
    EXPECT_FALSE(read.mOk);
    // A failed read leaves the union without a variant; a half-read one never reaches the caller.
    EXPECT_EQ(read.mValue.type(), URIParams::T__None);
    EXPECT_EQ(Reports(), row.reports);
  }
}

TEST_F(GeneratedParamTest, SequenceCountFarAboveTheBytesFailsWithoutReservingIt) {
  // The empty string is the attributes' suffix, then a count of 4294967280 is followed by a single
  // element, a system principal with tag 2. Reserving for the count up front would ask for
  // gigabytes on the word of a short message.
  Bytes bytes = Wire().Str("").U32(0xFFFFFFF0).U32(2).mBytes;
  IPC::ReadResult<ExpandedPrincipalInfo> read = Read<ExpandedPrincipalInfo>(bytes);
  EXPECT_FALSE(read.mOk);
  // Just the last text is compared, which is the outermost one; the inner texts are left open.
  EXPECT_EQ(Reports().back(),
            "Error deserializing 'allowlist' (PrincipalInfo[]) member of 'ExpandedPrincipalInfo'");
  Reports().clear();
  // Here the count itself is absent, so the sequence reader reports first and the member text
  // follows.
  EXPECT_FALSE(Read<ExpandedPrincipalInfo>(Wire().Str("").mBytes).mOk);
  EXPECT_EQ(Reports(), (std::vector<std::string>{
                           "failed to read byte length in ReadSequenceParam",
                           "Error deserializing 'allowlist' (PrincipalInfo[]) member of "
                           "'ExpandedPrincipalInfo'"}));
}

// ---- Unions -----------------------------------------------------------------------------------

TEST_F(GeneratedParamTest, UnionTagsOnTheWire) {
  // A system principal has no members, so its tag, 2, is the entire encoding.
  EXPECT_EQ(Write(PrincipalInfo(SystemPrincipalInfo())), Wire().U32(2).mBytes);
  // These are the neighbours of the valid range: 0 means no variant, and T__Last + 1 is the first
  // number past the end. Both must be refused before any variant is built.
  for (uint32_t tag : {0u, uint32_t(PrincipalInfo::T__Last) + 1}) {
    Reports().clear();
    EXPECT_FALSE(Read<PrincipalInfo>(Wire().U32(tag).mBytes).mOk);
    EXPECT_EQ(Reports(), std::vector<std::string>{"unknown variant of union PrincipalInfo"});
  }
  // A memberless variant consumes exactly its tag: the next value follows at once.
  std::unique_ptr<IPC::Message> message(MessageWithPayload(Wire().U32(2).U32(77).mBytes));
  IPC::MessageReader reader(*message, mReports.Actor());
  EXPECT_TRUE(IPC::ReadParam<PrincipalInfo>(&reader).mOk);
  uint32_t next = 0;
  EXPECT_TRUE(reader.ReadUInt32(&next));
  EXPECT_EQ(next, 77u);
}

TEST_F(GeneratedParamTest, WritingAnEmptyUnionWritesTagZeroAndReports) {
  // Writing an empty union does not stop the process. It sends tag 0, which the reading side
  // refuses as an unknown variant, so the mistake surfaces at both ends.
  EXPECT_EQ(Write(PrincipalInfo()), Wire().U32(0).mBytes);
  EXPECT_EQ(Reports(), std::vector<std::string>{"unknown variant of union PrincipalInfo"});
}

TEST_F(GeneratedParamTest, BoxedVariantsMoveByPointerAndCopyDeeply) {
  // Builds three levels: outer holds inner and a system principal, and inner holds a content
  // principal. The nesting is what shows whether a copy goes all the way down.
  ExpandedPrincipalInfo inner(permissions::OriginAttributes(), {PrincipalInfo(Content("a:b"))});
  ExpandedPrincipalInfo outer(permissions::OriginAttributes(),
                              {PrincipalInfo(inner), PrincipalInfo(SystemPrincipalInfo())});
  PrincipalInfo source(outer);
  // Remembers where the boxed variant lives, so that the move and the copy below can be told apart
  // by address.
  const ExpandedPrincipalInfo* heap = &source.get_ExpandedPrincipalInfo();
  PrincipalInfo moved(std::move(source));
  // A move hands the box over: the address is unchanged and the source is left with no variant, so
  // just one union owns it.
  EXPECT_EQ(source.type(), PrincipalInfo::T__None);
  EXPECT_EQ(&moved.get_ExpandedPrincipalInfo(), heap);

  PrincipalInfo copy(moved);
  const ExpandedPrincipalInfo& copied = copy.get_ExpandedPrincipalInfo();
  // A copy needs a box of its own, and the expanded principal nested in its list needs one too.
  // Shared boxes would have two owners, and changing one value would change the other.
  EXPECT_NE(&copied, heap);
  EXPECT_NE(&copied.allowlist()[0].get_ExpandedPrincipalInfo(),
            &moved.get_ExpandedPrincipalInfo().allowlist()[0].get_ExpandedPrincipalInfo());
  // The addresses differ, so equality here has to come from comparing contents.
  EXPECT_TRUE(copy == moved);

  // Written and read recursively.
  PrincipalInfo back = RoundTrip(moved);
  EXPECT_TRUE(back == moved);
  EXPECT_EQ(back.get_ExpandedPrincipalInfo().allowlist()[0].get_ExpandedPrincipalInfo()
                .allowlist()[0]
                .get_ContentPrincipalInfo()
                .spec(),
            C("a:b"));
  // For a variant without members, having the same type is enough to be equal; different types are
  // unequal whatever they hold.
  EXPECT_TRUE(PrincipalInfo(SystemPrincipalInfo()) == PrincipalInfo(SystemPrincipalInfo()));
  EXPECT_FALSE(PrincipalInfo(SystemPrincipalInfo()) == back);
}

using GeneratedParamDeathTest = GeneratedParamTest;

TEST_F(GeneratedParamDeathTest, UnionMisuseStopsTheProcess) {
  // Braces are needed: with parentheses the line would declare a function named system instead of
  // a variable.
  PrincipalInfo system{SystemPrincipalInfo()};
  // EXPECT_DEATH runs the statement in a child process and matches its error output, so system
  // stays usable here. The backslashes escape parentheses that are special in the pattern.
  EXPECT_DEATH((void)system.get_ContentPrincipalInfo(),
               "HLV_RELEASE_ASSERT\\(\\(mType\\) == \\(aType\\)\\) \\(unexpected type tag\\)");
  // Two empty unions do not compare equal: there is no variant to compare, so the comparison stops
  // the process.
  EXPECT_DEATH((void)(PrincipalInfo() == PrincipalInfo()), "unreached");
  EXPECT_DEATH((void)DeserializeURI(URIParams()), "HLV_CRASH\\(Unknown params!\\)");
}

// ---- Enumerations and optionals ---------------------------------------------------------------

TEST_F(GeneratedParamTest, OneByteEnumerationTakesFourBytesAndIsChecked) {
  PolicyContainerArgs args;
  // The two false words are the absent csp and the absent integrity policy. Private is 1, and its
  // single byte is padded to a full word.
  args.ipAddressSpace() = IPAddressSpace::Private;
  EXPECT_EQ(Write(args), Wire().Bool(false).Bool(false).Byte(1).mBytes);

  IPC::ReadResult<PolicyContainerArgs> read =
      Read<PolicyContainerArgs>(Wire().Bool(false).Bool(false).Byte(4).mBytes);
  EXPECT_FALSE(read.mOk);
  EXPECT_EQ(Reports(), (std::vector<std::string>{
                           "IPCReadErrorReason=Illegal value",
                           "Error deserializing 'ipAddressSpace' (IPAddressSpace) member of "
                           "'PolicyContainerArgs'"}));
  Reports().clear();
  // With the word missing entirely the reason is "Bad iter" instead of "Illegal value", so the
  // annotation tells a short message from a bad number.
  EXPECT_FALSE(Read<PolicyContainerArgs>(Wire().Bool(false).Bool(false).mBytes).mOk);
  EXPECT_EQ(Reports().front(), "IPCReadErrorReason=Bad iter");

  // Sources and destinations carry any byte.
  IntegrityPolicyEntry entry = RoundTrip(IntegrityPolicyEntry(Sources(0xFE), Destinations(7), {}));
  EXPECT_EQ(uint8_t(entry.sources()), 0xFE);
}

TEST_F(GeneratedParamDeathTest, WritingAnIllegalEnumerationStops) {
  PolicyContainerArgs args;
  // The cast makes a value with no legal meaning. The writer asserts, so the mistake stops the
  // sender and is not left for the receiver to find.
  args.ipAddressSpace() = IPAddressSpace(4);
  EXPECT_DEATH((void)Write(args),
               "HLV_RELEASE_ASSERT\\(EnumValidator::IsLegalValue\\( static_cast<std::underlying_"
               "type_t<paramType>>\\(aValue\\)\\)\\)");
}

TEST_F(GeneratedParamTest, PolicyWordLayouts) {
  // No csp; an integrity policy with neither entry; address space 0: five words.
  PolicyContainerArgs args(std::nullopt, IntegrityPolicyArgs(), IPAddressSpace::Public);
  // In order: no csp, an integrity policy present, its two entries absent, then the address space.
  // An absent optional costs one word and writes nothing for its contents.
  EXPECT_EQ(Write(args), Wire().Bool(false).Bool(true).Bool(false).Bool(false).Byte(0).mBytes);
  EXPECT_EQ(Write(args).size(), 20u);
  // A present entry without endpoints: four words.
  std::optional<IntegrityPolicyEntry> entry(IntegrityPolicyEntry(Sources(0), Destinations(0), {}));
  // The words are the presence flag, sources, destinations and an endpoint count of 0. The two
  // enumerations are checked values and take a word each; they do not share a one-byte run.
  EXPECT_EQ(Write(entry), Wire().Bool(true).Byte(0).Byte(0).U32(0).mBytes);
  EXPECT_EQ(Write(std::optional<IntegrityPolicyEntry>()), Wire().Bool(false).mBytes);
  EXPECT_TRUE(RoundTrip(args) == args);
}

TEST_F(GeneratedParamTest, CSPInfoCutBeforeItsLastEightBytesFailsWithTheBulkTextAlone) {
  CSPInfo info({ContentSecurityPolicy(bqString(), true, false, true)},
               PrincipalInfo(SystemPrincipalInfo()), C("https://a/"), C(""), 0x0102030405060708,
               RequireTrustedTypesForDirectiveState::ENFORCE, true);
  Bytes bytes = Write(info);
  // Shows that the uncut bytes describe a good value, so the failure below comes from the cut
  // alone.
  EXPECT_TRUE(RoundTrip(info) == info);
  // The last eight bytes hold 0x0102030405060708: the 64-bit member is written last, although the
  // constructor takes it before the enumeration and the final flag. Everything ahead of it still
  // reads, so no member text is added.
  bytes.resize(bytes.size() - 8);
  Reports().clear();
  EXPECT_FALSE(Read<CSPInfo>(bytes).mOk);
  EXPECT_EQ(Reports(), std::vector<std::string>{"Error bulk reading fields from uint64_t"});
}

// ---- Principals -------------------------------------------------------------------------------

TEST_F(GeneratedParamTest, ContentPrincipalAttributesAndDomain) {
  ContentPrincipalInfo absent = Content("https://a/");
  Bytes bytes = Write(absent);
  // Default attributes travel as the empty suffix.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + Wire().Str("").mBytes.size()), Wire().Str("").mBytes);
  ContentPrincipalInfo empty = absent;
  // An empty domain is present, so it writes true and an empty string where an absent one writes
  // false. Both the bytes and the comparison must keep the two apart.
  empty.domain() = C("");
  EXPECT_NE(Write(empty), bytes);
  EXPECT_TRUE(absent != empty);
  EXPECT_TRUE(RoundTrip(empty) == empty);
  EXPECT_TRUE(RoundTrip(absent) == absent);

  permissions::OriginAttributes attrs;
  // Moves the attributes away from their default, so the suffix is no longer empty and has to be
  // parsed again on reading.
  attrs.mUserContextId = 3;
  ContentPrincipalInfo contained(attrs, C("a"), C("a"), std::nullopt, C("a"));
  EXPECT_EQ(RoundTrip(contained).attrs().mUserContextId, 3u);
  // A suffix that does not parse fails the member.
  Reports().clear();
  EXPECT_FALSE(Read<NullPrincipalInfo>(Wire().Str("no-caret").Str("x").mBytes).mOk);
  EXPECT_EQ(Reports(), std::vector<std::string>{
                           "Error deserializing 'attrs' (OriginAttributes) member of "
                           "'NullPrincipalInfo'"});
}

TEST_F(GeneratedParamTest, ErrorResultInternalCodesNeverCrossProcesses) {
  const bqresult internal = bqresult(0x80700001);
  // Nothing at all is written for such a code, not even a placeholder word, and a text is
  // reported.
  EXPECT_EQ(Write(internal), Bytes());
  EXPECT_EQ(Reports(), std::vector<std::string>{"Cannot send ErrorResult-internal bqresult"});
  // The reader refuses the same code as well, so it is stopped even if a sender did write it.
  EXPECT_FALSE(Read<bqresult>(Wire().U32(0x80700001).mBytes).mOk);
  // Being an error code is no reason for refusal: this one also has its top bit set and passes
  // unchanged.
  IPC::ReadResult<bqresult> ordinary = Read<bqresult>(Wire().U32(0x80004005).mBytes);
  EXPECT_TRUE(ordinary.mOk);
  EXPECT_EQ(uint32_t(ordinary.mValue), 0x80004005u);
}

// A principal inside a message travels as its PrincipalInfo, through the principal code's
// conversions; without them a present principal cannot be read.
TEST_F(GeneratedParamTest, PrincipalsTravelAsTheirPrincipalInfo) {
  const Bytes present = Wire().Bool(true).U32(PrincipalInfo::TSystemPrincipalInfo).mBytes;
  // Must come before the override below, because it checks the behaviour without working
  // conversions.
  EXPECT_FALSE(Read<RefPtr<permissions::bqIPrincipal>>(present).mOk);

  // Static so that the lambdas, which capture nothing, can reach it. It holds no reference of its
  // own; the RefPtr named system keeps the object alive.
  static permissions::bqIPrincipal* sMade = nullptr;
  PrincipalInfoHooks hooks = GetPrincipalInfoHooks();
  // The principal passed in is ignored and the answer is always the system variant, which is why
  // the expected bytes end in that tag.
  hooks.principalToPrincipalInfo = [](permissions::bqIPrincipal*, PrincipalInfo* aInfo) {
    *aInfo = SystemPrincipalInfo();
    return BQ_OK;
  };
  hooks.principalInfoToPrincipal = [](const PrincipalInfo& aInfo,
                                      permissions::bqIPrincipal** aPrincipal) {
    if (aInfo.type() != PrincipalInfo::TSystemPrincipalInfo || !sMade) return BQ_ERROR_FAILURE;
    // The out parameter hands a reference to the receiver. Without this AddRef the receiver's
    // later release would take away one that belongs to someone else.
    sMade->AddRef();
    *aPrincipal = sMade;
    return BQ_OK;
  };
  AutoSeamOverride<PrincipalInfoHooks> guard(PrincipalInfoSeam(), hooks);
  RefPtr<permissions::bqIPrincipal> system = permissions::SystemPrincipal();
  ASSERT_TRUE(system);
  sMade = system.get();
  HostObjectURIParams host(SimpleURIParams(C("blob:x")), false, system);
  // The order is spec, revoked flag, then the principal as a presence word followed by its union.
  EXPECT_EQ(Write(host), Wire().Str("blob:x").Bool(false).Add(present).mBytes);
  EXPECT_EQ(RoundTrip(host).nullOriginPrincipal().get(), system.get());
  // Cleared before system lets go of its reference at the end of the test, so the static does not
  // outlive the object it points at.
  sMade = nullptr;
}

// ---- URIs -------------------------------------------------------------------------------------

TEST_F(GeneratedParamTest, URIVariantLayouts) {
  SimpleURIParams simple(C("about:blank"));
  // The same simple URI is used twice: as the base part of the nested value, written without a
  // tag, and as its inner URI, a union that does carry one.
  NestedAboutURIParams noBase(SimpleNestedURIParams(simple, URIParams(simple)), std::nullopt);
  Bytes nested = Write(URIParams(noBase));
  EXPECT_EQ(nested, Wire()
                        .U32(URIParams::TNestedAboutURIParams)
                        .Str("about:blank")
                        .U32(URIParams::TSimpleURIParams)
                        .Str("about:blank")
                        .Bool(false)
                        .mBytes);
  NestedAboutURIParams withBase = noBase;
  withBase.baseURI() = URIParams(DefaultURIParams(C("x:y")));
  // The last four bytes of the first encoding are the word for "no base". Cutting them off keeps
  // the common part, and the present form then adds true, a tag and a spec.
  EXPECT_EQ(Write(URIParams(withBase)),
            Wire()
                .Add(Bytes(nested.begin(), nested.end() - 4))
                .Bool(true)
                .U32(URIParams::TDefaultURIParams)
                .Str("x:y")
                .mBytes);

  IconURIParams icon;
  icon.size() = 16;
  icon.scale() = 2;
  Wire iconHead;
  // The part shared by all three cases: no inner uri and three empty strings.
  iconHead.Bool(false).Str("").Str("").Str("");
  EXPECT_EQ(Write(icon), Wire().Add(iconHead.mBytes).Bool(false).U32(16).U32(2).mBytes);
  // An optional boolean has three states: absent is one false word, while true and false both
  // start with a true word. The size and scale move by one word accordingly.
  icon.iconDark() = true;
  EXPECT_EQ(Write(icon), Wire().Add(iconHead.mBytes).Bool(true).Bool(true).U32(16).U32(2).mBytes);
  icon.iconDark() = false;
  EXPECT_EQ(Write(icon), Wire().Add(iconHead.mBytes).Bool(true).Bool(false).U32(16).U32(2).mBytes);
  // A present false must not collapse into absent, although both test as false when handled
  // carelessly.
  EXPECT_EQ(RoundTrip(icon).iconDark(), std::optional<bool>(false));

  HostObjectURIParams host(simple, true, nullptr);
  // A null principal is a single false word, so the revoked flag before it is the true one.
  EXPECT_EQ(Write(host), Wire().Str("about:blank").Bool(true).Bool(false).mBytes);
  HostObjectURIParams hostBack = RoundTrip(host);
  EXPECT_FALSE(hostBack.nullOriginPrincipal());
  EXPECT_TRUE(hostBack.revoked());
}

TEST_F(GeneratedParamTest, SubstitutingJARCopiesEveryNestedValue) {
  JARURIParams jar(URIParams(SimpleURIParams(C("file:a"))), URIParams(SimpleURIParams(C("e"))),
                   C("UTF-8"));
  // The jar value holds two URI unions and sits inside a variant with a third, so one copy has to
  // pass through several nested values.
  URIParams original{SubstitutingJARURIParams(URIParams(SimpleURIParams(C("resource:x"))), jar)};
  URIParams copy(original);
  const SubstitutingJARURIParams& a = original.get_SubstitutingJARURIParams();
  const SubstitutingJARURIParams& b = copy.get_SubstitutingJARURIParams();
  // The copy has its own variant object. Reading a value deep inside it and comparing the bytes
  // then shows that the contents came along.
  EXPECT_NE(&a, &b);
  EXPECT_EQ(b.resolved().jarFile().get_SimpleURIParams().spec(), C("file:a"));
  EXPECT_EQ(Write(copy), Write(original));
  URIParams back = RoundTrip(original);
  EXPECT_EQ(back.get_SubstitutingJARURIParams().source().get_SimpleURIParams().spec(),
            C("resource:x"));
}

// A URI that describes itself, for the serialising entry points.
class SerializableURI final : public bqIURI, public bqIIPCSerializableURI {
 public:
  explicit SerializableURI(const char* aSpec) : mSpec(C(aSpec)) {}
  // A successful query adds the reference that the caller must release. The casts matter, since
  // the two base interfaces may lie at different addresses within the object.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID == BQ_GET_IID(bqIIPCSerializableURI)) {
      AddRef();
      *aResult = static_cast<bqIIPCSerializableURI*>(this);
      return BQ_OK;
    }
    // bqISupports is answered from the bqIURI side, so asking for it gives the same pointer every
    // time.
    if (aIID == BQ_GET_IID(bqIURI) || aIID == BQ_GET_IID(bqISupports)) {
      AddRef();
      *aResult = static_cast<bqIURI*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_ERROR_NO_INTERFACE;
  }
  uint32_t AddRef() override { return ++mRefCnt; }
  // Returns a literal 0 after deleting, because mRefCnt no longer exists by then. The count is a
  // plain integer, so the object must stay on one thread.
  uint32_t Release() override {
    if (--mRefCnt == 0) {
      delete this;
      return 0;
    }
    return mRefCnt;
  }
  // Describes itself as a simple URI, so what was serialised can be recognised by its spec alone.
  void Serialize(URIParams& aParams) override { aParams = SimpleURIParams(mSpec); }
  bqresult GetSpec(bqACString& aSpec) override {
    aSpec.AssignString(mSpec);
    return BQ_OK;
  }
  // The methods from here on are required by the interface but not by the entry points under test,
  // so they report not implemented.
  bqresult GetScheme(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetHostPort(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetHost(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetPathQueryRef(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult Equals(bqIURI*, bool*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult CloneWithNewPathQueryRef(const bqACString&, bqIURI**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bool IsLocalResource() override { return false; }

 private:
  // Private, so the object cannot live on the stack or be deleted from outside; Release ends it.
  ~SerializableURI() = default;
  // Starts at 0, so the first RefPtr that takes the object brings it to 1.
  uint32_t mRefCnt = 0;
  bqCString mSpec;
};

TEST_F(GeneratedParamTest, SerializeAndDeserializeURIs) {
  RefPtr<bqIURI> uri = new SerializableURI("test-scheme:thing");
  std::optional<URIParams> optional;
  // Fills an empty optional: the URI is asked for its serialising interface and writes its own
  // variant.
  SerializeURI(uri.get(), optional);
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->get_SimpleURIParams().spec(), C("test-scheme:thing"));
  // The optional form with a null URI clears what the optional held.
  SerializeURI(nullptr, optional);
  EXPECT_FALSE(optional);

  RefPtr<bqIURI> rebuilt = DeserializeURI(URIParams(SimpleURIParams(C("about:blank"))));
  ASSERT_TRUE(rebuilt);
  bqCString spec;
  EXPECT_EQ(rebuilt->GetSpec(spec), BQ_OK);
  EXPECT_EQ(spec, C("about:blank"));
  // Variants whose URI classes do not exist here rebuild nothing.
  EXPECT_FALSE(DeserializeURI(URIParams(DefaultURIParams(C("about:blank")))));
  // An absent optional gives a null URI and is no error, unlike an empty union, which stops the
  // process.
  EXPECT_FALSE(DeserializeURI(std::optional<URIParams>()));
}

TEST_F(GeneratedParamDeathTest, SerializingAURIWithoutTheInterfaceStops) {
  bqCOMPtr<bqIURI> plain;
  // The library's own about:blank URI lacks the serialising interface, so the call has nothing to
  // ask for a description and stops.
  ASSERT_EQ(BQ_NewURI(getter_AddRefs(plain), C("about:blank")), BQ_OK);
  URIParams params;
  EXPECT_DEATH(SerializeURI(plain.get(), params),
               "HLV_CRASH\\(URI does not implement bqIIPCSerializableURI!\\)");
}

}  // namespace
}  // namespace halvane::ipc
