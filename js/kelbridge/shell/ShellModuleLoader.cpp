/*
 * Loads a script file's module graph synchronously and runs it. RunModule compiles and registers
 * the entry file, then starts the engine's graph load; the engine calls AnswerRequest for imports,
 * and LoadModule finds each module in the registry or reads, compiles and registers it. The load's
 * end comes back through GraphLoaded or GraphFailed into file-level variables, which RunModule
 * checks before linking and evaluating. The hooks carry no loader argument, so they reach the
 * registry through sRegistry, which is set only while a loader is installed.
 */
#include "js/kelbridge/shell/ShellModuleLoader.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <span>
#include <vector>

#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Modules.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/StringCreation.h"
#include "platform/hlvglue/Assertions.h"

namespace kbr {

namespace {

ShellModuleLoader* sLoader = nullptr;
// Unrooted: the object stays alive through the mRegistry root of the loader in sLoader.
JSObject* sRegistry = nullptr;

// Appends to *aText. False means fopen failed, with errno still holding the reason for
// ReportCantOpen.
bool ReadFile(const std::string& aPath, std::string* aText) {
  FILE* file = fopen(aPath.c_str(), "rb");
  if (!file) return false;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) aText->append(buffer, n);
  fclose(file);
  return true;
}

// Reads errno, so it must follow the failed open before another library call can overwrite it.
bool ReportCantOpen(JSContext* aCx, const std::string& aPath) {
  return js::ReportErrorNumberUTF8(aCx, JSMSG_CANT_OPEN, aPath.c_str(), strerror(errno));
}

// Null means either "not registered" or "the lookup threw"; the caller tells them apart by the
// pending exception.
JSObject* Lookup(JSContext* aCx, const std::string& aKey) {
  JS::Value v;
  if (!JS::GetObjectPropertyByName(aCx, sRegistry, aKey.c_str(), &v)) return nullptr;
  return v.IsObject() ? v.ToObjectOrNull() : nullptr;
}

// Keeps aModule in the registry under aKey, with its file name as its private value.
bool Register(JSContext* aCx, const std::string& aKey, JSObject* aModule,
              const std::string& aPath) {
  // Keeps the module alive while the name string and the key atom are allocated.
  js::Rooted<JS::Value> root(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(aModule));
  JSString* name = js::NewStringCopyUTF8N(aCx, std::span<const char>(aPath.data(), aPath.size()));
  if (!name) return false;
  // LoadModule reads this path back to resolve the module's own imports, and SetImportMeta exposes
  // it.
  JS::SetModulePrivate(aModule, JS::StringValue(name));
  JSAtom* keyAtom = js::Atomize(aCx, aKey.data(), aKey.size());
  js::ObjectOpResult result;
  return keyAtom && js::NativeDefineProperty(aCx, sRegistry->asNative(),
                                             js::PropertyKey::FromAtom(keyAtom),
                                             js::PropertyDescriptor::Data(root.get()), &result);
}

// Registers a new module before AnswerRequest hands it to the engine, so an import cycle finds the
// existing record instead of compiling the file again.
JSObject* LoadModule(JSContext* aCx, JSObject* aReferrer, const char* aReferrerName,
                     JSAtom* aSpecifier, JS::ModuleType aType) {
  std::string referrer = aReferrerName ? aReferrerName : "";
  // A referrer module's registered path takes precedence over aReferrerName, which serves when
  // there is no module or its private value is not a string.
  if (aReferrer) {
    JS::Value path = JS::GetModulePrivate(aReferrer);
    if (path.IsString()) referrer = js::StringToUtf8(path.ToString());
  }
  std::string path = ResolveModulePath(referrer.c_str(), js::StringToUtf8(aSpecifier));
  if (aType != JS::ModuleType::JavaScript && aType != JS::ModuleType::JSON &&
      aType != JS::ModuleType::Text) {
    (void)js::ReportErrorNumberASCII(aCx, JSMSG_BAD_MODULE_TYPE);
    return nullptr;
  }
  // A file imported as JSON, as text and as script code gives three modules.
  std::string key = aType == JS::ModuleType::JSON   ? path + "\n(json)"
                    : aType == JS::ModuleType::Text ? path + "\n(text)"
                                                    : path;
  if (JSObject* known = Lookup(aCx, key)) return known;
  // Without this check a failed lookup would be taken for a missing entry and the file loaded with
  // an exception pending.
  if (aCx->IsExceptionPending()) return nullptr;
  std::string text;
  if (!ReadFile(path, &text)) {
    (void)ReportCantOpen(aCx, path);
    return nullptr;
  }
  JS::CompileOptions options;
  options.fileName = path.c_str();
  options.lineno = 1;
  JSObject* module = nullptr;
  if (aType == JS::ModuleType::Text) {
    // A text module's only export, "default", is the file's text.
    JSString* string =
        js::NewStringCopyUTF8N(aCx, std::span<const char>(text.data(), text.size()));
    module = string ? JS::CreateDefaultExportModule(aCx, JS::StringValue(string)) : nullptr;
  } else if (aType == JS::ModuleType::JSON) {
    module = JS::CompileJsonModuleUtf8(aCx, options, text.data(), text.size());
  } else {
    module = JS::CompileModuleUtf8(aCx, options, text.data(), text.size());
  }
  if (!module || !Register(aCx, key, module, path)) return nullptr;
  return module;
}

// Answers each request before returning: the module is read and compiled at once.
bool AnswerRequest(JSContext* aCx, JSObject* aReferrer, const char* aReferrerName,
                   JSAtom* aSpecifier, JS::ModuleType aType, const JS::Value&,
                   const JS::Value& aPayload) {
  // Loading allocates, so the payload and the referrer are rooted here and read back from their
  // roots afterwards.
  js::Rooted<JS::Value> payload(aCx->runtime(), js::RootKind::Value, aPayload);
  js::Rooted<JS::Value> referrer(aCx->runtime(), js::RootKind::Value,
                                 aReferrer ? JS::ObjectValue(aReferrer) : JS::NullValue());
  JSObject* module = LoadModule(aCx, aReferrer, aReferrerName, aSpecifier, aType);
  if (!module) return false;
  return JS::FinishLoadingImportedModule(aCx, referrer.get().ToObjectOrNull(), aSpecifier, aType,
                                         payload.get(), module, true);
}

// How the graph load of the file being run ended.
enum class LoadOutcome { Pending, Loaded, Failed };
LoadOutcome sOutcome = LoadOutcome::Pending;
// Points at RunModule's local root during the load call and is null otherwise.
js::Rooted<JS::Value>* sLoadError = nullptr;

bool GraphLoaded(JSContext*, const JS::Value&) {
  sOutcome = LoadOutcome::Loaded;
  return true;
}

// Returns true because the failure is only recorded here; RunModule makes it the pending
// exception.
bool GraphFailed(JSContext*, const JS::Value&, const JS::Value& aError) {
  sOutcome = LoadOutcome::Failed;
  if (sLoadError) sLoadError->set(aError);
  return true;
}

// The url is the resolved path itself, such as "lib/a.js", with no scheme added.
bool SetImportMeta(JSContext* aCx, JSObject* aModule, JSObject* aMeta) {
  JS::Value path = JS::GetModulePrivate(aModule);
  js::ObjectOpResult result;
  JSAtom* url = js::Atomize(aCx, "url", 3);
  return url && js::NativeDefineProperty(aCx, aMeta->asNative(), js::PropertyKey::FromAtom(url),
                                         js::PropertyDescriptor::Data(path), &result);
}

}  // namespace

