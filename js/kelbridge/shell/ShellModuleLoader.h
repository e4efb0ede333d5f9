// The shell's module loader: a specifier resolves against the directory of the importing file,
// `with { type: "json" }` loads a JSON module, and each file is loaded once per run. It answers
// each request of the engine's module load hook before the hook returns, runs a file's graph
// load with the load's resolve and reject callbacks, and sets import.meta.url.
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

  // Loads, links and starts evaluating the module file at aPath; *aPromise is the promise of its
  // evaluation, settled once the jobs of a module graph that awaits have run. False with the
  // exception pending when loading or linking failed.
  bool RunModule(const char* aPath, const std::string& aText, JS::Value* aPromise);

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
