function defaults(a, b = a + 1, ...rest) {
  return rest.length + b;
}
function hoisting() {
  return inner();
  function inner() { return 1; }
}
function arrows() {
  return () => this.x + new.target;
}
var named = function self(n) { return n ? self(n - 1) : 0; };
function assign(o) {
  o.x += 1;
  o[0] ||= 2;
  x ??= 3;
  y &&= 4;
  let z = 0;
  z **= 2;
  return o.x++;
}
function count() { return arguments.length; }
function both() { return arguments.length + arguments[0]; }
var counter = function tick(n) { return () => tick; };
function bodyVars(a, g = () => a) { var a; var b = 1; return g() + a + b; }
function bodyEnvironment(a = 0) { var v = a; return () => v; }
