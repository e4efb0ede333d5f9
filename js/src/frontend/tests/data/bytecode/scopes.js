function f() {
  let a = 1;
  a;
  a;
  {
    let b = a;
    let g = () => b;
    return g;
  }
}
function h(p) {
  with (p) { q = r; }
  eval("var z");
  return z;
}
let later = 1;
function early() { return later; }
