// A block function also binding a var: the function is made at the block's start and copied to
// the var where its declaration stands; the global one reaches the global through BindVar.
function local() {
  { function inner() {} }
  return inner;
}
{ function global() {} }
function shadowed() {
  let inner = 1;
  { function inner() {} }
}
// A sloppy direct eval keeps the body's lexical declarations in an environment of their own.
function withEval() {
  let x = 1;
  eval("");
  return x;
}
