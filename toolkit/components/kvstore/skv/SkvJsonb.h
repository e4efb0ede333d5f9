// SQLite's binary JSON format (JSONB) for SQLite versions that lack it: an encoder of JSON text,
// a reader that turns JSONB (or JSON text) back into minified JSON text, and the SQL functions
// jsonb(), json() and octet_length() that the key-value store registers on its own connections
// when the linked SQLite is older than 3.45.
//
// Each JSONB element is a header (type in the low four bits, payload size or a size code in the
// high four) and its payload; numbers and strings keep their JSON source text, so json(jsonb(x))
// equals SQLite's own minified json(x).
#ifndef TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVJSONB_H_
#define TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVJSONB_H_

#include <string>
#include <string_view>

struct sqlite3;

namespace halvane::skv {

// Appends the JSONB form of strict JSON text to aOut; false for malformed text (nesting deeper
// than 1000, control characters in strings and trailing content included).
bool JsonTextToJsonb(std::string_view aText, std::string* aOut);
// Appends the minified JSON text of one JSONB element filling aBlob; false when it is malformed.
bool JsonbToJsonText(std::string_view aBlob, std::string* aOut);

// Registers jsonb(), json() and octet_length() on aDb when sqlite3_libversion_number() is below
// 3045000, otherwise leaves SQLite's own. Returns an SQLite result code.
int RegisterJsonFunctions(sqlite3* aDb);

}  // namespace halvane::skv

#endif  // TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVJSONB_H_
