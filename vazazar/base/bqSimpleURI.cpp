/*
 * Keeps a URI as one string, mSpec, with offsets to the colon after the scheme (mSchemeEnd), the
 * '?' (mQueryStart) and the '#' (mRefStart); the last two are -1 when absent. ApplySpec cleans the
 * text and ParseAfterScheme finds the offsets; getters cut pieces out of mSpec, and setters splice
 * text in and correct the offsets behind it. SimpleURIMutator edits a new URI, or the copy Mutate
 * makes, and gives it away at the end. Nested URIs also hold an inner URI in mInner and apply
 * path, query and ref changes to both.
 */
#include "vazazar/base/bqSimpleURI.h"

#include <string.h>
#include <strings.h>

#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/encoding/bqEscape.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/URLPreferences.h"

namespace {

// Maximum length check of "network.url.max-length"; 0 means no limit.
bool TooLong(uint64_t aLength) {
  const uint32_t max = halvane::net::prefs::UrlMaxLength();
  // A text exactly as long as the limit passes: with a limit of 10, 10 bytes are accepted and 11
  // are refused.
  return max != 0 && aLength > max;
}

// Trims bytes <= 0x20 at both ends, escapes bytes outside 0x20-0x7E, and drops TAB, LF and CR
// (with kFilter also FF and space).
void FilterAndEscape(const bqACString& aInput, bqSimpleURI::Whitespace aWhitespace,
                     bqACString& aOut) {
  const char* begin = aInput.BeginReading();
  const char* end = aInput.EndReading();
  while (begin < end && static_cast<unsigned char>(*begin) <= 0x20) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(end[-1]) <= 0x20) {
    --end;
  }
  // Both tables are indexed by byte value and built once, on first use. kDropAll starts as a copy
  // of kDropBasic, so a byte added to the basic set is dropped in both modes.
  static const auto kDropBasic = [] {
    struct Table {
      bool mRows[256] = {};
    } table;
    table.mRows[uint8_t('\t')] = table.mRows[uint8_t('\n')] = table.mRows[uint8_t('\r')] = true;
    return table;
  }();
  static const auto kDropAll = [] {
    auto table = kDropBasic;
    table.mRows[uint8_t('\f')] = table.mRows[uint8_t(' ')] = true;
    return table;
  }();
  // This decides about bytes inside the text, since the ends are already trimmed: "data:a b" keeps
  // its space with kKeep and becomes "data:ab" with kFilter.
  const bool* drop =
      aWhitespace == bqSimpleURI::Whitespace::kFilter ? kDropAll.mRows : kDropBasic.mRows;
  bool appended = false;
  aOut.Truncate();
  (void)EscapeURLSpan(begin, size_t(end - begin), ESCAPE_URL_ONLY_NONASCII | ESCAPE_URL_ALWAYS_COPY,
                      drop, aOut, &appended);  // allocation failure stops the process
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------------

uint32_t bqSimpleURI::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t bqSimpleURI::Release() {
  // The acquire-release order makes the thread that drops the last reference see the writes other
  // threads made before they dropped theirs, so the delete cannot overtake them.
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // Holds the count above zero during destruction, so that a balanced AddRef and Release in a
    // destructor cannot start a second delete.
    mRefCnt.store(1, std::memory_order_relaxed);
    delete this;
  }
  return uint32_t(count);
}

bqresult bqSimpleURI::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIURI::kIID) ||
      aIID.Equals(bqSimpleURI::kIID)) {
    // Asking for bqSimpleURI::kIID yields a pointer to the class itself and not to its bqIURI
    // base, whose address may differ. CompareSpecs relies on this to reach the other object's
    // mSpec and offsets.
    AddRef();
    *aResult = aIID.Equals(bqSimpleURI::kIID) ? static_cast<void*>(this)
                                              : static_cast<void*>(static_cast<bqIURI*>(this));
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

// CopyURI calls this to get the object it fills. A subclass with more state supplies that state
// here, as the nested form does with its inner URI.
bqSimpleURI* bqSimpleURI::MakeEmptyCopy() { return new bqSimpleURI(); }

bqresult bqSimpleURI::CopyURI(bqSimpleURI** aResult) {
  RefPtr<bqSimpleURI> copy = MakeEmptyCopy();
  // The nested form returns null when it has no inner URI, so copying such a URI fails here too.
  if (!copy) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // The offsets are positions in mSpec, so the string and all three are copied together without
  // parsing again.
  copy->mSpec.AssignString(mSpec);
  copy->mSchemeEnd = mSchemeEnd;
  copy->mQueryStart = mQueryStart;
  copy->mRefStart = mRefStart;
  *aResult = copy.forget();
  return BQ_OK;
}

size_t bqSimpleURI::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  // A string buffer shared with other owners is left out, so that it is not counted once for each
  // of them.
  return aMallocSizeOf(this) + mSpec.SizeOfBufferIfUnshared(aMallocSizeOf);
}

// ---- Parsing ---------------------------------------------------------------------------------

