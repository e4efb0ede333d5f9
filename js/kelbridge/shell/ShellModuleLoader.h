// The shell's module loader: a specifier resolves against the directory of the importing file,
// `with { type: "json" }` loads a JSON module, and each file is loaded once per run. It answers
// the engine's module load hook and sets import.meta.url.
#ifndef JS_KELBRIDGE_SHELL_SHELLMODULELOADER_H_
#define JS_KELBRIDGE_SHELL_SHELLMODULELOADER_H_

#include <string>

#include "js/src/gc/Roots.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace kbr {

// Installs the loader's hooks and its registry for one run; the registry is rooted while the
// loader lives.
class ShellModuleLoader {
 public:
  explicit ShellModuleLoader(JSContext* aCx);
  ~ShellModuleLoader();
  ShellModuleLoader(const ShellModuleLoader&) = delete;
  ShellModuleLoader& operator=(const ShellModuleLoader&) = delete;

  bool ok() const { return mOk; }

  // Loads, links and evaluates the module file at aPath. False with the exception pending when
  // loading, linking or evaluation failed.
  bool RunModule(const char* aPath, const std::string& aText);

 private:
  JSContext* mCx;
  // A null-prototype object from resolved path (and type) to module record.
  js::Rooted<JS::Value> mRegistry;
  bool mOk = false;
};

// The path a specifier names, seen from the file aReferrer (null or empty: the working
// directory): "./" and "../" segments are resolved.
std::string ResolveModulePath(const char* aReferrer, const std::string& aSpecifier);

}  // namespace kbr

#endif  // JS_KELBRIDGE_SHELL_SHELLMODULELOADER_H_
