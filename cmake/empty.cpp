// The engine library is made of its component families; this unit only gives the target a source.
