class Point {
  constructor(x, y) { this.x = x; this.y = y; }
  norm() { return this.x * this.x + this.y * this.y; }
  get size() { return 2; }
  set size(v) {}
  static origin() { return new Point(0, 0); }
  ["com" + "puted"]() {}
  static 7() {}
}
var Anon = class {};
