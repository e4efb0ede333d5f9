class Priv {
  #x = 1;
  #m() { return this.#x; }
  get #g() { return this.#x; }
  set #g(v) { this.#x = v; }
  set #only(v) {}
  static #s() {}
  static #sf = 2;
  test(o) { return this.#m() + this.#g + (#x in o) + Priv.#sf; }
}
class Counter {
  #n = 0;
  inc() { return this.#n++; }
}
class Targets extends Object {
  #y;
  #p() {}
  m(o) {
    [this.#y] = [1];
    this.#y ??= 2;
    this.#p ||= 3;
    super.z &&= 4;
    [super.w] = [5];
    return o?.#y;
  }
}
class Outer {
  #m() {}
  static Inner = class {
    #n() {}
    test(o) { return o.#m(); }
  };
}
