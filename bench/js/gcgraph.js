// The live graph of the collector benchmark: one binary tree of depth 18 and 100 linked lists of
// 10^4 nodes, all reachable. Prints the mean time of one full collection in milliseconds.
// Plain ES5, so that every peer engine runs it.
function tree(depth) {
  var node = { left: null, right: null };
  if (depth > 1) {
    node.left = tree(depth - 1);
    node.right = tree(depth - 1);
  }
  return node;
}
function list(length) {
  var head = null;
  for (var i = 0; i < length; i++) head = { next: head };
  return head;
}
function now() {
  return typeof performance !== "undefined" ? performance.now() : Date.now();
}
var live = { tree: tree(18), lists: [] };
for (var i = 0; i < 100; i++) live.lists.push(list(10000));
var collect = typeof gc === "function" ? gc : Duktape.gc;
collect();
var rounds = 5;
var total = 0;
for (var r = 0; r < rounds; r++) {
  var start = now();
  collect();
  total += now() - start;
}
if (typeof console !== "undefined") console.log(String(total / rounds));
else print(String(total / rounds));
if (live.lists.length !== 100) throw new Error("graph lost");
