/*
 * Tests the records behind the resolver's cache and the queues that move them along. A record is
 * found by its key, becomes usable through an expiration and a result, waits in a queue by
 * priority and ends in an eviction queue that also removes it from the table. The tests pass
 * explicit times, so expiry is checked at exact seconds without waiting. Queue order and the links
 * between records matter: a record may be in only one list at a time, which the last test confirms
 * by a crash.
 */
#include <gtest/gtest.h>

#include "modules/libpref/store/Preferences.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/HostRecord.h"
#include "vazazar/dns/tests/DnsTestSupport.h"

namespace halvane::net {
namespace {

using testing::DnsTest;

// Counts from a base of 1000 seconds, which keeps At(0) clear of zero ticks and small negative
// offsets valid after the unsigned cast.
TimeStamp At(int64_t aSeconds) {
  return TimeStamp::FromRawTicks(uint64_t(SecondsToTicks(1000 + aSeconds)));
}

HostRecordKey Key(const char* aHost, uint32_t aFlags = 0, uint16_t aType = 0) {
  HostRecordKey key;
  key.host = aHost;
  key.flags = aFlags;
  key.type = aType;
  return key;
}

class HostRecordTest : public DnsTest {};

TEST_F(HostRecordTest, ExpirationLastsAtLeastAMinute) {
  // The end of each span is exclusive, and valid plus grace is raised to at least 60 seconds. With
  // 10 and 20 the record is valid through second 9 and would leave its grace at 30, but stays in
  // it until 60. With 120 and 600 the sum is already larger, so it expires at 720.
  struct Row {
    uint32_t valid, grace;
    int64_t at;
    ExpirationStatus expected;
  } rows[] = {
      {10, 20, 9, ExpirationStatus::Valid},       {10, 20, 10, ExpirationStatus::Grace},
      {10, 20, 59, ExpirationStatus::Grace},      {10, 20, 60, ExpirationStatus::Expired},
      {60, 0, 59, ExpirationStatus::Valid},       {60, 0, 60, ExpirationStatus::Expired},
      {0, 0, 0, ExpirationStatus::Grace},         {120, 600, 700, ExpirationStatus::Grace},
      {120, 600, 720, ExpirationStatus::Expired},
  };
  for (const Row& row : rows) {
    RefPtr<HostAddrRecord> record = new HostAddrRecord(Key("a.test"));
    // A new record without an expiration counts as expired.
    EXPECT_EQ(record->CheckExpiration(At(0)), ExpirationStatus::Expired);
    record->SetExpiration(At(0), row.valid, row.grace);
    // The minimum applies to the lifetime only; ttl keeps the value passed in, 10 and not 60.
    EXPECT_EQ(record->ttl, row.valid);
    EXPECT_EQ(record->CheckExpiration(At(row.at)), row.expected)
        << row.valid << "/" << row.grace << " at " << row.at;
  }
}

TEST_F(HostRecordTest, KeysShareRecordsUnlessTheTRRFlagsDiffer) {
  // Flags a and b go into two keys for the same host. Cache bypass, priority and speculation do
  // not separate records. The TRR flags and the IP hint do, and the canonical-name flag does so
  // only while the preference is off.
  struct Row {
    uint32_t a, b;
    bool canonAlways;
    bool same;
  } rows[] = {
      {0, RESOLVE_CANONICAL_NAME, true, true},
      {0, RESOLVE_BYPASS_CACHE, true, true},
      {0, RESOLVE_PRIORITY_LOW | RESOLVE_SPECULATE, true, true},
      {0, RESOLVE_DISABLE_TRR, true, false},
      {0, RESOLVE_TRR_DISABLED_MODE, true, false},
      {0, RESOLVE_IP_HINT, true, false},
      {0, RESOLVE_CANONICAL_NAME, false, false},
  };
  for (const Row& row : rows) {
    // Set before the keys are built and compared, because the preference decides whether the
    // canonical-name flag counts.
    ASSERT_EQ(Preferences::SetBoolValue("network.dns.always_ai_canonname", row.canonAlways), BQ_OK);
    const HostRecordKey a = Key("h.test", row.a), b = Key("h.test", row.b);
    EXPECT_EQ(a == b, row.same) << std::hex << row.a << " " << row.b;
    // Equal keys must have equal hashes or a table lookup would miss them. Different keys may
    // collide, so nothing is checked for them.
    if (row.same) {
      EXPECT_EQ(a.Hash(), b.Hash());
    }
  }
  HostRecordKey pb = Key("h.test");
  pb.pb = true;
  EXPECT_TRUE(pb == Key("h.test")) << "private browsing is part of the origin suffix";
  HostRecordKey suffixed = Key("h.test");
  suffixed.originSuffix = "^privateBrowsingId=1";
  EXPECT_FALSE(suffixed == Key("h.test"));
  EXPECT_FALSE(Key("h.test", 0, 16) == Key("h.test"));
  HostRecordKey text = Key("h.test", 0x2, 65);
  text.af = 23;
  text.pb = true;
  text.trrServer = "https://doh.test/";
  // The text consists of type, flags in hex, family, private browsing as 0 or 1, and the TRR
  // server. The host is not part of it.
  EXPECT_EQ(text.Text(), "65|0x2|23|1|https://doh.test/");
}

TEST_F(HostRecordTest, UsableResults) {
  // A negative record is usable only for a request below high priority, and only until it expires:
  // at second 1 flags 0 are turned down and medium is accepted, while at 61 medium is turned down
  // as well.
  RefPtr<HostAddrRecord> negative = new HostAddrRecord(Key("n.test"));
  negative->negative = true;
  negative->SetExpiration(At(0), 60, 0);
  EXPECT_FALSE(negative->HasUsableResult(At(1), 0)) << "high priority never takes a negative";
  EXPECT_TRUE(negative->HasUsableResult(At(1), RESOLVE_PRIORITY_MEDIUM));
  EXPECT_FALSE(negative->HasUsableResult(At(61), RESOLVE_PRIORITY_MEDIUM));

  // Unexpired, but with neither addresses nor the negative mark, so there is nothing to hand out.
  RefPtr<HostAddrRecord> empty = new HostAddrRecord(Key("e.test"));
  empty->SetExpiration(At(0), 60, 0);
  EXPECT_FALSE(empty->HasUsableResult(At(1), 0));

  RefPtr<HostTypeRecord> byType = new HostTypeRecord(Key("t.test", 0, 16));
  byType->SetExpiration(At(0), 60, 0);
  EXPECT_FALSE(byType->HasUsableResult(At(1), 0)) << "no results and not negative";
  byType->results.kind = ByTypeResults::Kind::TXT;
  EXPECT_TRUE(byType->HasUsableResult(At(1), 0));
}

TEST_F(HostRecordTest, UnusableListMatchesDuplicatesAndResets) {
  RefPtr<HostAddrRecord> record = new HostAddrRecord(Key("u.test"));
  NetAddr a, b;
  ASSERT_EQ(ParseNetAddr("10.0.0.1", 0, &a), BQ_OK);
  ASSERT_EQ(ParseNetAddr("10.0.0.2", 443, &b), BQ_OK);
  // The list is used under the record's addrInfoLock, which is held here until the end of the
  // test.
  halvane::detail::MutexAutoLock lock(record->addrInfoLock);
  EXPECT_FALSE(record->IsAddressBlocklisted(a));
  record->AddUnusable(a);
  // Adding does not look for duplicates, hence two entries after adding the same address twice;
  // the lookup is not affected.
  record->AddUnusable(a);
  EXPECT_EQ(record->unusable.size(), 2u);
  EXPECT_TRUE(record->IsAddressBlocklisted(a));
  EXPECT_FALSE(record->IsAddressBlocklisted(b));
  record->AddUnusable(NetAddr());  // no text: not listed
  EXPECT_EQ(record->unusable.size(), 2u);
  record->ResetUnusableList();
  EXPECT_FALSE(record->IsAddressBlocklisted(a));
}

TEST_F(HostRecordTest, QueuesByPriorityAndEviction) {
  HostLookupQueues queues;
  RecordTable table;
  // Puts the record into the table under its key and returns it too, so a test can still use a
  // record that eviction has removed from the table.
  auto make = [&](const char* aHost) {
    RefPtr<HostRecord> record = new HostAddrRecord(Key(aHost));
    table[Key(aHost)] = record;
    return record;
  };
  RefPtr<HostRecord> low = make("low.test"), medium = make("medium.test"), high = make("high.test");
  // No priority flag means high. The second call sets both medium and low.
  queues.Insert(low, RESOLVE_PRIORITY_LOW);
  queues.Insert(medium, RESOLVE_PRIORITY_MEDIUM | RESOLVE_PRIORITY_LOW);
  EXPECT_EQ(queues.PendingCount(), 2u);
  // Asking for high priority only must leave the other queues alone, so the count stays at 2.
  EXPECT_FALSE(queues.TakeNext(true)) << "nothing high";
  EXPECT_EQ(queues.PendingCount(), 2u);
  // Moves a record that is already queued; the count does not change, and the record is now the
  // one found by the high-only request.
  queues.MoveToPriority(low, 0);
  EXPECT_EQ(queues.PendingCount(), 2u);
  EXPECT_EQ(queues.TakeNext(true), low);
  EXPECT_EQ(queues.TakeNext(false), medium);
  EXPECT_FALSE(queues.TakeNext(false));
  EXPECT_EQ(queues.PendingCount(), 0u);

  // A full eviction queue drops its oldest record from the table.
  queues.PushToEvictionQueue(low, 2, table);
  // The limit is 2, so the third push makes "low.test" the oldest one too many and its table entry
  // goes. "medium.test" and "high.test" stay.
  queues.PushToEvictionQueue(medium, 2, table);
  queues.PushToEvictionQueue(high, 2, table);
  EXPECT_EQ(queues.EvictionCount(), 2u);
  EXPECT_EQ(table.count(Key("low.test")), 0u);
  EXPECT_EQ(table.count(Key("medium.test")), 1u);
  // Queued as pending and not for eviction, so the flush removes the other two and leaves this one
  // in the table.
  queues.Insert(make("pending.test"), 0);
  queues.FlushEvictionQueue(table);
  EXPECT_EQ(queues.EvictionCount(), 0u);
  EXPECT_EQ(table.size(), 1u) << "only the pending record stays";
  std::vector<std::string> cancelled;
  // The callback sees each pending record, and the queues are empty afterwards.
  queues.CancelAndClear([&](HostRecord* aRecord) { cancelled.push_back(aRecord->host); });
  EXPECT_EQ(cancelled, std::vector<std::string>{"pending.test"});
  EXPECT_EQ(queues.PendingCount(), 0u);
}

TEST_F(HostRecordTest, InsertingALinkedRecordStops) {
  // gtest runs the block in a child process and matches its error output against the pattern,
  // where the doubled backslashes make the parentheses literal. The first Insert links the record;
  // the second finds it linked and hits the release assertion.
  EXPECT_DEATH(
      {
        HostLookupQueues queues;
        RefPtr<HostRecord> record = new HostAddrRecord(Key("twice.test"));
        queues.Insert(record, 0);
        queues.Insert(record, 0);
      },
      "HLV_RELEASE_ASSERT\\(!listElem->isInList\\(\\)\\)");
}

}  // namespace
}  // namespace halvane::net
