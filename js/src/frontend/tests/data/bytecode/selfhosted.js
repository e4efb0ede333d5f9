// self-hosted
function ArrayThing(a, f) {
  var n = ToNumeric(a.length);
  callFunction(f, a, n, 1);
  if (hasOwn("x", a)) DefineDataProperty(a, "x", ToString(n));
  var C = GetBuiltinConstructor("Promise");
  var s = GetBuiltinSymbol("iterator");
  var i = GetArgument(0) + ArgumentsLength();
  for (var v of allowContentIter(a)) IteratorClose(v);
  return constructContentFunction(C, C, f) ?? IsNullOrUndefined(s);
}
function* Gen(g, x) { return resumeGenerator(g, x, "throw"); }
SetIsInlinableLargeFunction();
function Iterate(o, m, it, next) {
  for (var a of allowContentIterWith(o, m)) ;
  for (var b of allowContentIterWithNext(it, next)) ;
  for (var c of allowContentIter(o)) ;
}