bool bqSimpleURI::IsJavascript() const {
  // 10 is the length of "javascript". The compare is case-sensitive, so it counts on the scheme
  // being stored in lower case, as SetScheme does.
  return mSchemeEnd == 10 && memcmp(mSpec.Data(), "javascript", 10) == 0;
}

// Drops spaces left at the end of a path with neither query nor ref after it; script text keeps
// its own. They appear when a part is removed: for "data:a  #b", SetRef with an empty text cuts at
// offset 8, leaving "data:a  ", and this shortens it to the 6 bytes "data:a".
void bqSimpleURI::TrimTrailingSpaces() {
  if (IsJavascript() || mQueryStart >= 0 || mRefStart >= 0) {
    return;
  }
  uint32_t length = mSpec.Length();
  // The bound stops the loop just after the colon, so a path made only of spaces becomes empty and
  // the scheme stays whole.
  while (length > uint32_t(mSchemeEnd + 1) &&
         static_cast<unsigned char>(mSpec.CharAt(length - 1)) <= 0x20) {
    --length;
  }
  mSpec.Truncate(length);
}

// Rebuilds both offsets from mSpec; mSchemeEnd has to be right already. For "data:a?b#c" the
// search starts at 5, finds '?' at 6 and then '#' at 8. In "data:a#b?c" the '#' at 6 comes first,
// so the '?' belongs to the ref and mQueryStart stays -1.
bqresult bqSimpleURI::ParseAfterScheme() {
  mQueryStart = -1;
  mRefStart = -1;
  const uint32_t from = uint32_t(mSchemeEnd + 1);
  const uint32_t first = mSpec.IndexOfCharInSet("?#", 2, from);
  if (first != bqCString::kNotFound) {
    if (mSpec.CharAt(first) == '?') {
      mQueryStart = int32_t(first);
      const uint32_t hash = mSpec.IndexOfChar('#', first);
      mRefStart = hash == bqCString::kNotFound ? -1 : int32_t(hash);
    } else {
      mRefStart = int32_t(first);
    }
  }
  if (mRefStart >= 0) {
    const uint32_t refFrom = uint32_t(mRefStart + 1);
    bqAutoCString escaped;
    // A false result means that nothing needed escaping, and the ref stays as it is. Otherwise all
    // after the '#' is replaced; no offset lies behind that point, so none has to move.
    if (EscapeURLChars(mSpec.Data() + refFrom, mSpec.Length() - refFrom, ESCAPE_URL_REF, escaped)) {
      mSpec.Truncate(refFrom);
      mSpec.AppendString(escaped);
    }
  }
  TrimTrailingSpaces();
  return BQ_OK;
}

// Each check that can fail comes before mSpec is assigned, so a refused text leaves the URI as it
// was.
bqresult bqSimpleURI::ApplySpec(const bqACString& aSpec, Whitespace aWhitespace) {
  // The limit applies to the text as given. Escaping can make the stored spec longer, since one
  // non-ASCII byte turns into three characters.
  if (TooLong(aSpec.Length())) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqAutoCString scheme;
  bqresult rv = halvane::net::ExtractSchemeText(aSpec, scheme);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqAutoCString filtered;
  FilterAndEscape(aSpec, aWhitespace, filtered);
  const uint32_t colon = filtered.IndexOfChar(':');
  if (colon == bqCString::kNotFound) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mSpec.AssignString(filtered);
  mSchemeEnd = int32_t(colon);
  // The scheme in the filtered text may differ from the one ExtractSchemeText gave. It is then
  // replaced, and mSchemeEnd takes the new length, before ParseAfterScheme uses it as its starting
  // point.
  if (colon != scheme.Length() || memcmp(mSpec.Data(), scheme.Data(), colon) != 0) {
    mSpec.ReplaceRange(0, colon, scheme.Data(), scheme.Length());
    mSchemeEnd = int32_t(scheme.Length());
  }
  return ParseAfterScheme();
}

// ---- Getters -----------------------------------------------------------------------------------

bqresult bqSimpleURI::GetSpec(bqACString& aSpec) {
  aSpec.AssignString(mSpec);
  return BQ_OK;
}
bqresult bqSimpleURI::GetAsciiSpec(bqACString& aSpec) { return GetSpec(aSpec); }
bqresult bqSimpleURI::GetDisplaySpec(bqACString& aSpec) { return GetSpec(aSpec); }

bqresult bqSimpleURI::GetPrePath(bqACString& aPrePath) {
  // The length takes in the colon: "data:a" gives "data:", while GetScheme gives "data".
  aPrePath.AssignChars(mSpec.Data(), uint32_t(mSchemeEnd + 1));
  return BQ_OK;
}
bqresult bqSimpleURI::GetDisplayPrePath(bqACString& aPrePath) { return GetPrePath(aPrePath); }

bqresult bqSimpleURI::GetScheme(bqACString& aScheme) {
  // An mSchemeEnd of -1 gives an empty scheme here; cast directly, it would turn into a huge
  // length.
  aScheme.AssignChars(mSpec.Data(), uint32_t(mSchemeEnd > 0 ? mSchemeEnd : 0));
  return BQ_OK;
}

