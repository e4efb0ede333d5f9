/*
 * Measures what the generated parameter serializers cost against the same fields written and read
 * by hand. Two sample values are used, a flat struct of twenty fields and a union holding a URL,
 * and each has an "Ours" benchmark going through IPC::WriteParam and IPC::ReadParam and a "Peer"
 * one going through the ByHand functions. Every iteration builds a message in memory, writes the
 * value, reads it back from the same message and checks that the read succeeded. Nothing in the
 * message names a field, so each ByHand reader has to take the fields in exactly the order its
 * writer put them.
 */
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "bench/BenchCheck.h"
#include "ipc/generated/TestTypes.h"
#include "ipc/generated/URITypes.h"
#include "kelcom/base/bqError.h"

namespace {

// A failed read is a broken benchmark.
bqresult Succeeded(bool aOk) { return aOk ? BQ_OK : BQ_ERROR_FAILURE; }

using halvane::ipc::StandardURLParams;
using halvane::ipc::URIParams;
using halvane::ipc::test::Colour;
using halvane::ipc::test::TwentyFields;

// The length comes from strlen, so the terminating zero is not part of the string.
bqCString C(const char* aText) {
  bqCString text;
  text.AssignChars(aText, strlen(aText));
  return text;
}

// The note is present and there are eight ranks, so the optional branch and the element loop of
// both serializers are exercised.
TwentyFields Sample() {
  bqString title;
  title.AssignChars(u"A title of the window");
  return TwentyFields(1234567890123, -42, 0.75, 1920, 1080, -7, 1.5f, 8080, -3, 0x5A, -1, true,
                      false, C("a name"), C("https://example.com"), title, Colour::Blue,
                      {1, 2, 3, 4, 5, 6, 7, 8}, C("a note"), 99);
}

URIParams SampleURI() {
  StandardURLParams url;
  url.spec() = C("https://user@example.com:8443/path/to/file.html?query=1#ref");
  url.scheme().length() = 5;
  url.host().position() = 13;
  url.host().length() = 11;
  url.port() = 8443;
  url.defaultPort() = 443;
  url.urlType() = 1;
  return URIParams(url);
}

// The same fields written by hand, one call per field, in the generated order.
void WriteByHand(IPC::MessageWriter* aWriter, const TwentyFields& aValue) {
  // Strings, the enum, the array and the optional go first, then the plain scalars from the flags
  // and 8-byte values down to single bytes. Moving a line here means moving its counterpart in
  // ReadByHand.
  IPC::WriteCStringParam(aWriter, aValue.name());
  IPC::WriteCStringParam(aWriter, aValue.origin());
  IPC::WriteString16Param(aWriter, aValue.title());
  (void)aWriter->WriteUInt32(uint32_t(aValue.colour()));
  (void)aWriter->WriteUInt32(uint32_t(aValue.ranks().size()));
  // The element count was written just before, and the reader relies on it to know how many values
  // to take.
  for (uint32_t rank : aValue.ranks()) (void)aWriter->WriteUInt32(rank);
  (void)aWriter->WriteBool(aValue.note().has_value());
  // The presence flag above is written in both cases; the string follows only when there is one.
  if (aValue.note()) IPC::WriteCStringParam(aWriter, *aValue.note());
  (void)aWriter->WriteBool(aValue.visible());
  (void)aWriter->WriteBool(aValue.enabled());
  (void)aWriter->WriteUInt64(aValue.id());
  (void)aWriter->WriteInt64(aValue.offset());
  (void)aWriter->WriteDouble(aValue.ratio());
  (void)aWriter->WriteUInt64(aValue.stamp());
  (void)aWriter->WriteUInt32(aValue.width());
  (void)aWriter->WriteUInt32(aValue.height());
  (void)aWriter->WriteInt32(aValue.delta());
  (void)aWriter->AppendRawBytes(&aValue.scale(), 4);
  (void)aWriter->WriteUInt16(aValue.port());
  (void)aWriter->WriteInt16(aValue.skew());
  (void)aWriter->AppendRawBytes(&aValue.flags(), 1);
  (void)aWriter->AppendRawBytes(&aValue.bias(), 1);
}

// Mirrors WriteByHand step by step and gives up at the first part that does not read. A false
// result can leave aValue partly filled, so the caller must not use it then.
bool ReadByHand(IPC::MessageReader* aReader, TwentyFields* aValue) {
  IPC::ReadResult<bqCString> name = IPC::ReadCStringParam(aReader);
  IPC::ReadResult<bqCString> origin = IPC::ReadCStringParam(aReader);
  IPC::ReadResult<bqString> title = IPC::ReadString16Param(aReader);
  // The three strings are checked together before any is moved out, so a failure here leaves
  // aValue untouched.
  if (!name.mOk || !origin.mOk || !title.mOk) return false;
  aValue->name() = std::move(name.mValue);
  aValue->origin() = std::move(origin.mValue);
  aValue->title() = std::move(title.mValue);
  uint32_t colour, count;
  // The range is tested before the cast, so only 0, 1 and 2 ever become a Colour; a 3 fails the
  // read.
  if (!aReader->ReadUInt32(&colour) || colour > 2 || !aReader->ReadUInt32(&count)) return false;
  aValue->colour() = Colour(colour);
  // The ranks are appended one by one, so a reused aValue must be emptied first. A count larger
  // than the data fails at the first missing element, with no memory reserved for the full count
  // beforehand.
  aValue->ranks().clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t rank;
    if (!aReader->ReadUInt32(&rank)) return false;
    aValue->ranks().push_back(rank);
  }
  bool hasNote;
  if (!aReader->ReadBool(&hasNote)) return false;
  if (hasNote) {
    IPC::ReadResult<bqCString> note = IPC::ReadCStringParam(aReader);
    if (!note.mOk) return false;
    aValue->note() = std::move(note.mValue);
  }
  // The && chain fixes the order of the reads and stops at the first failure. The float and the
  // one-byte fields are taken as raw bytes, with the same sizes of 4 and 1 that the writer used.
  return aReader->ReadBool(&aValue->visible()) && aReader->ReadBool(&aValue->enabled()) &&
         aReader->ReadUInt64(&aValue->id()) && aReader->ReadInt64(&aValue->offset()) &&
         aReader->ReadDouble(&aValue->ratio()) && aReader->ReadUInt64(&aValue->stamp()) &&
         aReader->ReadUInt32(&aValue->width()) && aReader->ReadUInt32(&aValue->height()) &&
         aReader->ReadInt32(&aValue->delta()) && aReader->ReadRawBytes(&aValue->scale(), 4) &&
         aReader->ReadUInt16(&aValue->port()) && aReader->ReadInt16(&aValue->skew()) &&
         aReader->ReadRawBytes(&aValue->flags(), 1) && aReader->ReadRawBytes(&aValue->bias(), 1);
}

