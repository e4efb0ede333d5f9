/*
 * Keeps a command line as a list of UTF-16 arguments in one normal form and offers it to the
 * registered validators and handlers. Init fills the list, turning the different flag spellings
 * into "-flag" entries with any attached value as the next entry. Run then passes this object to
 * each validator and, unless one aborts, to each handler in category order. Handlers take what
 * they recognise out of the shared list, so a later handler sees only what the earlier ones left.
 * Relative paths and URIs are resolved against the working directory given to Init, which may be
 * null.
 */
#include "toolkit/vre/bqCommandLine.h"

#include <string.h>

#include "intl/unicharutil/CaseMapping.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/bqICategoryManager.h"
#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "platform/win/ucrt.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLFileUtils.h"

namespace {

// Counts the terminating zero; ResolveFile fails when the full path does not fit.
constexpr size_t kMaxPath = 260;

// Names the same two interfaces as the table in QueryInterface; an interface added to one belongs
// in the other as well, or class info and object disagree.
bqresult CommandLineInterfaces(bqTArray<bqIID>& aArray) {
  return StaticClassInfo::FillInterfaces(aArray,
                                         {bqICommandLine::kIID, bqICommandLineRunner::kIID});
}

const StaticClassInfoData kCommandLineClassInfo = {
    CommandLineInterfaces,
    nullptr,
    0,
    {0x23bcc750, 0xdc20, 0x460b, {0xb2, 0xd4, 0x74, 0xd8, 0xf5, 0x8d, 0x36, 0x15}}};

// The services of a category, in the category manager's order, each handed to aVisit; aVisit
// answers false to stop. Entries whose service cannot be had go to aMissing, when given.
template <class Service, class Visit, class Missing>
void ForEachInCategory(const char* aCategory, Visit&& aVisit, Missing&& aMissing) {
  bqCOMPtr<bqICategoryManager> categories;
  // Without the category manager nothing is visited and nothing is reported, so Run then ends with
  // BQ_OK.
  if (BQ_FAILED(CallGetService(BQ_CATEGORYMANAGER_CONTRACTID, getter_AddRefs(categories)))) {
    return;
  }
  bqCOMPtr<bqISimpleEnumerator> entries;
  if (BQ_FAILED(categories->EnumerateCategory(bqCString(aCategory), getter_AddRefs(entries)))) {
    return;
  }
  bool more = false;
  while (BQ_SUCCEEDED(entries->HasMoreElements(&more)) && more) {
    bqCOMPtr<bqISupports> next;
    if (BQ_FAILED(entries->GetNext(getter_AddRefs(next)))) {
      break;
    }
    bqCOMPtr<bqICategoryEntry> entry;
    bqCString name;
    bqCString contractID;
    if (BQ_FAILED(CallQueryInterface(next.get(), getter_AddRefs(entry))) ||
        BQ_FAILED(entry->GetEntry(name)) || BQ_FAILED(entry->GetValue(contractID))) {
      // An entry that cannot be read is skipped without a call to aMissing, which needs both the
      // name and the contract ID.
      continue;
    }
    bqCOMPtr<Service> service;
    if (BQ_FAILED(CallGetService(contractID.get(), getter_AddRefs(service)))) {
      aMissing(name, contractID);
      continue;
    }
    if (!aVisit(service.get())) {
      return;
    }
  }
}

void ReportMissingHandler(const bqCString& aEntry, const bqCString& aContractID) {
  bqCOMPtr<bqIConsoleService> console;
  if (BQ_FAILED(CallGetService("@halvane/consoleservice;1", getter_AddRefs(console)))) {
    return;
  }
  bqCString text;
  AppendPrintfText(
      text,
      "Contract ID '%s' was registered as a command line handler for entry '%s', but could not "
      "be created.",
      aContractID.get(), aEntry.get());
  bqString wide;
  if (AppendUtf8AsUtf16(wide, text.get(), text.Length(), 0)) {
    (void)console->LogStringMessage(wide.get());  // a report only; nothing to do when refused
  }
}

// An empty path would make a file object without a path.
bool IsAbsoluteLocalPath(const bqAString& aPath, bqIFile** aResult) {
  // A refusal is how ResolveFile and ResolveURI learn that the text is not an absolute path; they
  // then go on to treat it as relative or as a URI.
  return !aPath.IsEmpty() && BQ_SUCCEEDED(BQ_NewLocalFile(aPath, aResult));
}

}  // namespace