bqresult bqSimpleURI::GetPathQueryRef(bqACString& aPath) {
  const uint32_t from = uint32_t(mSchemeEnd + 1);
  aPath.AssignChars(mSpec.Data() + from, mSpec.Length() - from);
  return BQ_OK;
}

bqresult bqSimpleURI::GetFilePath(bqACString& aPath) {
  const uint32_t from = uint32_t(mSchemeEnd + 1);
  // The path ends at the first part that is present. The query is tested first, because when both
  // exist it stands before the ref.
  const uint32_t end = mQueryStart >= 0 ? uint32_t(mQueryStart)
                       : mRefStart >= 0 ? uint32_t(mRefStart)
                                        : mSpec.Length();
  aPath.AssignChars(mSpec.Data() + from, end - from);
  return BQ_OK;
}

bqresult bqSimpleURI::GetQuery(bqACString& aQuery) {
  // An absent query and an empty one, as in "data:a?", both give an empty text. GetHasQuery tells
  // them apart, because mQueryStart is set for the second; GetRef and GetHasRef work the same way.
  if (mQueryStart < 0) {
    aQuery.Truncate();
    return BQ_OK;
  }
  const uint32_t from = uint32_t(mQueryStart + 1);
  const uint32_t end = mRefStart >= 0 ? uint32_t(mRefStart) : mSpec.Length();
  aQuery.AssignChars(mSpec.Data() + from, end - from);
  return BQ_OK;
}

bqresult bqSimpleURI::GetRef(bqACString& aRef) {
  if (mRefStart < 0) {
    aRef.Truncate();
    return BQ_OK;
  }
  const uint32_t from = uint32_t(mRefStart + 1);
  aRef.AssignChars(mSpec.Data() + from, mSpec.Length() - from);
  return BQ_OK;
}

bqresult bqSimpleURI::GetHasQuery(bool* aResult) {
  *aResult = mQueryStart >= 0;
  return BQ_OK;
}
bqresult bqSimpleURI::GetHasRef(bool* aResult) {
  *aResult = mRefStart >= 0;
  return BQ_OK;
}
bqresult bqSimpleURI::GetHasUserPass(bool* aResult) {
  *aResult = false;
  return BQ_OK;
}

bqresult bqSimpleURI::GetSpecIgnoringRef(bqACString& aSpec) {
  if (mRefStart < 0) {
    aSpec.AssignString(mSpec);
  } else {
    aSpec.AssignChars(mSpec.Data(), uint32_t(mRefStart));
  }
  return BQ_OK;
}