// Works on the text alone, without touching the file system. From "a/b/c.js", "../d.js" joins to
// "a/b/../d.js" and gives "a/d.js". A bare "x.js" is treated like "./x.js".
std::string ResolveModulePath(const char* aReferrer, const std::string& aSpecifier) {
  std::string joined;
  if (!aSpecifier.empty() && aSpecifier[0] == '/') {
    joined = aSpecifier;
  } else {
    std::string base = aReferrer ? aReferrer : "";
    size_t slash = base.rfind('/');
    joined = slash == std::string::npos ? aSpecifier : base.substr(0, slash + 1) + aSpecifier;
  }
  bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets an empty path or a trailing slash yield one last empty segment, which is dropped;
  // start then passes the size and the loop ends.
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      // A leading ".." has nothing to remove: a relative "../x.js" keeps it, while "/../x.js"
      // becomes "/x.js".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string path = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

ShellModuleLoader::ShellModuleLoader(JSContext* aCx)
    : mCx(aCx), mRegistry(aCx->runtime(), js::RootKind::Value, JS::UndefinedValue()) {
  // With no prototype, a file called "toString" cannot match an inherited property.
  js::NativeObject* registry = js::NewPlainObjectWithProto(aCx, nullptr);
  // Leaves mOk false and the hooks untouched; the caller has to check ok().
  if (!registry) return;
  mRegistry.set(JS::ObjectValue(registry));
  sLoader = this;
  sRegistry = registry;
  JS::SetLoadImportedModuleHook(aCx, AnswerRequest);
  JS::SetModuleMetadataHook(aCx, SetImportMeta);
  mOk = true;
}

ShellModuleLoader::~ShellModuleLoader() {
  // A loader that failed to construct, or was replaced by a later one, must not remove the hooks
  // of the current loader.
  if (sLoader != this) return;
  JS::SetLoadImportedModuleHook(mCx, nullptr);
  JS::SetModuleMetadataHook(mCx, nullptr);
  sLoader = nullptr;
  sRegistry = nullptr;
}

bool ShellModuleLoader::RunModule(const char* aPath, const std::string& aText,
                                  JS::Value* aPromise) {
  // Normalizing turns "./a.js" into "a.js", the key an import of the entry file from its own graph
  // will look up.
  std::string path = ResolveModulePath(nullptr, aPath);
  JS::CompileOptions options;
  options.fileName = path.c_str();
  options.lineno = 1;
  JSObject* module = JS::CompileModuleUtf8(mCx, options, aText.data(), aText.size());
  if (!module) return false;
  js::Rooted<JS::Value> root(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(module));
  if (!Register(mCx, path, module, path)) return false;
  // Every request is answered during the load, so it has ended when the call returns.
  js::Rooted<JS::Value> error(mCx->runtime(), js::RootKind::Value, JS::UndefinedValue());
  // The variable outlives a call, so a previous run's result has to be cleared first.
  sOutcome = LoadOutcome::Pending;
  sLoadError = &error;
  bool started = JS::LoadRequestedModulesWithCallbacks(mCx, module, JS::UndefinedValue(),
                                                       GraphLoaded, GraphFailed);
  // Cleared before any return, since error is a local of this call.
  sLoadError = nullptr;
  if (!started) return false;
  if (sOutcome == LoadOutcome::Failed) {
    mCx->SetPendingExceptionAndStack(error.get(), nullptr);
    return false;
  }
  // Pending here would mean that a request went unanswered, and linking needs the whole graph.
  HLV_RELEASE_ASSERT(sOutcome == LoadOutcome::Loaded);
  JS::Value promise;
  // Linking must succeed before evaluation; *aPromise is written only when both calls do.
  if (!JS::LinkModule(mCx, module) || !JS::EvaluateModule(mCx, module, &promise)) return false;
  *aPromise = promise;
  return true;
}

}  // namespace kbr
