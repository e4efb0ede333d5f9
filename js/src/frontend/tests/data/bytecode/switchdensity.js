switch (a) { case 1: f(); case 2: case 3: case 4: case 6: g(); }
switch (b) { case 1: case 2: case 3: case 10: f(); }
switch (c) { case 1: f(); default: g(); case 2: h(); }
switch (d) { case 1: f(); case 1: g(); }
switch (e) { case 32767: f(); case 32768: g(); }
switch (s) { case "a": f(); default: g(); case "b": h(); }
