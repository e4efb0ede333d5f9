/*
 * Supplies the reference counting and interface lookup of the 64-bit value holder.
 */
#include "kelcom/services/bqISupportsPrimitives.h"

BQ_IMPL_ISUPPORTS(bqSupportsRAZovu64, bqISupportsRAZovu64)
