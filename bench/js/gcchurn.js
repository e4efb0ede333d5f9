// The churn graph of the collector benchmark: 1000 linked lists of 1000 nodes (10^6 live
// nodes); each of 10 rounds replaces 100 lists (10^5 nodes) and collects. Prints the median and
// the maximum pause and the total time of the collections in milliseconds ("median max total").
// Plain ES5, so that every peer engine runs it; node's own pauses come from --trace-gc.
function list(length) {
  var head = null;
  for (var i = 0; i < length; i++) head = { next: head, value: null };
  return head;
}
function now() {
  return typeof performance !== "undefined" ? performance.now() : Date.now();
}
var live = [];
for (var i = 0; i < 1000; i++) live.push(list(1000));
var collect = typeof gc === "function" ? gc : Duktape.gc;
collect();
var pauses = [];
var total = 0;
for (var r = 0; r < 10; r++) {
  for (var k = 0; k < 100; k++) live[(r * 100 + k) % 1000] = list(1000);
  var start = now();
  collect();
  var pause = now() - start;
  pauses.push(pause);
  total += pause;
}
pauses.sort(function (a, b) { return a - b; });
var text = String(pauses[5]) + " " + String(pauses[9]) + " " + String(total);
if (typeof console !== "undefined") console.log(text);
else print(text);
if (live.length !== 1000) throw new Error("graph lost");
