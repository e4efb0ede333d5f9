// The sweeping benchmark of the collector: the time of a full collection that finds 10^6 dead
// objects, and of one over 10^6 objects of which 30 % stay alive (spread over the whole heap).
// Prints "dead_ms sparse_ms". Plain ES5, so that every peer engine runs it.
function now() {
  return typeof performance !== "undefined" ? performance.now() : Date.now();
}
var collect = typeof gc === "function" ? gc : Duktape.gc;
var count = 1000000;
var i;
var garbage = [];
for (i = 0; i < count; i++) garbage.push({ a: null, b: null });
garbage = null;
var start = now();
collect();
var deadMs = now() - start;
var all = [];
for (i = 0; i < count; i++) all.push({ a: null, b: null });
var kept = [];
for (i = 0; i < count; i++) if (i % 10 < 3) kept.push(all[i]);
all = null;
start = now();
collect();
var sparseMs = now() - start;
var text = String(deadMs) + " " + String(sparseMs);
if (typeof console !== "undefined") console.log(text);
else print(text);
if (kept.length !== 300000) throw new Error("objects lost");
