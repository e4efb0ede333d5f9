// The young-generation workload of the collector benchmark: 10^7 two-slot objects of which every
// hundredth is kept alive for a while (in a ring of 1000), the rest die at once. Prints the total
// time in milliseconds. Plain ES5, so that every peer engine runs it; node's scavenge pauses come
// from --trace-gc.
function now() {
  return typeof performance !== "undefined" ? performance.now() : Date.now();
}
var kept = [];
for (var i = 0; i < 1000; i++) kept.push(null);
var start = now();
var last = null;
for (var n = 0; n < 10000000; n++) {
  var o = { a: last, b: null };
  if (n % 100 === 0) kept[(n / 100) % 1000] = o;
  last = n % 2 ? null : o;
}
var text = String(now() - start);
if (typeof console !== "undefined") console.log(text);
else print(text);
