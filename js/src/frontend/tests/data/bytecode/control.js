if (a) b(); else c();
if (a && b || c) e();
if (a ?? d) e();
x = a ? 1 : 2;
outer: for (var i = 0; i < 10; i++) {
  inner: while (true) {
    if (i) continue outer;
    break inner;
  }
}
do { x--; } while (x > 0);
switch (x) { case 1: y(); break; case "s": z(); default: w(); }
for (let j = 0, k = () => j; j < 2; j++) { g(() => j); }
