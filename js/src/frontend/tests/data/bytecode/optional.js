a?.b.c(d);
a?.[b]?.();
delete a?.b;
delete a?.b.c;
delete a?.[b];
