for (var k in o) f(k);
for (let k in o) { g(() => k); }
for (x of xs) f(x);
function first(xs) { for (const x of xs) { if (x) return x; } return null; }
function nested(a, b) {
  for (const x of a) {
    for (const y of b) {
      if (y) break;
      if (x) continue;
      if (x === y) break;
    }
  }
}
function labelled(a, b) {
  outer: for (const x of a) { for (const y of b) { continue outer; } }
}
async function each(it) { for await (const v of it) f(v); }
function* relay(xs) { for (const x of xs) yield x; }