bqresult bqCommandLine::QueryInterface(const bqIID& aIID, void** aResult) {
  // Class info is answered from static data shared by the class, apart from the interfaces of this
  // object.
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kCommandLineClassInfo>(aResult);
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqCommandLine, bqICommandLine, bqICommandLineRunner>(this));
}
BQ_IMPL_ADDREF(bqCommandLine)
BQ_IMPL_RELEASE(bqCommandLine)

bqresult bqCommandLine::GetLength(int32_t* aLength) {
  *aLength = int32_t(mArgs.Length());
  return BQ_OK;
}

// Index 0 is the first argument after the program name, which Init leaves out.
bqresult bqCommandLine::GetArgument(int32_t aIndex, bqAString& aResult) {
  if (aIndex < 0 || uint32_t(aIndex) >= mArgs.Length()) {
    return BQ_ERROR_INVALID_ARG;
  }
  aResult.AssignString(mArgs[aIndex]);
  return BQ_OK;
}

// aFlag comes without its dash, and one dash is enough to compare because Init has reduced "--x"
// and "/x" to "-x". The first match wins: in "-", "-P", "x" a case-insensitive search for "p"
// gives 1. A flag that is not there is no error, only -1 with BQ_OK.
bqresult bqCommandLine::FindFlag(const bqAString& aFlag, bool aCaseSensitive, int32_t* aResult) {
  *aResult = -1;
  if (aFlag.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  for (uint32_t i = 0; i < mArgs.Length(); ++i) {
    const bqString& arg = mArgs[i];
    if (arg.Length() < 2 || arg.CharAt(0) != u'-') {
      continue;
    }
    const char16_t* name = arg.get() + 1;
    const uint32_t length = arg.Length() - 1;
    // The lengths are compared first, so memcmp never reads past the shorter text.
    const bool same = aCaseSensitive ? length == aFlag.Length() &&
                                           memcmp(name, aFlag.get(), length * sizeof(char16_t)) == 0
                                     : halvane::unicode::CaseInsensitiveComparator16(
                                           name, aFlag.get(), length, aFlag.Length()) == 0;
    if (same) {
      *aResult = int32_t(i);
      return BQ_OK;
    }
  }
  return BQ_OK;
}

bqresult bqCommandLine::RemoveArguments(int32_t aStart, int32_t aEnd) {
  // An end before the start removes nothing.
  if (aStart < 0 || int64_t(aEnd) + 1 > int64_t(mArgs.Length())) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (aEnd >= aStart) {
    mArgs.RemoveElementsAt(size_t(aStart), size_t(aEnd - aStart + 1));
  }
  return BQ_OK;
}

// Removes the flag it finds, so for "-x -x" two calls answer true and the third false.
bqresult bqCommandLine::HandleFlag(const bqAString& aFlag, bool aCaseSensitive, bool* aResult) {
  *aResult = false;
  int32_t found;
  BQ_TRY(FindFlag(aFlag, aCaseSensitive, &found));
  if (found == -1) {
    return BQ_OK;
  }
  *aResult = true;
  return RemoveArguments(found, found);
}

// A void result with BQ_OK means the flag is absent, which callers can tell from an empty
// parameter. On BQ_ERROR_INVALID_ARG, for a flag that comes last or is followed by another dash,
// the arguments stay as they were.
bqresult bqCommandLine::HandleFlagWithParam(const bqAString& aFlag, bool aCaseSensitive,
                                            bqAString& aResult) {
  aResult.Truncate();
  aResult.SetVoid(true);
  int32_t found;
  BQ_TRY(FindFlag(aFlag, aCaseSensitive, &found));
  if (found == -1) {
    return BQ_OK;
  }
  if (uint32_t(found) + 1 >= mArgs.Length()) {
    return BQ_ERROR_INVALID_ARG;
  }
  const bqString& param = mArgs[found + 1];
  if (!param.IsEmpty() && param.CharAt(0) == u'-') {
    return BQ_ERROR_INVALID_ARG;
  }
  // param refers into mArgs, so it has to be copied out before the removal destroys it.
  aResult.AssignString(param);
  return RemoveArguments(found, found + 1);
}

bqresult bqCommandLine::GetState(uint32_t* aState) {
  *aState = mState;
  return BQ_OK;
}

bqresult bqCommandLine::GetPreventDefault(bool* aPreventDefault) {
  *aPreventDefault = mPreventDefault;
  return BQ_OK;
}

bqresult bqCommandLine::SetPreventDefault(bool aPreventDefault) {
  mPreventDefault = aPreventDefault;
  return BQ_OK;
}

bqresult bqCommandLine::GetWorkingDirectory(bqIFile** aResult) {
  *aResult = nullptr;
  if (!mWorkingDir) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // The extra local reference is the one handed to the caller; mWorkingDir keeps its own.
  bqCOMPtr<bqIFile> dir = mWorkingDir;
  *aResult = dir.forget();
  return BQ_OK;
}

// A relative argument without a working directory gives BQ_OK and a null file, so callers must
// check the result too.
bqresult bqCommandLine::ResolveFile(const bqAString& aArgument, bqIFile** aResult) {
  *aResult = nullptr;
  bqCOMPtr<bqIFile> file;
  if (IsAbsoluteLocalPath(aArgument, getter_AddRefs(file))) {
    *aResult = file.forget();
    return BQ_OK;
  }
  if (!mWorkingDir) {
    return BQ_OK;
  }
  bqString joined;
  BQ_TRY(mWorkingDir->GetPath(joined));
  joined.AppendChars(u"\\");
  joined.AppendString(aArgument);
  WCHAR full[kMaxPath];
  // Resolves "." and ".." in the text: C:\w with ..\a.txt becomes C:\a.txt.
  if (!_wfullpath(full, joined.get(), kMaxPath)) {
    return BQ_ERROR_FAILURE;
  }
  BQ_TRY(BQ_NewLocalFile(bqString(full), getter_AddRefs(file)));
  *aResult = file.forget();
  return BQ_OK;
}

bqresult bqCommandLine::ResolveURI(const bqAString& aArgument, bqIURI** aResult) {
  *aResult = nullptr;
  bqCOMPtr<bqIURI> base;
  if (mWorkingDir) {
    bqCString spec;
    if (BQ_SUCCEEDED(halvane::net::DirectoryURLSpec(mWorkingDir, spec))) {
      (void)BQ_NewURI(getter_AddRefs(base), spec);  // no base when it cannot be made
    }
  }
  bqCOMPtr<bqIFile> file;
  // Paths are tried before URIs, since the drive letter of C:\a.htm would otherwise read as a URI
  // scheme.
  if (IsAbsoluteLocalPath(aArgument, getter_AddRefs(file))) {
    BQ_TRY(file->Normalize());
    bqCString spec;
    BQ_TRY(halvane::net::URLSpecFromActualFile(file, spec));
    return BQ_NewURI(aResult, spec);
  }
  bqCString utf8;
  if (!AppendUtf16AsUtf8(utf8, aArgument.get(), aArgument.Length(), 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return BQ_NewURI(aResult, utf8, nullptr, base);
}

// Takes a length because Init passes pieces of a longer string, where a flag name is followed by
// its separator and not by a zero.
void bqCommandLine::AppendArgument(const char* aText, size_t aLength) {
  bqString wide;
  // Allocation here is infallible: running out stops the process.
  (void)AppendUtf8AsUtf16(wide, aText, aLength, 0);
  mArgs.AppendElement(std::move(wide));
}

// Appends to mArgs without clearing it, so a second call would add to the first list. The
// separator depends on the prefix: "--url=a=b" gives "-url" and "a=b", cut at the first "=", while
// "/p:x" gives "-p" and "x". Neither "-p:x" nor "/p=x" is split.
bqresult bqCommandLine::Init(int32_t aArgc, const char* const* aArgv, bqIFile* aWorkingDir,
                             uint32_t aState) {
  if (aState > STATE_REMOTE_EXPLICIT) {
    return BQ_ERROR_INVALID_ARG;
  }
  mWorkingDir = aWorkingDir;
  for (int32_t i = 1; i < aArgc; ++i) {
    const char* arg = aArgv[i];
    const size_t length = strlen(arg);
    char separator;
    bqCString copy;
    // For a lone "-", arg[1] is the terminating zero, so the argument is kept unchanged; an empty
    // argument takes the last branch and is kept too.
    if (arg[0] == '-') {
      // "--x" is "-x".
      copy.AssignChars(arg[1] == '-' ? arg + 1 : arg, arg[1] == '-' ? length - 1 : length);
      separator = '=';
    } else if (arg[0] == '/') {
      copy.AssignChars("-", 1);
      copy.AppendChars(arg + 1, length - 1);
      separator = ':';
    } else {
      AppendArgument(arg, length);
      continue;
    }
    const char* cut = static_cast<const char*>(memchr(copy.get(), separator, copy.Length()));
    if (cut) {
      const size_t flagLength = size_t(cut - copy.get());
      AppendArgument(copy.get(), flagLength);
      // "-url=" still adds an empty value here, so the flag has a parameter to find.
      AppendArgument(cut + 1, copy.Length() - flagLength - 1);
    } else {
      AppendArgument(copy.get(), copy.Length());
    }
  }
  mState = aState;
  return BQ_OK;
}

// Validators all come first, so that one of them can stop the command line before any handler has
// acted on it. Only BQ_ERROR_ABORT stops a walk; other failures are passed over and the next
// service is called.
bqresult bqCommandLine::Run() {
  bool aborted = false;
  ForEachInCategory<bqICommandLineValidator>(
      kValidatorCategory,
      [&](bqICommandLineValidator* aValidator) {
        // Overwritten on each visit, but the walk ends at the first abort, so the last value is
        // the one that counts.
        aborted = aValidator->Validate(this) == BQ_ERROR_ABORT;
        return !aborted;
      },
      [](const bqCString&, const bqCString&) {});
  if (aborted) {
    return BQ_ERROR_ABORT;
  }
  ForEachInCategory<bqICommandLineHandler>(
      kHandlerCategory,
      [&](bqICommandLineHandler* aHandler) {
        aborted = aHandler->Handle(this) == BQ_ERROR_ABORT;
        return !aborted;
      },
      ReportMissingHandler);
  return aborted ? BQ_ERROR_ABORT : BQ_OK;
}

// Joins the help texts in category order with nothing between them, so each handler has to end its
// own lines. A handler that fails adds nothing.
bqresult bqCommandLine::GetHelpText(bqACString& aResult) {
  aResult.Truncate();
  ForEachInCategory<bqICommandLineHandler>(
      kHandlerCategory,
      [&](bqICommandLineHandler* aHandler) {
        bqCString help;
        if (BQ_SUCCEEDED(aHandler->GetHelpInfo(help))) {
          aResult.AppendString(help);
        }
        return true;
      },
      ReportMissingHandler);
  return BQ_OK;
}
