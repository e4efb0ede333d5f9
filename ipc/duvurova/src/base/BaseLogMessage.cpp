/*
 * Gathers a message in a heap buffer and emits it from the destructor. The stream operators format
 * through Append, which joins each piece onto mText; the destructor then uses RowFor to choose the
 * log level and the kind of debug break.
 */
#include "ipc/duvurova/src/base/BaseLogMessage.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/bqDebug.h"

namespace base {

namespace {

halvane::LazyLogModuleHandle sDuvurovaLog("duvurova");

struct SeverityRow {
  halvane::LogLevel mPrintedAt;
  int32_t mDebugBreak;  // -1: not reported
};

SeverityRow RowFor(int32_t aSeverity) {
  switch (aSeverity) {
    case kWarning:
      return {halvane::LogLevel::Warning, BQ_DEBUG_WARNING};
    case kError:
      return {halvane::LogLevel::Error, BQ_DEBUG_WARNING};
    case kErrorReport:
      return {halvane::LogLevel::Error, BQ_DEBUG_ASSERTION};
    case kFatal:
      return {halvane::LogLevel::Error, BQ_DEBUG_ABORT};
    default:
      // kInfo and unknown values land here: logged at Debug level and not reported.
      return {halvane::LogLevel::Debug, -1};
  }
}

}  // namespace

void BaseLogMessage::Append(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  char* piece = halvane::PrintfIntoHeapText(aFormat, args);
  va_end(args);
  if (!piece) {
    // A failed piece discards the earlier text too; the next append starts afresh.
    free(mText);
    mText = nullptr;
    return;
  }
  if (!mText) {
    // The first piece becomes the buffer itself, so it is not freed here.
    mText = piece;
    return;
  }
  const size_t have = strlen(mText);
  const size_t add = strlen(piece);
  char* joined = static_cast<char*>(realloc(mText, have + add + 1));
  if (!joined) {
    // A failed realloc leaves the old block allocated.
    free(mText);
    mText = nullptr;
  } else {
    memcpy(joined + have, piece, add + 1);
    mText = joined;
  }
  free(piece);
}

BaseLogMessage& BaseLogMessage::operator<<(const char* aText) {
  Append("%s", aText ? aText : "");
  return *this;
}

BaseLogMessage& BaseLogMessage::operator<<(int aValue) {
  Append("%i", aValue);
  return *this;
}

BaseLogMessage& BaseLogMessage::operator<<(const void* aPointer) {
  Append("%p", aPointer);
  return *this;
}

BaseLogMessage::~BaseLogMessage() {
  const SeverityRow row = RowFor(mSeverity);
  if (sDuvurovaLog.ShouldLog(row.mPrintedAt)) {
    halvane::LogPrintf(sDuvurovaLog.get(), row.mPrintedAt, "%s:%i: %s", mFile, mLine,
                       mText ? mText : "<no message>");
  }
  if (row.mDebugBreak >= 0) {
    // mText may be null here, and it is freed only after this call has used it.
    BQ_DebugBreak(uint32_t(row.mDebugBreak), mText, nullptr, mFile, mLine);
  }
  free(mText);
}

}  // namespace base
