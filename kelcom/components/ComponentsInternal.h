// Pieces shared by the files of the component family and nobody else.
#ifndef KELCOM_COMPONENTS_COMPONENTSINTERNAL_H_
#define KELCOM_COMPONENTS_COMPONENTSINTERNAL_H_

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::components::detail {

// An enumerator over its own list of strings: as 8-bit and 16-bit strings, and as simple
// enumerator elements made by the supports-cstring hook. Past the end it fails with
// BQ_ERROR_FAILURE.
RefPtr<bqIUTF8StringEnumerator> NewOwningCStringEnumerator(bqTArray<bqCString>&& aStrings);

}  // namespace halvane::components::detail

#endif  // KELCOM_COMPONENTS_COMPONENTSINTERNAL_H_
