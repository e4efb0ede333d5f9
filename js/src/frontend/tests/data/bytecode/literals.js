var o = { a: 1, "b": 2, 3: 4, [k]: 5, ...rest, __proto__: p };
var acc = { get x() { return 1; }, set x(v) {}, [k]: function () {}, m() {} };
var named = { f: function () {}, g: () => {} };
var arr = [1, , 3, ...more, 5];
tag`a${b}c`;
var self = function () { return self; };
