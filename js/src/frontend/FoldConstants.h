// Constant folding of a finished parse tree: operators over literals are evaluated, conditions
// of known truth become True or False, branches that can never run are removed when that hides
// no hoisted declaration, and logical chains are shortened. Folding never changes what the
// program does.
#ifndef JS_SRC_FRONTEND_FOLDCONSTANTS_H_
#define JS_SRC_FRONTEND_FOLDCONSTANTS_H_

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParseNode.h"
#include "js/src/frontend/ParserAtoms.h"

namespace js::frontend {

enum class Truth : uint8_t { Truthy = 0, Falsy = 1, Undetermined = 2 };

Truth Truthiness(const ParseNode* aNode);

// Folds the tree below *aRoot in place; false on out of memory or over-recursion (recorded on
// the context).
[[nodiscard]] bool FoldConstants(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                 ParseNode** aRoot, NodeArena* aArena);

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_FOLDCONSTANTS_H_