// The union's type tag goes first because the reader must know which alternative follows before it
// can read any field of it.
void WriteURIByHand(IPC::MessageWriter* aWriter, const URIParams& aValue) {
  const StandardURLParams& url = aValue.get_StandardURLParams();
  (void)aWriter->WriteInt32(aValue.type());
  IPC::WriteCStringParam(aWriter, url.spec());
  // Each of the twelve segments becomes two values, position and then length. The list order is
  // the wire order, and ReadURIByHand repeats the same list.
  for (const auto* segment : {&url.scheme(), &url.authority(), &url.username(), &url.password(),
                              &url.host(), &url.path(), &url.filePath(), &url.directory(),
                              &url.baseName(), &url.extension(), &url.query(), &url.ref()}) {
    (void)aWriter->WriteUInt32(segment->position());
    (void)aWriter->WriteInt32(segment->length());
  }
  (void)aWriter->WriteBool(url.supportsFileURL());
  (void)aWriter->WriteBool(url.isSubstituting());
  (void)aWriter->WriteUInt32(url.urlType());
  (void)aWriter->WriteUInt32(url.port());
  (void)aWriter->WriteUInt32(url.defaultPort());
}

// Accepts just the one alternative that the benchmark writes; any other tag fails. The fields are
// read into a local and moved into aValue at the end, so a failed read leaves aValue as it was.
bool ReadURIByHand(IPC::MessageReader* aReader, URIParams* aValue) {
  int32_t type;
  if (!aReader->ReadInt32(&type) || type != URIParams::TStandardURLParams) return false;
  StandardURLParams url;
  IPC::ReadResult<bqCString> spec = IPC::ReadCStringParam(aReader);
  if (!spec.mOk) return false;
  url.spec() = std::move(spec.mValue);
  for (auto* segment : {&url.scheme(), &url.authority(), &url.username(), &url.password(),
                        &url.host(), &url.path(), &url.filePath(), &url.directory(),
                        &url.baseName(), &url.extension(), &url.query(), &url.ref()}) {
    if (!aReader->ReadUInt32(&segment->position()) || !aReader->ReadInt32(&segment->length())) {
      return false;
    }
  }
  if (!aReader->ReadBool(&url.supportsFileURL()) || !aReader->ReadBool(&url.isSubstituting()) ||
      !aReader->ReadUInt32(&url.urlType()) || !aReader->ReadUInt32(&url.port()) ||
      !aReader->ReadUInt32(&url.defaultPort())) {
    return false;
  }
  *aValue = std::move(url);
  return true;
}

