f(...args);
o.m(...args);
new C(...args);
f(1, ...a, 2, ...b);
var arr = [0, , ...a, 3];