// A simple URI has no user, host or port.
bqresult bqSimpleURI::GetUserPass(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqSimpleURI::GetUsername(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqSimpleURI::GetPassword(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqSimpleURI::GetHostPort(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqSimpleURI::GetHost(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqSimpleURI::GetPort(int32_t*) { return BQ_ERROR_FAILURE; }
bqresult bqSimpleURI::GetAsciiHostPort(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqSimpleURI::GetDisplayHost(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqSimpleURI::GetDisplayHostPort(bqACString&) { return BQ_ERROR_FAILURE; }
// Unlike the other host getters this one succeeds with an empty text, so a caller cannot take
// BQ_OK as a sign that there is a host.
bqresult bqSimpleURI::GetAsciiHost(bqACString& aHost) {
  aHost.Truncate();
  return BQ_OK;
}

// A null aScheme gives false. The lengths are compared first, so a mere prefix such as "dat" does
// not match "data"; letter case is ignored.
bqresult bqSimpleURI::SchemeIs(const char* aScheme, bool* aResult) {
  *aResult = aScheme && strlen(aScheme) == uint32_t(mSchemeEnd) &&
             strncasecmp(mSpec.Data(), aScheme, uint32_t(mSchemeEnd)) == 0;
  return BQ_OK;
}

bqresult bqSimpleURI::Equals(bqIURI* aOther, bool* aResult) {
  return CompareSpecs(aOther, RefHandling::kHonor, aResult);
}

bqresult bqSimpleURI::EqualsExceptRef(bqIURI* aOther, bool* aResult) {
  return CompareSpecs(aOther, RefHandling::kIgnore, aResult);
}

bqresult bqSimpleURI::CompareSpecs(bqIURI* aOther, RefHandling aRefs, bool* aResult) {
  if (!aOther) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = false;
  RefPtr<bqSimpleURI> other;
  // An object that does not answer to bqSimpleURI is unequal, not an error. A nested URI does
  // answer, through the base QueryInterface, and is then compared by its spec alone.
  if (BQ_FAILED(aOther->QueryInterface(bqSimpleURI::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(other))))) {
    return BQ_OK;
  }
  if (aRefs == RefHandling::kHonor) {
    *aResult = mSpec.EqualsString(other->mSpec);
    return BQ_OK;
  }
  // Without refs, the compared length ends before the '#': "data:a#x" and "data:a#y" both give 6
  // equal bytes and match.
  const uint32_t mine = mRefStart >= 0 ? uint32_t(mRefStart) : mSpec.Length();
  const uint32_t theirs =
      other->mRefStart >= 0 ? uint32_t(other->mRefStart) : other->mSpec.Length();
  *aResult = mine == theirs && memcmp(mSpec.Data(), other->mSpec.Data(), mine) == 0;
  return BQ_OK;
}

// A text with a scheme of its own is absolute and is returned as it stands. So is one that cannot
// be resolved against mSpec, still with BQ_OK, so the result code does not tell whether anything
// was resolved.
bqresult bqSimpleURI::Resolve(const bqACString& aRelative, bqACString& aResult) {
  bqAutoCString scheme;
  if (BQ_SUCCEEDED(halvane::net::ExtractSchemeText(aRelative, scheme)) ||
      !halvane::net::ResolveNonSpecial(mSpec, aRelative, aResult)) {
    aResult.AssignString(aRelative);
  }
  return BQ_OK;
}

// ---- Setters -----------------------------------------------------------------------------------

bqresult bqSimpleURI::SetScheme(const bqACString& aInput) {
  bqAutoCString scheme;
  scheme.AssignString(aInput);
  scheme.RemoveCharsInSet("\t\r\n");
  scheme.ToLowerCaseASCIIInPlace();
  if (!halvane::net::IsValidSchemeText(scheme)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // The parts after the scheme move by the difference in length. From "data:a?b" to the scheme
  // "blobs" diff is 5 - 4 = 1, so the '?' goes from 6 to 7. Absent parts have to stay at -1 and
  // are skipped.
  const int32_t diff = int32_t(scheme.Length()) - mSchemeEnd;
  mSpec.ReplaceRange(0, uint32_t(mSchemeEnd), scheme.Data(), scheme.Length());
  mSchemeEnd += diff;
  if (mQueryStart >= 0) {
    mQueryStart += diff;
  }
  if (mRefStart >= 0) {
    mRefStart += diff;
  }
  return BQ_OK;
}

bqresult bqSimpleURI::SetPathQueryRef(const bqACString& aPath) {
  const uint32_t max = halvane::net::prefs::UrlMaxLength();
  if (max != 0) {
    bqAutoCString current;
    (void)GetPathQueryRef(current);  // never fails
    // The length the spec would have: the kept scheme and colon plus the new path. For "data:abc"
    // that is 8 - 3 = 5 plus the length of aPath. It is checked before anything changes, so a
    // refusal keeps the old path.
    const uint64_t length = uint64_t(mSpec.Length()) - current.Length() + aPath.Length();
    if (length > max) {
      return BQ_ERROR_MALFORMED_URI;
    }
  }
  bqAutoCString escaped;
  // False means that nothing had to be escaped and no copy was made, so the text is taken over as
  // given. SetQuery and SetRef treat the result the same way.
  if (!EscapeURLView(aPath, ESCAPE_URL_ONLY_NONASCII, escaped)) {
    escaped.AssignString(aPath);
  }
  mQueryStart = -1;
  mRefStart = -1;
  mSpec.Truncate(uint32_t(mSchemeEnd + 1));
  mSpec.AppendString(escaped);
  // The new text may hold a '?' or '#' of its own, so the offsets are found again by parsing.
  return ParseAfterScheme();
}

bqresult bqSimpleURI::SetQuery(const bqACString& aQuery) {
  if (TooLong(aQuery.Length())) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqAutoCString escaped;
  if (!EscapeURLView(aQuery, ESCAPE_URL_ONLY_NONASCII, escaped)) {
    escaped.AssignString(aQuery);
  }
  // There is no query and none is wanted; going on would only splice in nothing.
  if (mQueryStart < 0 && escaped.IsEmpty()) {
    return BQ_OK;
  }
  // The range to replace runs from the '?' to the '#' or the end. Without a query it is an empty
  // range at the place where one belongs, which is before a ref.
  const uint32_t rangeStart = mQueryStart >= 0 ? uint32_t(mQueryStart)
                              : mRefStart >= 0 ? uint32_t(mRefStart)
                                               : mSpec.Length();
  const uint32_t rangeEnd =
      mQueryStart < 0 ? rangeStart : (mRefStart >= 0 ? uint32_t(mRefStart) : mSpec.Length());
  bqAutoCString replacement;
  // A leading '?' in the input is optional. A lone "?" counts as text, so it leaves a query that
  // is present but empty, while an empty input removes the query.
  if (!escaped.IsEmpty() && escaped.First() != '?') {
    replacement.AppendChar('?');
  }
  replacement.AppendString(escaped);
  mSpec.ReplaceRange(rangeStart, rangeEnd - rangeStart, replacement.Data(), replacement.Length());
  mQueryStart = escaped.IsEmpty() ? -1 : int32_t(rangeStart);
  if (mRefStart >= 0) {
    // For "data:a?b#c" and the query "xyz", the range 6 to 8 is replaced by the 4 bytes "?xyz", so
    // the '#' moves from 8 to 8 + 4 - 2 = 10.
    mRefStart += int32_t(replacement.Length()) - int32_t(rangeEnd - rangeStart);
  }
  TrimTrailingSpaces();
  return BQ_OK;
}

bqresult bqSimpleURI::SetRef(const bqACString& aRef) {
  if (TooLong(aRef.Length())) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqAutoCString ref;
  ref.AssignString(aRef);
  // TAB, CR and LF are taken out before escaping, as afterwards they could stand there in escaped
  // form and would no longer be found.
  ref.RemoveCharsInSet("\t\r\n");
  bqAutoCString escaped;
  if (!EscapeURLView(ref, ESCAPE_URL_REF, escaped)) {
    escaped.AssignString(ref);
  }
  if (mRefStart < 0 && escaped.IsEmpty()) {
    return BQ_OK;
  }
  // The ref is the last part, so the range runs to the end of mSpec and no other offset has to
  // move. Without a ref it is an empty range at the end.
  const uint32_t rangeStart = mRefStart >= 0 ? uint32_t(mRefStart) : mSpec.Length();
  bqAutoCString replacement;
  if (!escaped.IsEmpty() && escaped.First() != '#') {
    replacement.AppendChar('#');
  }
  replacement.AppendString(escaped);
  mSpec.ReplaceRange(rangeStart, mSpec.Length() - rangeStart, replacement.Data(),
                     replacement.Length());
  mRefStart = escaped.IsEmpty() ? -1 : int32_t(rangeStart);
  // Removing the ref can leave the path's trailing spaces at the end of the spec.
  TrimTrailingSpaces();
  return BQ_OK;
}

bqresult bqSimpleURI::SetFilePath(const bqACString& aPath) {
  bqAutoCString current;
  (void)GetFilePath(current);  // never fails
  // Only a path that starts with '/' can be replaced here; an opaque one, such as the "a" in
  // "data:a", is refused.
  if (current.IsEmpty() || current.First() != '/') {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqAutoCString path;
  path.AssignString(aPath);
  // Keeps the text before the first '#' or '?', because SetPathQueryRef would parse these as the
  // start of a ref or query.
  const uint32_t cut = path.IndexOfCharInSet("#?", 2);
  if (cut != bqCString::kNotFound) {
    path.Truncate(cut);
  }
  return SetPathQueryRef(path);
}

// ---- Serialisation ---------------------------------------------------------------------------

bqresult bqSimpleURI::Write(bqIBinaryOutputStream* aStream) {
  // ReadFromStream reads this flag and ignores it, but it has to be written to keep the fields
  // behind it in place. The order is flag, scheme, path, ref, query; the ref comes before the
  // query although the spec has them the other way round, and the reader depends on that.
  bqresult rv = aStream->WriteBoolean(false);
  bqAutoCString part;
  if (BQ_SUCCEEDED(rv)) {
    (void)GetScheme(part);  // never fails
    rv = aStream->WriteStringZ(part.get());
  }
  if (BQ_SUCCEEDED(rv)) {
    (void)GetFilePath(part);  // never fails
    rv = aStream->WriteStringZ(part.get());
  }
  if (BQ_SUCCEEDED(rv)) {
    // The presence flag goes in front of the text, so that an empty ref and an absent one are
    // still different after reading; the query is stored in the same way.
    rv = aStream->WriteBoolean(mRefStart >= 0);
  }
  if (BQ_SUCCEEDED(rv) && mRefStart >= 0) {
    (void)GetRef(part);  // never fails
    rv = aStream->WriteStringZ(part.get());
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->WriteBoolean(mQueryStart >= 0);
  }
  if (BQ_SUCCEEDED(rv) && mQueryStart >= 0) {
    (void)GetQuery(part);  // never fails
    rv = aStream->WriteStringZ(part.get());
  }
  return rv;
}

bqresult bqSimpleURI::ReadFromStream(bqIBinaryInputStream* aStream) {
  bool ignored = false;
  bqresult rv = aStream->ReadBoolean(&ignored);
  bqAutoCString scheme, path, ref, query;
  bool hasRef = false, hasQuery = false;
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->ReadCString(scheme);
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->ReadCString(path);
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->ReadBoolean(&hasRef);
  }
  if (BQ_SUCCEEDED(rv) && hasRef) {
    rv = aStream->ReadCString(ref);
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->ReadBoolean(&hasQuery);
  }
  if (BQ_SUCCEEDED(rv) && hasQuery) {
    rv = aStream->ReadCString(query);
  }
  // All fields are read into locals first, so a record that ends early leaves this URI unchanged.
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqAutoCString spec;
  spec.AssignString(scheme);
  spec.AppendChar(':');
  spec.AppendString(path);
  if (hasQuery) {
    spec.AppendChar('?');
    spec.AppendString(query);
  }
  if (hasRef) {
    spec.AppendChar('#');
    spec.AppendString(ref);
  }
  // The parts are joined in spec order and go through ApplySpec, so a stored URI passes the same
  // length and scheme checks as a typed one. kKeep preserves the spaces inside the text.
  return ApplySpec(spec, Whitespace::kKeep);
}

// ---- Mutators ----------------------------------------------------------------------------------

namespace halvane::net {
namespace {

// Builds simple URIs, or with kNested simple nested URIs around an inner URI given by Init.
class SimpleURIMutator final : public bqIURIMutator,
                               public bqISimpleURIMutator,
                               public bqINestedURIMutator {
 public:
  enum class Kind { kSimple, kNested };
  explicit SimpleURIMutator(Kind aKind) : mKind(aKind) {}

  void Adopt(bqSimpleURI* aURI) { mURI = aURI; }

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    void* found = nullptr;
    // bqISupports is answered by the mutator itself. Only an interface the mutator lacks is passed
    // on to the URI it holds, further down.
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIURISetters::kIID) ||
        aIID.Equals(bqIURIMutator::kIID)) {
      found = static_cast<bqIURIMutator*>(this);
    } else if (aIID.Equals(bqISimpleURIMutator::kIID)) {
      found = static_cast<bqISimpleURIMutator*>(this);
    } else if (aIID.Equals(bqINestedURIMutator::kIID) && mKind == Kind::kNested) {
      found = static_cast<bqINestedURIMutator*>(this);
    }
    if (found) {
      AddRef();
      *aResult = found;
      return BQ_OK;
    }
    *aResult = nullptr;
    if (mURI && BQ_SUCCEEDED(mURI->QueryInterface(aIID, aResult))) {
      mURI = nullptr;  // asking for a URI interface finalizes the mutation
      return BQ_OK;
    }
    return BQ_NOINTERFACE;
  }
  // The count is not atomic, so a mutator must not be referenced or released from two threads at
  // once.
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    const uint64_t count = --mRefCnt;
    if (count == 0) {
      mRefCnt = 1;
      delete this;
      return 0;
    }
    return uint32_t(count);
  }

  bqresult SetSpec(const bqACString& aSpec, bqIURIMutator** aMutator) override {
    return ApplySpecTo(aSpec, bqSimpleURI::Whitespace::kKeep, aMutator);
  }
  bqresult SetSpecAndFilterWhitespace(const bqACString& aSpec, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    // Parses into a fresh URI and not the held one, which therefore survives a failure.
    RefPtr<bqSimpleURI> uri = Create();
    if (!uri) {
      return BQ_ERROR_NULL_POINTER;
    }
    const bqresult rv = uri->ApplySpec(aSpec, bqSimpleURI::Whitespace::kFilter);
    if (BQ_SUCCEEDED(rv)) {
      mURI = std::move(uri);
    }
    return rv;
  }
  bqresult SetScheme(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetScheme, aValue, aMutator);
  }
  bqresult SetUserPass(const bqACString&, bqIURIMutator** aMutator) override {
    return Refuse(aMutator);
  }
  bqresult SetUsername(const bqACString&, bqIURIMutator** aMutator) override {
    return Refuse(aMutator);
  }
  bqresult SetPassword(const bqACString&, bqIURIMutator** aMutator) override {
    return Refuse(aMutator);
  }
  bqresult SetHostPort(const bqACString&, bqIURIMutator** aMutator) override {
    return Refuse(aMutator);
  }
  bqresult SetHost(const bqACString&, bqIURIMutator** aMutator) override {
    return Refuse(aMutator);
  }
  bqresult SetPort(int32_t, bqIURIMutator** aMutator) override { return Refuse(aMutator); }
  bqresult SetPathQueryRef(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetPathQueryRef, aValue, aMutator);
  }
  bqresult SetRef(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetRef, aValue, aMutator);
  }
  bqresult SetFilePath(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetFilePath, aValue, aMutator);
  }
  bqresult SetQuery(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetQuery, aValue, aMutator);
  }
  // The encoding is ignored: a simple URI keeps its query as UTF-8.
  bqresult SetQueryWithEncoding(const bqACString& aValue, const char*,
                                bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetQuery, aValue, aMutator);
  }
  // Hands over the reference and leaves the mutator empty, so a second call returns null, still
  // with BQ_OK.
  bqresult Finalize(bqIURI** aURI) override {
    *aURI = mURI ? static_cast<bqIURI*>(mURI.forget()) : nullptr;
    return BQ_OK;
  }

  // The URI made here has an inner URI but no text yet. SetSpec has to follow, and it fills this
  // same object, because ApplySpecTo reuses the one held.
  bqresult Init(bqIURI* aInnerURI, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    mURI = new bqSimpleNestedURI(aInnerURI);
    return BQ_OK;
  }

  // Reads a fresh URI from the object-stream record; on success it replaces the one held.
  bqresult Read(bqIBinaryInputStream* aStream) {
    RefPtr<bqSimpleURI> uri =
        mKind == Kind::kNested ? new bqSimpleNestedURI(nullptr) : new bqSimpleURI();
    const bqresult rv = uri->ReadFromStream(aStream);
    if (BQ_SUCCEEDED(rv)) {
      mURI = std::move(uri);
    }
    return rv;
  }

 private:
  ~SimpleURIMutator() = default;

  // A nested URI can only be made around an inner one (Init, or a copy).
  bqSimpleURI* Create() const { return mKind == Kind::kSimple ? new bqSimpleURI() : nullptr; }

  // Gives the caller a counted reference, on failure as well as on success. Null is allowed for
  // callers that do not chain, such as SetNested.
  void Chain(bqIURIMutator** aMutator) {
    if (aMutator) {
      AddRef();
      *aMutator = static_cast<bqIURIMutator*>(this);
    }
  }
  bqresult Refuse(bqIURIMutator** aMutator) {
    Chain(aMutator);
    return BQ_ERROR_FAILURE;
  }
  bqresult ApplySpecTo(const bqACString& aSpec, bqSimpleURI::Whitespace aWhitespace,
                       bqIURIMutator** aMutator) {
    Chain(aMutator);
    // Reuses the held URI, which for the nested kind is the only source of one, since Create
    // returns null there. The move empties mURI, and it is filled again only after a successful
    // parse.
    RefPtr<bqSimpleURI> uri = mURI ? std::move(mURI) : RefPtr<bqSimpleURI>(Create());
    if (!uri) {
      return BQ_ERROR_NULL_POINTER;
    }
    const bqresult rv = uri->ApplySpec(aSpec, aWhitespace);
    if (BQ_SUCCEEDED(rv)) {
      mURI = std::move(uri);
    }
    return rv;
  }
  bqresult Forward(bqresult (bqSimpleURI::*aSetter)(const bqACString&), const bqACString& aValue,
                   bqIURIMutator** aMutator) {
    Chain(aMutator);
    // There is nothing to edit until a spec has been set, a record read or a copy adopted.
    if (!mURI) {
      return BQ_ERROR_NULL_POINTER;
    }
    return (mURI.get()->*aSetter)(aValue);
  }

  const Kind mKind;
  RefPtr<bqSimpleURI> mURI;
  uint64_t mRefCnt = 0;
};

}  // namespace

