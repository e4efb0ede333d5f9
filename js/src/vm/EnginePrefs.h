// The engine's process-wide switches, each a "javascript.options." preference with a built-in
// default. The embedding copies its preferences in before engine start-up, and again when they
// change, through SetEnginePref; engine code reads them with GetEnginePref. Until the preference
// service mirrors them, every switch holds its default.
#ifndef JS_SRC_VM_ENGINEPREFS_H_
#define JS_SRC_VM_ENGINEPREFS_H_

#include <stddef.h>
#include <stdint.h>

namespace js {

enum class EnginePref : uint32_t {
  atomics_wait_async,
  dom_alloc_site,
  ducktyped_errors,
  experimental_atomics_pause,
  experimental_capture_oom_stack_trace,
  experimental_error_capture_stack_trace,
  experimental_error_iserror,
  experimental_error_stack_trace_limit,
  experimental_explicit_resource_management,
  experimental_import_text,
  experimental_intl_locale_info,
  experimental_iterator_sequencing,
  experimental_joint_iteration,
  experimental_legacy_regexp,
  experimental_self_hosted_cache,
  experimental_source_phase_imports,
  experimental_source_phase_imports_test262_module_source,
  experimental_symbols_as_weakmap_keys,
  experimental_temporal,
  experimental_weakrefs_expose_cleanupSome,
  zod_regalloc,
  objectfuse_for_all_protos,
  objectfuse_for_global,
  objectfuse_for_js_builtin_ctors_protos,
  property_error_message_fix,
  site_based_pretenuring,
  tests_fuzzing_unsafe_pref,
  tests_uint32_pref,
  use_fdlibm_for_sin_cos_tan,
  warn_asmjs_deprecation,
  wasm_branch_hinting,
  wasm_call_ref_inlining,
  wasm_call_ref_inlining_percent,
  wasm_compact_imports,
  wasm_cont_stack_arena_capacity,
  wasm_cont_stack_size,
  wasm_components,
  wasm_custom_page_sizes,
  wasm_direct_inlining,
  wasm_disable_huge_memory,
  wasm_exception_force_stack_trace,
  wasm_inlining_level,
  wasm_js_promise_integration,
  wasm_lazy_tiering,
  wasm_lazy_tiering_level,
  wasm_lazy_tiering_synchronous,
  wasm_memory_control,
  wasm_memory_debugging,
  wasm_hlv_intgemm,
  wasm_relaxed_simd,
  wasm_simd_avx,
  wasm_stack_switching,
  wasm_test_serialization,
  wasm_trace_api,
  wasm_unroll_factor,
  wasm_unroll_loops,
  wasm_wide_arithmetic,
  Count,
};

enum class EnginePrefType : uint8_t { Bool, Uint32 };

struct EnginePrefInfo {
  const char* name;  // without the "javascript.options." prefix
  EnginePrefType type;
  uint32_t defaultValue;
};

constexpr const char kEnginePrefPrefix[] = "javascript.options.";

const EnginePrefInfo& GetEnginePrefInfo(EnginePref aPref);
uint32_t GetEnginePref(EnginePref aPref);
inline bool GetEnginePrefBool(EnginePref aPref) { return GetEnginePref(aPref) != 0; }
void SetEnginePref(EnginePref aPref, uint32_t aValue);
// Sets the switch named by a full preference name ("javascript.options.<name>"); false when
// the name is not one of the engine's. Booleans store 0 or 1.
bool SetEnginePrefByName(const char* aPrefName, uint32_t aValue);
// Puts every switch back to its default.
void ResetEnginePrefs();

}  // namespace js

#endif  // JS_SRC_VM_ENGINEPREFS_H_
