/*
 * Expands the BQ_IMPL_ISUPPORTS macro for the two in-memory stream classes.
 */
#include "kelcom/encoding/tests/TestStreams.h"

namespace encoding_test {

BQ_IMPL_ISUPPORTS(MemoryInputStream, bqIInputStream)
BQ_IMPL_ISUPPORTS(MemoryOutputStream, bqIOutputStream)

}  // namespace encoding_test
