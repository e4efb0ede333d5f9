try { a(); } catch (e) { b(e); }
try { a(); } finally { c(); }
try { a(); } catch ({ message }) { b(message); } finally { c(); }
try { a(); } catch { b(); }
function f() {
  for (;;) {
    try {
      if (x) break;
      if (y) continue;
      return 1;
    } finally {
      c();
    }
  }
}
function g() {
  try { return a(); } finally { throw b; }
}
function h() {
  outer: for (;;) {
    try {
      try { break outer; } finally { c(); }
    } finally {
      d();
    }
  }
}
