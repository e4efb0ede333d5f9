class Base {}
class Derived extends Base {
  constructor(a) {
    super(a, 2);
    this.a = a;
  }
  m() { return super.m() + super.x + super[this.a]; }
  static s() { return super.s; }
}
class Implicit extends Base {}
var Arrow = class extends Base {
  constructor() { (() => super())(); return this; }
};
class Null extends null {}
var o = {
  __proto__: Base.prototype,
  m(k) { super.x = 1; super[k] += 2; return super.y++; },
};
class Deletes extends Base {
  m(k) { delete super.x; return delete super[k]; }
}
