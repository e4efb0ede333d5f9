// The RegExp standard class: RegExp objects (source text, flag byte and the shared compiled
// pattern of their zone), the constructor and literals, exec and test with their match results,
// the Symbol.match/matchAll/replace/search/split protocol, the prototype accessors, compile,
// RegExp.escape, the legacy static properties and the RegExp string iterator.
#ifndef JS_SRC_BUILTIN_REGEXP_H_
#define JS_SRC_BUILTIN_REGEXP_H_

#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace js {

struct JSClass;
struct StandardClassSpec;

namespace irregexp {
struct RegExpShared;
}

extern const JSClass RegExpObjectClass;
extern const StandardClassSpec kRegExpClassSpec;

bool IsRegExpObject(const JSObject* aObject);

// IsRegExp: a defined Symbol.match decides by its truth value, else whether aValue is a RegExp
// object.
[[nodiscard]] bool IsRegExp(JSContext* aCx, const JS::Value& aValue, bool* aOut);

// A new RegExp object of the current realm from a pattern and a flags string (null: no flags);
// a bad pattern or flags string reports a SyntaxError. Null after reporting.
JSObject* RegExpCreate(JSContext* aCx, JSString* aPattern, JSString* aFlags);

// A RegExp object for a literal: the pattern's syntax was checked when the script was parsed.
JSObject* NewRegExpLiteralObject(JSContext* aCx, JSString* aSource, uint8_t aFlags);
// The copy of a literal's object that one evaluation of the literal makes.
JSObject* CloneRegExpLiteral(JSContext* aCx, JSObject* aTemplate);

// Connects regular expression literals: their objects made when a script is instantiated and
// copied by the interpreter's RegExp instruction.
void InstallRegExp();

// The source text and the flag byte of a RegExp object.
JSString* RegExpObjectSource(JSObject* aRegExp);
uint8_t RegExpObjectFlags(JSObject* aRegExp);
// The zone's shared compiled pattern of a RegExp object.
irregexp::RegExpShared* RegExpObjectShared(JSContext* aCx, JSObject* aRegExp);
// The current zone's shared pattern with the source and flags of aShared (possibly another
// zone's).
irregexp::RegExpShared* RegExpSharedForCurrentZone(JSContext* aCx,
                                                   const irregexp::RegExpShared* aShared);

// Invoke(RegExpCreate(aPattern, aFlags), @@aSymbol, [aString, aExtra...]) for the String
// methods that are given a pattern that is not a regular expression.
[[nodiscard]] bool InvokeRegExpSymbolMethod(JSContext* aCx, JSString* aPattern, JSString* aFlags,
                                            uint32_t aSymbolCode, const JS::Value* aArgs,
                                            uint32_t aArgc, JS::Value* aResult);

// GetSubstitution: appends the replacement template aReplacement expanded for a match of
// aMatched at aPosition of aString, with aCaptures (undefined for unmatched groups) and
// aNamedCaptures (undefined without named groups) into *aResult.
[[nodiscard]] bool GetSubstitution(JSContext* aCx, JSString* aMatched, JSString* aString,
                                   uint32_t aPosition, const JS::Value* aCaptures,
                                   uint32_t aCaptureCount, const JS::Value& aNamedCaptures,
                                   JSString* aReplacement, JSString** aResult);

}  // namespace js

namespace JS {

// Checks a pattern's syntax under aFlags; a bad one sets *aError to the SyntaxError object
// (nothing left pending). False only for other failures.
[[nodiscard]] bool CheckRegExpSyntax(JSContext* aCx, const char16_t* aChars, size_t aLength,
                                     uint8_t aFlags, JS::Value* aError);
// exec without touching lastIndex or the legacy statics; *aResult null on no match.
[[nodiscard]] bool ExecuteRegExpNoStatics(JSContext* aCx, JSObject* aRegExp, JSString* aInput,
                                          size_t* aIndex, bool aTest, JS::Value* aResult);

}  // namespace JS

#endif  // JS_SRC_BUILTIN_REGEXP_H_
