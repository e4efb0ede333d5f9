var g = 1;
let l = 2;
g += l;
function f(a, b) {
  var v = a;
  let w = b;
  w = w + v;
  {
    let inner = w;
    inner++;
  }
  return typeof unbound + arguments.length;
}
function outer(p) {
  let captured = p;
  return function () { return captured + p; };
}
