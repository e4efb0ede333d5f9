function f() {
  {
    use(b);
    use(b);
    let b = 1;
    use(b);
  }
  if (c) {
    use(d);
  }
  use(d);
  let c = 0, d = 1;
  const k = 2;
  k = 3;
}