bqresult CreateSimpleURIMutator(const bqIID& aIID, void** aResult) {
  // The reference held here frees the mutator if QueryInterface refuses aIID.
  RefPtr<SimpleURIMutator> mutator = new SimpleURIMutator(SimpleURIMutator::Kind::kSimple);
  return mutator->QueryInterface(aIID, aResult);
}

bqresult CreateSimpleNestedURIMutator(const bqIID& aIID, void** aResult) {
  RefPtr<SimpleURIMutator> mutator = new SimpleURIMutator(SimpleURIMutator::Kind::kNested);
  return mutator->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net

bqresult bqSimpleURI::MakeMutator(bqIURIMutator** aMutator) {
  return halvane::net::CreateSimpleURIMutator(bqIURIMutator::kIID,
                                              reinterpret_cast<void**>(aMutator));
}

// All edits go to a copy, so the URI this is called on stays as it was. The copy is made first and
// given to the mutator last, so a failure in between leaves aMutator unset.
bqresult bqSimpleURI::Mutate(bqIURIMutator** aMutator) {
  RefPtr<bqSimpleURI> copy;
  bqresult rv = CopyURI(getter_AddRefs(copy));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCOMPtr<bqIURIMutator> mutator;
  rv = MakeMutator(getter_AddRefs(mutator));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The cast is unchecked: MakeMutator has to return a SimpleURIMutator, as both versions in this
  // file do. One returning another class would break here.
  static_cast<halvane::net::SimpleURIMutator*>(mutator.get())->Adopt(copy);
  *aMutator = mutator.forget();
  return BQ_OK;
}

// ---- Nested URIs
// ---------------------------------------------------------------------------------

bqresult bqSimpleNestedURI::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqINestedURI::kIID)) {
    AddRef();
    *aResult = static_cast<bqINestedURI*>(this);
    return BQ_OK;
  }
  return bqSimpleURI::QueryInterface(aIID, aResult);
}

