// Helpers shared by the self-hosted library. Names not declared in the library are intrinsics:
// natives of the engine that script cannot reach or change.

// The function that does nothing, for callers that need a callable placeholder.
function NullFunction() {}

// ToPropertyKey's answer is usable as a property key as it stands.
function IsPropertyKey(argument) {
  var type = typeof argument;
  return type === "string" || type === "symbol";
}

// GetMethod(V, P): the callable at V[P], or undefined for null and undefined.
function GetMethod(V, P) {
  var func = V[P];
  if (IsNullOrUndefined(func)) {
    return undefined;
  }
  if (!IsCallable(func)) {
    ThrowTypeError(JSMSG_NOT_FUNCTION, typeof func);
  }
  return func;
}
