// self-hosted
// Free names and the library's own top-level names are intrinsics; locals stay local.
var shared = ToObject(0);
function Helper(x) { return x; }
function UsesNames(v) {
  var local = Helper(v);
  shared = local;
  return typeof IsCallable === "function" ? undefined : std_Math_max(local, shared);
}
