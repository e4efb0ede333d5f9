switch (x) { case 1: a(); case 3: b(); break; default: c(); case 2: d(); }
switch (y) { case 1: a(); break; case "a": b(); }
switch (z) { case -1: a(); case 1: b(); }