bqresult bqSimpleNestedURI::MakeMutator(bqIURIMutator** aMutator) {
  return halvane::net::CreateSimpleNestedURIMutator(bqIURIMutator::kIID,
                                                    reinterpret_cast<void**>(aMutator));
}

bqresult bqSimpleNestedURI::GetInnerURI(bqIURI** aURI) {
  if (!mInner) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  *aURI = bqCOMPtr<bqIURI>(mInner).forget();
  return BQ_OK;
}

// Follows the inner URIs until one no longer answers to bqINestedURI. If a link in the chain has
// no inner URI, its error is returned and aURI is not written.
bqresult bqSimpleNestedURI::GetInnermostURI(bqIURI** aURI) {
  bqCOMPtr<bqIURI> uri = mInner;
  if (!uri) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // Bounded: a URI cannot nest deeper than BQ_NewURI lets it be made.
  for (int depth = 0; depth < 64; ++depth) {
    bqCOMPtr<bqINestedURI> nested;
    if (BQ_FAILED(uri->QueryInterface(bqINestedURI::kIID,
                                      reinterpret_cast<void**>(getter_AddRefs(nested))))) {
      break;
    }
    bqCOMPtr<bqIURI> inner;
    const bqresult rv = nested->GetInnerURI(getter_AddRefs(inner));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    uri = inner;
  }
  *aURI = uri.forget();
  return BQ_OK;
}

