// Allocation sites: where nursery cells are allocated and how many of them survived, the state
// the pretenuring pass gives a site from those counts, and the filter of the pretenuring report.
#ifndef JS_SRC_GC_ALLOCSITE_H_
#define JS_SRC_GC_ALLOCSITE_H_

#include <stdint.h>

#include "js/src/gc/GCTables.h"

namespace JS {
class Zone;
}

namespace js::gc {

// A site is listed for the pretenuring pass when its nursery allocations reach this count.
constexpr uint32_t kSiteListThreshold = 200;

// Where cells are allocated and how many of them survived; one per allocation site of a zone.
// A site whose allocations nearly all survive becomes LongLived and allocates tenured from then
// on; one whose allocations mostly die becomes ShortLived.
enum class SiteKind : uint8_t { Normal = 0, Unknown = 1, Optimized = 2, Missing = 3, Tenuring = 4 };
enum class SiteState : uint8_t { Unknown = 0, LongLived = 1, ShortLived = 2 };
struct alignas(8) AllocSite {
  explicit AllocSite(JS::Zone* aZone, JS::TraceKind aKind = JS::TraceKind::Object,
                     SiteKind aSiteKind = SiteKind::Normal)
      : zone(aZone), traceKind(aKind), kind(aSiteKind) {}
  JS::Zone* zone;
  JS::TraceKind traceKind;
  SiteKind kind;
  SiteState state = SiteState::Unknown;
  uint8_t invalidationCount = 0;
  uint32_t nurseryAllocCount = 0;
  uint32_t nurseryPromotedCount = 0;
  // Linked on the nursery's list of sites that allocated this cycle.
  AllocSite* nextNurseryAllocated = nullptr;
  bool listed = false;

  // The state rule for a promotion rate: 90 % or more promoted moves Unknown to LongLived and
  // ShortLived back to Unknown; less moves Unknown to ShortLived and LongLived back to Unknown.
  void applyPromotionRate(double aRate);
  // Above aAttentionThreshold allocations the rate decides the state; the counts are cleared.
  // 1 when the site became LongLived, else 0.
  int evaluate(uint32_t aAttentionThreshold);
};

// Which sites the pretenuring report lists.
struct AllocSiteFilter {
  uint64_t minimumCount = 0;
  uint8_t siteKindMask = 0;
  uint8_t traceKindMask = 0;
  uint8_t stateMask = 0;
  bool enabled = false;
  // Comma-separated tokens, each a prefix of a keyword ("normal", "unknown", "optimized",
  // "missing", "object", "string", "bigint", "longlived", "shortlived") or a decimal minimum
  // count; false for any other token.
  [[nodiscard]] bool parse(const char* aText);
  bool matches(const AllocSite& aSite) const;
};

}  // namespace js::gc

#endif  // JS_SRC_GC_ALLOCSITE_H_
