// Names of result codes: the static table of named codes and the text of any code for log lines
// and error reports.
#ifndef KELCOM_CONTAINERS_RESULTCODES_H_
#define KELCOM_CONTAINERS_RESULTCODES_H_

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

// The static name of a named code, or null when the table has no row for it.
const char* ResultCodeNameTable(bqresult aCode);
// A second entry to the same lookup, kept for callers that bind to it by that name.
const char* ResultCodeNameTableAlias(bqresult aCode);

// Replaces aOut with the code's name, or for an unnamed code with
// "BQ_ERROR_GENERATE_FAILURE(module, code)" / "BQ_ERROR_GENERATE_SUCCESS(module, code)" in decimal.
// Security-module codes name the module as BQ_ERROR_MODULE_SECURITY.
void ResultCodeToName(bqresult aCode, bqACString& aOut);
// The same text as a new string.
bqAutoCString ResultCodeToString(bqresult aCode);

#endif  // KELCOM_CONTAINERS_RESULTCODES_H_
