/*
 * Cuts a Link header into records and later resolves a record's target to a URI. ParseLinkHeader
 * makes one pass over a private copy: a token in angle brackets becomes the target, and other
 * tokens are split at the first equals sign and go to ApplyParameter, whose table picks the member
 * and its whitespace or case treatment. The "title*" value is kept outside the record until the
 * link ends, so it replaces a plain title whichever came first. A comma or the end of the text
 * finishes a link, and the record must be reset before the next one.
 */
#include "vazazar/mime/LinkHeader.h"

#include <string>
#include <string_view>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/mime/bqMIMEHeaderParam.h"

namespace halvane::net {

namespace {

LazyLogModuleHandle gHttpLog("bqHttp");

// Form feed is not in this set. RemoveWhitespace and TrimTargetEnds add it themselves.
bool IsLinkWhitespace(char16_t aChar) {
  return aChar == '\t' || aChar == '\n' || aChar == '\r' || aChar == ' ';
}

// NUL counts as a delimiter, so the scans that test only for delimiters stop at the end of the
// buffer. A NUL inside the header ends parsing there too.
bool IsDelimiter(char16_t aChar) { return aChar == ',' || aChar == ';' || aChar == 0; }

std::u16string_view View(const bqAString& aText) { return {aText.Data(), aText.Length()}; }

void Assign(bqAString& aOut, std::u16string_view aText) {
  aOut.AssignChars(aText.data(), aText.size());
}

// Only aName is folded, so aLiteral must be lower case: "REL" matches "rel", but a literal "Rel"
// would match nothing.
bool NameIs(const bqAString& aName, std::string_view aLiteral) {
  if (aName.Length() != aLiteral.size()) return false;
  for (size_t i = 0; i < aLiteral.size(); ++i) {
    char16_t c = aName.CharAt(uint32_t(i));
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
    if (c != char16_t(aLiteral[i])) return false;
  }
  return true;
}

// Whitespace goes from the middle as well as the ends, so "a b" becomes "ab".
void RemoveWhitespace(bqAString& aText) {
  std::u16string out;
  for (char16_t c : View(aText)) {
    if (!IsLinkWhitespace(c) && c != '\f') out.push_back(c);
  }
  Assign(aText, out);
}

void CompressAndTrim(bqAString& aText) { aText.CollapseWhitespace(true, true); }

void LowerASCII(bqAString& aText) {
  std::u16string out(View(aText));
  for (char16_t& c : out) {
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
  }
  Assign(aText, out);
}

void TrimTargetEnds(bqAString& aText) {
  std::u16string_view view = View(aText);
  auto trim = [](char16_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (!view.empty() && trim(view.front())) view.remove_prefix(1);
  while (!view.empty() && trim(view.back())) view.remove_suffix(1);
  // The view points into aText's own buffer, so the trimmed part is copied before aText is
  // overwritten.
  std::u16string copy(view);
  Assign(aText, copy);
}

// Decodes an extended "title*" value; false leaves the caller's holder to be emptied.
bool DecodeExtendedTitle(std::u16string_view aValue, bqAString& aTitle) {
  bqCString ascii;
  for (char16_t c : aValue) {
    // Refusing NUL and non-ASCII characters keeps the narrowing to char below lossless.
    if (c < 1 || c > 127) return false;
    ascii.AppendChar(char(c));
  }
  RefPtr<bqMIMEHeaderParam> service = new bqMIMEHeaderParam();
  bqCString language;
  if (BQ_FAILED(service->DecodeRFC5987Param(ascii, language, aTitle))) return false;
  CompressAndTrim(aTitle);
  return true;
}

}  // namespace

void LinkHeaderEntry::Reset() {
  for (bqString* member :
       {&mTarget, &mRel, &mTitle, &mNonce, &mIntegrity, &mImageSrcset, &mImageSizes, &mType,
        &mMedia, &mAnchor, &mCrossOrigin, &mReferrerPolicy, &mAs, &mFetchPriority}) {
    member->Truncate();
  }
  // Void means the parameter was absent, while empty means it was given without a value.
  // ApplyParameter relies on the difference.
  mCrossOrigin.SetVoid(true);
}

// The first rule whose name matches decides the member and the treatment. A name outside the table
// changes nothing.
void LinkHeaderEntry::ApplyParameter(const bqAString& aName, const bqAString& aValue) {
  struct Rule {
    const char* mName;
    bqString LinkHeaderEntry::*mMember;
    enum { kAsGiven, kCompress, kRemoveSpace, kLower } mTreatment;
  };
  static const Rule kRules[] = {
      {"rel", &LinkHeaderEntry::mRel, Rule::kCompress},
      {"title", &LinkHeaderEntry::mTitle, Rule::kCompress},
      {"nonce", &LinkHeaderEntry::mNonce, Rule::kAsGiven},
      {"integrity", &LinkHeaderEntry::mIntegrity, Rule::kAsGiven},
      {"imagesrcset", &LinkHeaderEntry::mImageSrcset, Rule::kAsGiven},
      {"imagesizes", &LinkHeaderEntry::mImageSizes, Rule::kAsGiven},
      {"type", &LinkHeaderEntry::mType, Rule::kRemoveSpace},
      {"media", &LinkHeaderEntry::mMedia, Rule::kLower},
      {"anchor", &LinkHeaderEntry::mAnchor, Rule::kRemoveSpace},
      {"crossorigin", &LinkHeaderEntry::mCrossOrigin, Rule::kRemoveSpace},
      {"referrerpolicy", &LinkHeaderEntry::mReferrerPolicy, Rule::kAsGiven},
      {"as", &LinkHeaderEntry::mAs, Rule::kCompress},
      {"fetchpriority", &LinkHeaderEntry::mFetchPriority, Rule::kAsGiven},
  };
  for (const Rule& rule : kRules) {
    if (!NameIs(aName, rule.mName)) continue;
    bqString& member = this->*rule.mMember;
    // For crossorigin, presence counts and not content: a bare "crossorigin" blocks a later
    // "crossorigin=use-credentials". Other members count as set only when non-empty, so rel=""
    // followed by rel=preload ends as "preload".
    bool isSet =
        rule.mMember == &LinkHeaderEntry::mCrossOrigin ? !member.IsVoid() : !member.IsEmpty();
    if (isSet) return;
    member.SetVoid(false);
    member.AssignString(aValue);
    switch (rule.mTreatment) {
      case Rule::kAsGiven:
        break;
      case Rule::kCompress:
        CompressAndTrim(member);
        break;
      case Rule::kRemoveSpace:
        RemoveWhitespace(member);
        break;
      case Rule::kLower:
        LowerASCII(member);
        break;
    }
    if (rule.mMember == &LinkHeaderEntry::mFetchPriority) {
      bqCString utf8;
      if (AppendUtf16AsUtf8(utf8, member.Data(), member.Length(), 0)) {
        HLV_LOG(gHttpLog, halvane::LogLevel::Debug, "Update fetchPriority to \"%s\"", utf8.get());
      }
    }
    return;
  }
}

bqresult LinkHeaderEntry::ResolveTarget(bqIURI** aResult, bqIURI* aBase) const {
  if (mAnchor.IsEmpty()) return BQ_NewURIFromUTF16(aResult, mTarget, nullptr, aBase);
  bqCOMPtr<bqIURI> anchor;
  BQ_TRY(BQ_NewURIFromUTF16(getter_AddRefs(anchor), mAnchor, nullptr, aBase));
  return BQ_NewURIFromUTF16(aResult, mTarget, nullptr, anchor);
}

bqTArray<LinkHeaderEntry> ParseLinkHeader(const bqAString& aHeader) {
  bqTArray<LinkHeaderEntry> links;
  // One working copy, cut in place; the NUL at the end stops every scan.
  std::u16string buffer(View(aHeader));
  buffer.push_back(0);
  // The terminator sits at index end, so reading one character past any non-NUL position stays
  // inside the buffer.
  const size_t end = buffer.size() - 1;
  LinkHeaderEntry entry;
  bqString extendedTitle;
  // Once a parameter has been seen, a later bracketed token can no longer become this link's
  // target.
  bool seenParameters = false;

  auto finishLink = [&]() {
    TrimTargetEnds(entry.mTarget);
    if (!entry.mTarget.IsEmpty() && !entry.mRel.IsEmpty()) {
      if (!extendedTitle.IsEmpty()) entry.mTitle.AssignString(extendedTitle);
      // The move leaves the entry unfit for reuse. The comma branch resets it before the next
      // link, and the last call is followed by the return.
      links.AppendElement(std::move(entry));
    }
  };

  size_t pos = 0;
  while (pos < end && buffer[pos] != 0) {
    while (pos < end && IsLinkWhitespace(buffer[pos])) ++pos;
    const size_t tokenStart = pos;
    bool hadQuotedPart = false;
    // npos means the token runs up to the delimiter. It is set earlier only when something follows
    // a closing mark: "<a>x;" gives the token "<a>".
    size_t tokenEnd = std::u16string::npos;
    while (!IsDelimiter(buffer[pos])) {
      char16_t open = buffer[pos];
      if (open == '<' || open == '"') {
        char16_t close = open == '<' ? u'>' : u'"';
        if (open == '"') hadQuotedPart = true;
        ++pos;
        while (buffer[pos] != 0 && buffer[pos] != close) {
          // A backslash makes the scan skip the next character, so an escaped quote does not close
          // the string. The NUL test keeps a final backslash from carrying the scan past the
          // terminator.
          if (open == '"' && buffer[pos] == '\\' && buffer[pos + 1] != 0) ++pos;
          ++pos;
        }
        if (buffer[pos] == close) {
          ++pos;
          if (!IsDelimiter(buffer[pos])) {
            // Text between the closing mark and the next delimiter is dropped.
            tokenEnd = pos;
            while (!IsDelimiter(buffer[pos])) ++pos;
          }
          if (tokenEnd != std::u16string::npos) break;
          continue;
        }
        break;  // unterminated: runs to the end
      }
      ++pos;
    }
    while (!IsDelimiter(buffer[pos])) ++pos;
    const char16_t delimiter = buffer[pos];
    if (tokenEnd == std::u16string::npos) tokenEnd = pos;
    std::u16string_view token(buffer.data() + tokenStart, tokenEnd - tokenStart);

    if (!token.empty()) {
      if (token.front() == '<' && token.size() >= 2 && token.back() == '>') {
        // The first target wins. A second bracketed token in the same link is dropped.
        if (entry.mTarget.IsEmpty() && !seenParameters) {
          Assign(entry.mTarget, token.substr(1, token.size() - 2));
          RemoveWhitespace(entry.mTarget);
        }
      } else {
        seenParameters = true;
        size_t equals = token.find('=');
        bqString name;
        // Without an equals sign the position is npos, so the whole token becomes the name and the
        // value stays empty, as for a bare "crossorigin".
        Assign(name, token.substr(0, equals));
        RemoveWhitespace(name);
        std::u16string value;
        if (equals != std::u16string_view::npos) {
          std::u16string_view raw = token.substr(equals + 1);
          while (!raw.empty() && IsLinkWhitespace(raw.front())) raw.remove_prefix(1);
          if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            raw = raw.substr(1, raw.size() - 2);
          } else if (raw.size() == 1 && raw.front() == '"' && token.back() == '"') {
            raw = {};
          }
          value.assign(raw);
          // Escapes are undone only when the token had a quoted part, so a\"b inside quotes
          // becomes a"b. A backslash at the very end has nothing to escape and is kept.
          if (hadQuotedPart) {
            std::u16string unescaped;
            for (size_t i = 0; i < value.size(); ++i) {
              if (value[i] == '\\' && i + 1 < value.size()) ++i;
              unescaped.push_back(value[i]);
            }
            value = std::move(unescaped);
          }
        }
        bqString valueString;
        Assign(valueString, value);
        if (NameIs(name, "title*")) {
          // A quoted "title*" is ignored, and the first one that decodes to a non-empty title
          // wins.
          if (extendedTitle.IsEmpty() && !hadQuotedPart &&
              !DecodeExtendedTitle(value, extendedTitle)) {
            // A failed decode may leave partial text. Emptying it lets the plain title stand and a
            // later "title*" try again.
            extendedTitle.Truncate();
          }
        } else {
          entry.ApplyParameter(name, valueString);
        }
      }
    }
    if (delimiter == ',') {
      finishLink();
      // The extended title is cleared only after finishLink has used it, so it cannot reach the
      // next link.
      extendedTitle.Truncate();
      entry.Reset();
      seenParameters = false;
    }
    if (delimiter == 0) break;
    ++pos;
  }
  // The last link has no comma after it. When the header ends in a comma, the entry is freshly
  // reset and nothing is added.
  finishLink();
  return links;
}

}  // namespace halvane::net
