// The live graph of the collector benchmark: one binary tree of depth 18 and 100 linked lists of
// 10^4 nodes, all reachable. Prints the time of one full collection in milliseconds.
function tree(depth) {
  const node = { left: null, right: null };
  if (depth > 1) {
    node.left = tree(depth - 1);
    node.right = tree(depth - 1);
  }
  return node;
}
function list(length) {
  let head = null;
  for (let i = 0; i < length; i++) head = { next: head };
  return head;
}
const live = { tree: tree(18), lists: [] };
for (let i = 0; i < 100; i++) live.lists.push(list(10000));
const collect = typeof gc === "function" ? gc : Duktape.gc;
collect();
const rounds = 5;
let total = 0;
for (let i = 0; i < rounds; i++) {
  const start = typeof performance !== "undefined" ? performance.now() : Date.now();
  collect();
  total += (typeof performance !== "undefined" ? performance.now() : Date.now()) - start;
}
print_(String(total / rounds));
function print_(text) {
  if (typeof console !== "undefined") console.log(text);
  else print(text);
}
if (live.lists.length !== 100) throw new Error("graph lost");