// The message is built inside the loop, so its construction and destruction are part of the
// measured time, here and in the peer alike.
void BM_Ours_TwentyFields(benchmark::State& aState) {
  const TwentyFields value = Sample();
  for (auto _ : aState) {
    IPC::Message message(0, 1);
    IPC::MessageWriter writer(message);
    IPC::WriteParam(&writer, value);
    IPC::MessageReader reader(message);
    IPC::ReadResult<TwentyFields> read = IPC::ReadParam<TwentyFields>(&reader);
    BENCH_CHECK(Succeeded(read.mOk));
    // Uses one field of the result so that the compiler cannot drop the read as dead code.
    benchmark::DoNotOptimize(read.mValue.stamp());
  }
}
BENCHMARK(BM_Ours_TwentyFields);

void BM_Peer_TwentyFields(benchmark::State& aState) {
  const TwentyFields value = Sample();
  for (auto _ : aState) {
    IPC::Message message(0, 1);
    IPC::MessageWriter writer(message);
    WriteByHand(&writer, value);
    IPC::MessageReader reader(message);
    // A new value for each iteration, so the peer pays for constructing and filling its strings
    // and ranks just as a returned value would.
    TwentyFields read;
    BENCH_CHECK(Succeeded(ReadByHand(&reader, &read)));
    benchmark::DoNotOptimize(read.stamp());
  }
}
BENCHMARK(BM_Peer_TwentyFields);

void BM_Ours_URIParams(benchmark::State& aState) {
  const URIParams value = SampleURI();
  for (auto _ : aState) {
    IPC::Message message(0, 1);
    IPC::MessageWriter writer(message);
    IPC::WriteParam(&writer, value);
    IPC::MessageReader reader(message);
    IPC::ReadResult<URIParams> read = IPC::ReadParam<URIParams>(&reader);
    BENCH_CHECK(Succeeded(read.mOk));
    benchmark::DoNotOptimize(read.mValue.type());
  }
}
BENCHMARK(BM_Ours_URIParams);

// Same steps as BM_Ours_URIParams with the hand-written pair, so the difference between the two is
// the serializer alone.
void BM_Peer_URIParams(benchmark::State& aState) {
  const URIParams value = SampleURI();
  for (auto _ : aState) {
    IPC::Message message(0, 1);
    IPC::MessageWriter writer(message);
    WriteURIByHand(&writer, value);
    IPC::MessageReader reader(message);
    URIParams read;
    BENCH_CHECK(Succeeded(ReadURIByHand(&reader, &read)));
    benchmark::DoNotOptimize(read.type());
  }
}
BENCHMARK(BM_Peer_URIParams);

}  // namespace
