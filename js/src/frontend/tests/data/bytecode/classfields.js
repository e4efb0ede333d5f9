class Fields {
  a = 1;
  ["b" + 1] = 2;
  static c = 3;
  static [Symbol.iterator] = 4;
  d;
  e = () => this.a;
  static { this.f = super.g; }
}
class DerivedFields extends Fields {
  x = 5;
  constructor() { super(); }
}