// For "view-source:data:x" the outer path is "data:x", which has to be the inner URI's whole spec.
// A nested URI with any other scheme gives false.
bool bqSimpleNestedURI::InnerMatchesOuter(bqIURI* aInner) {
  bool viewSource = false;
  (void)SchemeIs("view-source", &viewSource);  // never fails
  if (!viewSource || !aInner) {
    return false;
  }
  bqAutoCString innerSpec;
  bqAutoCString path;
  (void)GetPathQueryRef(path);  // never fails
  return BQ_SUCCEEDED(aInner->GetAsciiSpec(innerSpec)) && innerSpec.EqualsString(path);
}

// Applies one change to the inner and the outer URI and commits the inner one last. With
// "view-source:data:a", the ref "b" first gives a new inner "data:a#b", then the outer
// "view-source:data:a#b". If the inner change fails, the outer text has not been touched; if the
// outer one fails, mInner still is the old URI.
bqresult bqSimpleNestedURI::SetNested(Setter aInnerSetter, BaseSetter aOuterSetter,
                                      const bqACString& aValue) {
  if (!mInner) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqCOMPtr<bqIURIMutator> mutator;
  bqresult rv = mInner->Mutate(getter_AddRefs(mutator));
  if (BQ_SUCCEEDED(rv)) {
    rv = (mutator.get()->*aInnerSetter)(aValue, nullptr);
  }
  bqCOMPtr<bqIURI> inner;
  if (BQ_SUCCEEDED(rv)) {
    rv = mutator->Finalize(getter_AddRefs(inner));
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = aOuterSetter(this, aValue);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  mInner = inner;
  return BQ_OK;
}

bqresult bqSimpleNestedURI::SetPathQueryRef(const bqACString& aPath) {
  return SetNested(
      &bqIURISetters::SetPathQueryRef,
      [](bqSimpleURI* aURI, const bqACString& aText) {
        // Naming bqSimpleURI runs the base setter on the outer text itself; the call cannot come
        // back to the nested setter and start over.
        return aURI->bqSimpleURI::SetPathQueryRef(aText);
      },
      aPath);
}

bqresult bqSimpleNestedURI::SetQuery(const bqACString& aQuery) {
  return SetNested(
      &bqIURISetters::SetQuery,
      [](bqSimpleURI* aURI, const bqACString& aText) { return aURI->bqSimpleURI::SetQuery(aText); },
      aQuery);
}

bqresult bqSimpleNestedURI::SetRef(const bqACString& aRef) {
  return SetNested(
      &bqIURISetters::SetRef,
      [](bqSimpleURI* aURI, const bqACString& aText) { return aURI->bqSimpleURI::SetRef(aText); },
      aRef);
}

bqresult bqSimpleNestedURI::CompareSpecs(bqIURI* aOther, RefHandling aRefs, bool* aResult) {
  *aResult = false;
  if (!mInner) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // A null URI counts as unequal here, while the base version returns an error for it.
  if (!aOther) {
    return BQ_OK;
  }
  bqAutoCString scheme;
  (void)GetScheme(scheme);  // never fails
  bool sameScheme = false;
  // The outer texts are compared only by scheme. After that the inner URIs decide, by their own
  // rules for equality, with or without the ref.
  bqresult rv = aOther->SchemeIs(scheme.get(), &sameScheme);
  if (BQ_FAILED(rv) || !sameScheme) {
    return rv;
  }
  bqCOMPtr<bqINestedURI> nested;
  if (BQ_FAILED(aOther->QueryInterface(bqINestedURI::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(nested))))) {
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> otherInner;
  rv = nested->GetInnerURI(getter_AddRefs(otherInner));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return aRefs == RefHandling::kHonor ? otherInner->Equals(mInner, aResult)
                                      : otherInner->EqualsExceptRef(mInner, aResult);
}

bqSimpleURI* bqSimpleNestedURI::MakeEmptyCopy() {
  // The copy shares the inner URI. That suffices because SetNested replaces mInner with a new
  // object and does not edit the shared one.
  return mInner ? new bqSimpleNestedURI(mInner) : nullptr;
}

bqresult bqSimpleNestedURI::Write(bqIBinaryOutputStream* aStream) {
  // Checked before anything is written, so a URI without an inner one leaves no partial record in
  // the stream.
  if (!mInner) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult rv = bqSimpleURI::Write(aStream);
  bqAutoCString innerSpec;
  if (BQ_SUCCEEDED(rv)) {
    rv = mInner->GetSpec(innerSpec);
  }
  if (BQ_SUCCEEDED(rv)) {
    // The inner spec comes after the whole base record, which is where ReadFromStream looks for
    // it.
    rv = aStream->WriteStringZ(innerSpec.get());
  }
  return rv;
}

bqresult bqSimpleNestedURI::ReadFromStream(bqIBinaryInputStream* aStream) {
  bqresult rv = bqSimpleURI::ReadFromStream(aStream);
  bqAutoCString innerSpec;
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->ReadCString(innerSpec);
  }
  bqCOMPtr<bqIURI> inner;
  if (BQ_SUCCEEDED(rv)) {
    rv = BQ_NewURI(getter_AddRefs(inner), innerSpec);
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Outer and inner are stored as separate texts, so a record could pair an outer URI with an
  // unrelated inner one. A mismatch is refused before mInner is set.
  if (!InnerMatchesOuter(inner)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mInner = inner;
  return BQ_OK;
}
