/*
 * Keeps one atomic 32-bit value per switch, next to a constant table of names, types and defaults;
 * the EnginePref enumerator indexes both. The values start as zero rather than as the defaults, so
 * the getter and the setter first make sure that the defaults have been copied in. Setting by name
 * strips the shared prefix, finds the row and ends in the same setter, where booleans are
 * normalised. The values themselves are relaxed; ordering comes from the initialised flag, which
 * is stored last with release and read with acquire.
 */
#include "js/src/vm/EnginePrefs.h"

#include <atomic>
#include <string.h>

namespace js {

namespace {

// Row order must follow the EnginePref enumerators, because the enumerator is the index. Names
// cannot be derived from the enumerators, since an underscore there may stand for a dot or a
// hyphen: tests_fuzzing_unsafe_pref is "tests.fuzzing-unsafe-pref".
constexpr EnginePrefInfo kEnginePrefs[] = {
    {"atomics_wait_async", EnginePrefType::Bool, 1u},
    {"dom_alloc_site", EnginePrefType::Bool, 1u},
    {"ducktyped_errors", EnginePrefType::Bool, 0u},
    {"experimental.atomics_pause", EnginePrefType::Bool, 1u},
    {"experimental.capture_oom_stack_trace", EnginePrefType::Bool, 1u},
    {"experimental.error_capture_stack_trace", EnginePrefType::Bool, 1u},
    {"experimental.error_iserror", EnginePrefType::Bool, 1u},
    {"experimental.error_stack_trace_limit", EnginePrefType::Bool, 1u},
    {"experimental.explicit_resource_management", EnginePrefType::Bool, 1u},
    {"experimental.import_text", EnginePrefType::Bool, 1u},
    {"experimental.intl_locale_info", EnginePrefType::Bool, 1u},
    {"experimental.iterator_sequencing", EnginePrefType::Bool, 1u},
    {"experimental.joint_iteration", EnginePrefType::Bool, 1u},
    {"experimental.legacy_regexp", EnginePrefType::Bool, 0u},
    {"experimental.self_hosted_cache", EnginePrefType::Bool, 0u},
    {"experimental.source_phase_imports", EnginePrefType::Bool, 1u},
    {"experimental.source_phase_imports.test262_module_source", EnginePrefType::Bool, 0u},
    {"experimental.symbols_as_weakmap_keys", EnginePrefType::Bool, 1u},
    {"experimental.temporal", EnginePrefType::Bool, 1u},
    {"experimental.weakrefs.expose_cleanupSome", EnginePrefType::Bool, 0u},
    {"zod.regalloc", EnginePrefType::Uint32, 0u},
    {"objectfuse_for_all_protos", EnginePrefType::Bool, 1u},
    {"objectfuse_for_global", EnginePrefType::Bool, 1u},
    {"objectfuse_for_js_builtin_ctors_protos", EnginePrefType::Bool, 1u},
    {"property_error_message_fix", EnginePrefType::Bool, 1u},
    {"site_based_pretenuring", EnginePrefType::Bool, 1u},
    {"tests.fuzzing-unsafe-pref", EnginePrefType::Bool, 0u},
    {"tests.uint32-pref", EnginePrefType::Uint32, 1u},
    {"use_fdlibm_for_sin_cos_tan", EnginePrefType::Bool, 0u},
    {"warn_asmjs_deprecation", EnginePrefType::Bool, 1u},
    {"wasm_branch_hinting", EnginePrefType::Bool, 1u},
    {"wasm_call_ref_inlining", EnginePrefType::Bool, 1u},
    {"wasm_call_ref_inlining_percent", EnginePrefType::Uint32, 40u},
    {"wasm_compact_imports", EnginePrefType::Bool, 0u},
    {"wasm_cont_stack_arena_capacity", EnginePrefType::Uint32, 8u},
    {"wasm_cont_stack_size", EnginePrefType::Uint32, 1048576u},
    {"wasm_components", EnginePrefType::Bool, 0u},
    {"wasm_custom_page_sizes", EnginePrefType::Bool, 0u},
    {"wasm_direct_inlining", EnginePrefType::Bool, 1u},
    {"wasm_disable_huge_memory", EnginePrefType::Bool, 0u},
    {"wasm_exception_force_stack_trace", EnginePrefType::Bool, 0u},
    {"wasm_inlining_level", EnginePrefType::Uint32, 5u},
    {"wasm_js_promise_integration", EnginePrefType::Bool, 1u},
    {"wasm_lazy_tiering", EnginePrefType::Bool, 1u},
    {"wasm_lazy_tiering_level", EnginePrefType::Uint32, 5u},
    {"wasm_lazy_tiering_synchronous", EnginePrefType::Bool, 0u},
    {"wasm_memory_control", EnginePrefType::Bool, 0u},
    {"wasm_memory_debugging", EnginePrefType::Bool, 0u},
    {"wasm_hlv_intgemm", EnginePrefType::Bool, 0u},
    {"wasm_relaxed_simd", EnginePrefType::Bool, 1u},
    {"wasm_simd_avx", EnginePrefType::Bool, 1u},
    {"wasm_stack_switching", EnginePrefType::Bool, 0u},
    {"wasm_test_serialization", EnginePrefType::Bool, 0u},
    {"wasm_trace_api", EnginePrefType::Bool, 0u},
    {"wasm_unroll_factor", EnginePrefType::Uint32, 3u},
    {"wasm_unroll_loops", EnginePrefType::Bool, 1u},
    {"wasm_wide_arithmetic", EnginePrefType::Bool, 0u},
};
// This catches a row added on one side only. Two rows in the wrong order still compile, and each
// switch would then read the other's default.
static_assert(sizeof(kEnginePrefs) / sizeof(kEnginePrefs[0]) == size_t(EnginePref::Count));

// Written by the embedding's main thread, read anywhere without a lock.
std::atomic<uint32_t> sValues[size_t(EnginePref::Count)] = {};
std::atomic<bool> sInitialised{false};

void EnsureDefaults() {
  // Pairs with the release store in ResetEnginePrefs: a thread that reads true here also sees the
  // defaults stored before it.
  if (!sInitialised.load(std::memory_order_acquire)) {
    ResetEnginePrefs();
  }
}

}  // namespace

// The argument must be a real switch; Count is one past the last row.
const EnginePrefInfo& GetEnginePrefInfo(EnginePref aPref) { return kEnginePrefs[size_t(aPref)]; }

uint32_t GetEnginePref(EnginePref aPref) {
  EnsureDefaults();
  return sValues[size_t(aPref)].load(std::memory_order_relaxed);
}

void SetEnginePref(EnginePref aPref, uint32_t aValue) {
  // The defaults have to go in before the new value. Otherwise the next read would find the flag
  // clear, load the defaults and overwrite what was just set.
  EnsureDefaults();
  const EnginePrefInfo& info = kEnginePrefs[size_t(aPref)];
  // A boolean given 7 is stored as 1, while a Uint32 switch given 7 keeps 7.
  sValues[size_t(aPref)].store(info.type == EnginePrefType::Bool ? uint32_t(aValue != 0) : aValue,
                               std::memory_order_relaxed);
}

bool SetEnginePrefByName(const char* aPrefName, uint32_t aValue) {
  // sizeof includes the terminating null, so the prefix length is 20 - 1 = 19.
  size_t prefixLength = sizeof(kEnginePrefPrefix) - 1;
  if (!aPrefName || strncmp(aPrefName, kEnginePrefPrefix, prefixLength) != 0) {
    return false;
  }
  const char* name = aPrefName + prefixLength;
  for (size_t i = 0; i < size_t(EnginePref::Count); ++i) {
    // The match is exact and case-sensitive: "javascript.options.wasm_simd_avx" is compared as
    // "wasm_simd_avx". A null name, another prefix or an unlisted name changes nothing.
    if (strcmp(kEnginePrefs[i].name, name) == 0) {
      SetEnginePref(EnginePref(i), aValue);
      return true;
    }
  }
  return false;
}

void ResetEnginePrefs() {
  for (size_t i = 0; i < size_t(EnginePref::Count); ++i) {
    sValues[i].store(kEnginePrefs[i].defaultValue, std::memory_order_relaxed);
  }
  // Stored after the loop, so the flag is not seen set for the first time before the values are
  // there.
  sInitialised.store(true, std::memory_order_release);
}

}  // namespace js
