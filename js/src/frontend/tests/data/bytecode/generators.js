function* g() { const x = yield 1; yield; return x; }
async function a() { const v = await f(); return v; }
async function* ag() { yield await f(); }
function* d(it) { const r = yield* it; return r; }
async function* ad(it) { yield* it; }
const arrow = async () => await 1;
async function p(x = f(), [y] = x) { return y; }
