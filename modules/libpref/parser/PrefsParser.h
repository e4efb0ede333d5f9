// The preference-file parser. The store reads a whole file into memory, appends a zero byte and
// calls pref_file_parse once per file; every well-formed definition reaches the value callback,
// every error the error callback, and parsing always runs to the end of the text (an error
// resynchronises at the next ';'). The parser keeps nothing between calls and may run on any
// thread; the callbacks run synchronously on the caller's thread.
//
// Grammar, one definition per statement:
//   pref|sticky_pref|user_pref ( "name" , value [, sticky|locked ...] ) ;
// with string, true/false and signed 32-bit integer values; attributes only in default files.
#ifndef MODULES_LIBPREF_PARSER_PREFSPARSER_H_
#define MODULES_LIBPREF_PARSER_PREFSPARSER_H_

#include <stddef.h>
#include <stdint.h>

#include "modules/libpref/parser/PrefValue.h"

// aName and a string value point into the parser's buffers: valid only during the call.
using PrefsParserPrefFn = void (*)(const char* aName, PrefType aType, PrefValueKind aKind,
                                   PrefValue aValue, bool aIsSticky, bool aIsLocked);
// aMessage reads "path:line: prefs parse error: text"; aStaticTextOffset is where text begins.
using PrefsParserErrorFn = void (*)(const char* aMessage, uint32_t aStaticTextOffset);

// aText holds aLength bytes followed by a zero byte (the process stops without it). aKind is the
// file's kind: a default file accepts "pref", "sticky_pref" and "user_pref" with attributes, a
// user file only "user_pref". A zero byte before aLength is an error. True when no error was
// reported.
bool pref_file_parse(const char* aPath, PrefValueKind aKind, const char* aText, size_t aLength,
                     PrefsParserPrefFn aPrefFn, PrefsParserErrorFn aErrorFn);

// The same with callbacks that receive aContext, so that a parse needs no process-wide state and
// one may run inside another's callback.
struct PrefsParserSink {
  void (*mPrefFn)(void* aContext, const char* aName, PrefType aType, PrefValueKind aKind,
                  PrefValue aValue, bool aIsSticky, bool aIsLocked);
  void (*mErrorFn)(void* aContext, const char* aMessage, uint32_t aStaticTextOffset);
  void* mContext;
};
bool pref_file_parse(const char* aPath, PrefValueKind aKind, const char* aText, size_t aLength,
                     const PrefsParserSink& aSink);

#endif  // MODULES_LIBPREF_PARSER_PREFSPARSER_H_
