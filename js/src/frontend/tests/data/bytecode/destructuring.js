var [a, , b = 1, ...rest] = xs;
let { p, q: { r } = {}, [k]: s, ...others } = o;
[x, y] = [y, x];
({ u, v: w.z, [key]: arr[0] } = o);
function params({ a, b }, [c, d] = [], ...[e]) { return a + b + c + d + e; }
for (const [k, v] of entries) f(k, v);
for ({ n } of list) ;
const [] = empty;
var [fa = function () {}] = [], { fb = () => fb } = {};
function params2(fc = function () {}) { return fc; }
