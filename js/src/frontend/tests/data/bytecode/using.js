{ using a = f(), b = null; g(a); }
for (using x of a) f(x);
async function h() { await using r = f(); return r; }
