/*
 * Checks the interface records that reflection reads at run time: names, IDs, parents, method
 * slots, parameters, constants and value sizes. Two table sets are involved. The engine's set is
 * reached through the static lookups of bqKELTInterfaceRecord and compared with the IDs and
 * enumerators compiled into the C++ declarations, while kKELTTestTables, reached through
 * TestInterface, supplies small interfaces whose exact shape the tests know. Lookups give pointers
 * to records inside constant tables, so many checks compare addresses instead of contents. The
 * tests change no shared state and can run in any order.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "extensions/permissions/bqIPermissionManager.h"
#include "intl/locale/hlvILocaleService.h"
#include "intl/locale/hlvIOSPreferences.h"
#include "intl/strres/bqIStringBundle.h"
#include "kelcom/components/SmallComponents.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/ds/bqHashPropertyBag.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/reflect/bqIVariant.h"
#include "kelcom/reflect/bqKELTInfo.h"
#include "kelcom/reflect/bqSimpleEnumerator.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIWindowsRegKey.h"
#include "kelcom/streams/bqISafeOutputStream.h"
#include "kelcom/threads/bqIRunnable.h"
#include "security/manager/certstorage/bqICertStorageCallback.h"
#include "storage/hlvIStorage.h"
#include "toolkit/addons/bqIJSRAIIHelper.h"
#include "toolkit/components/backgroundtasks/bqIBackgroundTasks.h"
#include "toolkit/components/processtools/bqIProcessToolsService.h"
#include "toolkit/components/remote/bqIRemoteService.h"
#include "toolkit/startupcache/bqIStartupCacheInfo.h"
#include "toolkit/vre/bqICommandLine.h"
#include "toolkit/vre/bqIRuntimeInfo.h"
#include "toolkit/vre/bqIUpdates.h"
#include "vazazar/base/bqIRequest.h"
#include "vazazar/base/bqIThreadRetargetable.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqIURLParser.h"
#include "vazazar/base/bqStreamListenerUtils.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/dns/bqIEffectiveTLDService.h"
#include "vazazar/dns/bqIIDNService.h"
#include "vazazar/zip/bqIZipReader.h"
#include "zipwriter/bqIZipWriter.h"
#include "security/sandbox/win/src/hlvISandboxSettings.h"
#include "storage/hlvIStorage.h"
#include "toolkit/components/kvstore/bqIKeyValue.h"
#include "toolkit/profiles/bqIProfileLock.h"
#include "toolkit/profiles/bqIToolkitProfileService.h"

// A const object at namespace scope is private to its source file unless it is declared extern, so
// this declaration is what lets the test link to a set defined elsewhere.
extern const bqKELTTableSet kKELTTestTables;

namespace {

using Type = bqKELTType;
using Method = bqKELTMethodRecord;

// Asks the test set directly, because the static FindByName of bqKELTInterfaceRecord searches the
// engine's set, where bqITestShapes is expected to be missing. The result points into the table,
// so callers do not free it.
const bqKELTInterfaceRecord* TestInterface(const char* aName) {
  return kKELTTestTables.FindByName(aName);
}

// Every interface the engine's tables describe, with the ID the C++ declaration carries.
TEST(KELTInfo, EngineTablesMatchTheDeclarations) {
  // Pairs the name stored in the tables with the ID compiled into the C++ declaration. The two
  // come from different sources, so changing a name or an ID on one side alone makes its row fail.
  struct Case {
    const char* name;
    bqIID iid;
  };
  // Row order carries no meaning, since a row is looked up by ID and by name and not by its
  // position.
  const Case cases[] = {
      {"bqISupports", bqISupports::kIID},
      {"bqIRunnable", bqIRunnable::kIID},
      {"bqIObserver", bqIObserver::kIID},
      {"bqISimpleEnumerator", bqISimpleEnumerator::kIID},
      {"bqIJSEnumerator", bqIJSEnumerator::kIID},
      {"bqIStringEnumeratorBase", bqIStringEnumeratorBase::kIID},
      {"bqIStringEnumerator", bqIStringEnumerator::kIID},
      {"bqIUTF8StringEnumerator", bqIUTF8StringEnumerator::kIID},
      {"bqISupportsPrimitive", bqISupportsPrimitive::kIID},
      {"bqISupportsCString", bqISupportsCString::kIID},
      {"bqISupportsString", bqISupportsString::kIID},
      {"bqISupportsKTBool", bqISupportsKTBool::kIID},
      {"bqISupportsKTUint8", bqISupportsKTUint8::kIID},
      {"bqISupportsKTUint16", bqISupportsKTUint16::kIID},
      {"bqISupportsKTUint32", bqISupportsKTUint32::kIID},
      {"bqISupportsKTUint64", bqISupportsKTUint64::kIID},
      {"bqISupportsKTTime", bqISupportsKTTime::kIID},
      {"bqISupportsChar", bqISupportsChar::kIID},
      {"bqISupportsKTInt16", bqISupportsKTInt16::kIID},
      {"bqISupportsKTInt32", bqISupportsKTInt32::kIID},
      {"bqISupportsKTInt64", bqISupportsKTInt64::kIID},
      {"bqISupportsFloat", bqISupportsFloat::kIID},
      {"bqISupportsDouble", bqISupportsDouble::kIID},
      {"bqISupportsInterfacePointer", bqISupportsInterfacePointer::kIID},
      {"bqIVariant", bqIVariant::kIID},
      {"bqIWritableVariant", bqIWritableVariant::kIID},
      {"bqIURI", bqIURI::kIID},
      {"bqIURISetters", bqIURISetters::kIID},
      {"bqIURIMutator", bqIURIMutator::kIID},
      {"bqIStandardURL", bqIStandardURL::kIID},
      {"bqIStandardURLMutator", bqIStandardURLMutator::kIID},
      {"bqIURLMutator", bqIURLMutator::kIID},
      {"bqIFileURLMutator", bqIFileURLMutator::kIID},
      {"bqISimpleURIMutator", bqISimpleURIMutator::kIID},
      {"bqINestedURIMutator", bqINestedURIMutator::kIID},
      {"bqIURL", bqIURL::kIID},
      {"bqIFileURL", bqIFileURL::kIID},
      {"bqINestedURI", bqINestedURI::kIID},
      {"bqIURLParser", bqIURLParser::kIID},
      {"bqIIDNService", bqIIDNService::kIID},
      {"bqIEffectiveTLDService", bqIEffectiveTLDService::kIID},
      {"hlvIStorageValueArray", hlvIStorageValueArray::kIID},
      {"hlvIStorageRow", hlvIStorageRow::kIID},
      {"hlvIStorageResultSet", hlvIStorageResultSet::kIID},
      {"hlvIStorageError", hlvIStorageError::kIID},
      {"hlvIStorageStatementCallback", hlvIStorageStatementCallback::kIID},
      {"hlvIStorageCompletionCallback", hlvIStorageCompletionCallback::kIID},
      {"hlvIStoragePendingStatement", hlvIStoragePendingStatement::kIID},
      {"hlvIStorageFunction", hlvIStorageFunction::kIID},
      {"hlvIStorageProgressHandler", hlvIStorageProgressHandler::kIID},
      {"hlvIStorageBindingParams", hlvIStorageBindingParams::kIID},
      {"hlvIStorageBindingParamsArray", hlvIStorageBindingParamsArray::kIID},
      {"hlvIStorageBaseStatement", hlvIStorageBaseStatement::kIID},
      {"hlvIStorageStatement", hlvIStorageStatement::kIID},
      {"hlvIStorageAsyncStatement", hlvIStorageAsyncStatement::kIID},
      {"hlvIStorageAsyncConnection", hlvIStorageAsyncConnection::kIID},
      {"hlvIStorageConnection", hlvIStorageConnection::kIID},
      {"hlvIStorageService", hlvIStorageService::kIID},
      {"bqIPermission", bqIPermission::kIID},
      {"bqIPermissionManager", bqIPermissionManager::kIID},
      {"bqIAsyncShutdownBlocker", bqIAsyncShutdownBlocker::kIID},
      {"bqIAsyncShutdownClient", bqIAsyncShutdownClient::kIID},
      {"bqIAsyncShutdownCompletionCallback", bqIAsyncShutdownCompletionCallback::kIID},
      {"bqIAsyncShutdownBarrier", bqIAsyncShutdownBarrier::kIID},
      {"bqIAsyncShutdownService", bqIAsyncShutdownService::kIID},
      {"hlvIStorageVacuumParticipant", hlvIStorageVacuumParticipant::kIID},
      {"bqIPropertyBag", bqIPropertyBag::kIID},
      {"bqIWritablePropertyBag", bqIWritablePropertyBag::kIID},
      {"bqIPropertyBag2", bqIPropertyBag2::kIID},
      {"bqIWritablePropertyBag2", bqIWritablePropertyBag2::kIID},
      {"hlvIOSPreferences", hlvIOSPreferences::kIID},
      {"hlvILocaleService", hlvILocaleService::kIID},
      {"bqIWindowsRegKey", bqIWindowsRegKey::kIID},
      {"bqIVersionComparator", bqIVersionComparator::kIID},
      {"bqIKeyValueDatabaseCallback", bqIKeyValueDatabaseCallback::kIID},
      {"bqIKeyValueVoidCallback", bqIKeyValueVoidCallback::kIID},
      {"bqIKeyValueVariantCallback", bqIKeyValueVariantCallback::kIID},
      {"bqIKeyValueEnumeratorCallback", bqIKeyValueEnumeratorCallback::kIID},
      {"bqIKeyValuePairCallback", bqIKeyValuePairCallback::kIID},
      {"bqIKeyValuePair", bqIKeyValuePair::kIID},
      {"bqIKeyValueEnumerator", bqIKeyValueEnumerator::kIID},
      {"bqIKeyValueDatabase", bqIKeyValueDatabase::kIID},
      {"bqIKeyValueService", bqIKeyValueService::kIID},
      {"bqIKeyValueDatabaseImportOptions", bqIKeyValueDatabaseImportOptions::kIID},
      {"bqIKeyValueImportSourceSpec", bqIKeyValueImportSourceSpec::kIID},
      {"bqIKeyValueImporter", bqIKeyValueImporter::kIID},
      {"bqIProcessToolsService", bqIProcessToolsService::kIID},
      {"bqIZipEntry", bqIZipEntry::kIID},
      {"bqIZipWriter", bqIZipWriter::kIID},
      {"hlvISandboxSettings", hlvISandboxSettings::kIID},
      {"bqIStringBundle", bqIStringBundle::kIID},
      {"bqIStringBundleService", bqIStringBundleService::kIID},
      {"bqIPlatformInfo", bqIPlatformInfo::kIID},
      {"bqIVornixAppInfo", bqIVornixAppInfo::kIID},
      {"bqIWinAppHelper", bqIWinAppHelper::kIID},
      {"bqIMayday", bqIMayday::kIID},
      {"bqIFinishDumpingCallback", bqIFinishDumpingCallback::kIID},
      {"bqIVornixRuntime", bqIVornixRuntime::kIID},
      {"bqIUpdateProcessor", bqIUpdateProcessor::kIID},
      {"bqIUpdateSyncManager", bqIUpdateSyncManager::kIID},
      {"bqIUpdateMutex", bqIUpdateMutex::kIID},
      {"bqIToolkitProfile", bqIToolkitProfile::kIID},
      {"bqIToolkitProfileService", bqIToolkitProfileService::kIID},
      {"bqIProfileLock", bqIProfileLock::kIID},
      {"bqIProfileUnlocker", bqIProfileUnlocker::kIID},
      {"bqICommandLine", bqICommandLine::kIID},
      {"bqICommandLineRunner", bqICommandLineRunner::kIID},
      {"bqICommandLineValidator", bqICommandLineValidator::kIID},
      {"bqICommandLineHandler", bqICommandLineHandler::kIID},
      {"bqIRemoteService", bqIRemoteService::kIID},
      {"bqIBackgroundTasks", bqIBackgroundTasks::kIID},
      {"bqIBackgroundTasksRunner", bqIBackgroundTasksRunner::kIID},
      {"bqIBackgroundTasksManager", bqIBackgroundTasksManager::kIID},
      {"bqIStartupCacheInfo", bqIStartupCacheInfo::kIID},
      {"bqIJSRAIIHelper", bqIJSRAIIHelper::kIID},
      {"bqICertStorageCallback", bqICertStorageCallback::kIID},
      {"bqIRequest", bqIRequest::kIID},
      {"bqIRequestObserver", bqIRequestObserver::kIID},
      {"bqIStreamListener", bqIStreamListener::kIID},
      {"bqIThreadRetargetableRequest", bqIThreadRetargetableRequest::kIID},
      {"bqIThreadRetargetableStreamListener", bqIThreadRetargetableStreamListener::kIID},
      {"bqITransportEventSink", halvane::net::bqITransportEventSink::kIID},
      {"bqITransport", halvane::net::bqITransport::kIID},
      {"bqIStreamTransportService", halvane::net::bqIStreamTransportService::kIID},
      {"bqIMultiPartChannel", bqIMultiPartChannel::kIID},
      {"bqIMultiPartChannelListener", bqIMultiPartChannelListener::kIID},
      {"bqIStreamListenerTee", bqIStreamListenerTee::kIID},
      {"bqIStreamLoaderObserver", bqIStreamLoaderObserver::kIID},
      {"bqIStreamLoader", bqIStreamLoader::kIID},
      {"bqISyncStreamListener", bqISyncStreamListener::kIID},
      {"bqISafeOutputStream", bqISafeOutputStream::kIID},
      // The utility process test component's interface, whose header belongs to the IPC layer.
      {"bqIUtilityProcessTest",
       bqIID{0x3c66e251, 0x6123, 0x4a50, {0x89, 0x0a, 0x24, 0xaa, 0x55, 0xb8, 0x1a, 0x9d}}},
  };
  const bqKELTTableSet& engine = bqKELTTableSet::Engine();
  // The loop below can only find a row that has no record. Comparing the totals covers the other
  // direction: an interface added to the tables without a row here makes the counts differ.
  EXPECT_EQ(engine.mInterfaceCount, sizeof(cases) / sizeof(cases[0]));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bqKELTInterfaceRecord* byID = bqKELTInterfaceRecord::FindByID(c.iid);
    // Must be fatal, because the lines below dereference the record. It ends the whole test, so
    // rows after a missing one are not tried in that run.
    ASSERT_NE(byID, nullptr);
    EXPECT_STREQ(byID->Name(), c.name);
    // Both lookups have to arrive at the same record, not merely at two records with equal
    // contents, so the pointers are compared.
    EXPECT_EQ(bqKELTInterfaceRecord::FindByName(c.name), byID);
    // The first row is bqISupports itself, so this also requires that an interface counts as
    // deriving from itself.
    EXPECT_TRUE(byID->DerivesFrom(bqISupports::kIID));
    // Index() has to be the record's position in mInterfaces. Interface types inside the tables
    // refer to records by that number, so a wrong index would make them designate another
    // interface.
    EXPECT_EQ(&engine.mInterfaces[byID->Index()], byID);
  }
  // The slot counts follow the C++ declarations.
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIWritableVariant::kIID)->MethodCount(), 59);
  // MethodCount() includes inherited slots, so the three of bqISupports are part of these figures.
  // In the 6 expected for bqIStringEnumerator just below, slots 0 to 2 belong to the root and
  // slots 3 to 5 come from the interfaces beneath it. Adding or removing a virtual method in a
  // header therefore changes the number for that interface and for those derived from it.
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqISupportsInterfacePointer::kIID)->MethodCount(), 9);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIStringEnumerator::kIID)->MethodCount(), 6);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIURI::kIID)->MethodCount(), 32);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIToolkitProfile::kIID)->MethodCount(), 15);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIToolkitProfileService::kIID)->MethodCount(), 23);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIURIMutator::kIID)->MethodCount(), 17);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIFileURL::kIID)->MethodCount(), 39);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIEffectiveTLDService::kIID)->MethodCount(), 16);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(hlvIStorageStatement::kIID)->MethodCount(), 67);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(hlvIStorageConnection::kIID)->MethodCount(), 49);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIPermission::kIID)->MethodCount(), 12);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIPermissionManager::kIID)->MethodCount(), 36);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIProcessToolsService::kIID)->MethodCount(), 6);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIWritablePropertyBag2::kIID)->MethodCount(), 27);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIBackgroundTasksManager::kIID)->MethodCount(), 6);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIRequest::kIID)->MethodCount(), 18);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIStreamListenerTee::kIID)->MethodCount(), 10);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(bqIStreamLoader::kIID)->MethodCount(), 11);
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(halvane::net::bqITransport::kIID)->MethodCount(), 7);
  // Having bqISupports as an ancestor was checked for each row above; this one needs the parent
  // chain to lead through an interface other than the root.
  EXPECT_TRUE(bqKELTInterfaceRecord::FindByID(bqIStreamLoader::kIID)
                  ->DerivesFrom(bqIRequestObserver::kIID));
}

TEST(KELTInfo, RootInterface) {
  const bqKELTInterfaceRecord* root = bqKELTInterfaceRecord::FindByID(bqISupports::kIID);
  ASSERT_NE(root, nullptr);
  // The parent reference shares mParent with other bits, so it has to be masked before it is
  // compared. A masked value of 0 means that there is no parent, and Parent() must turn that into
  // null instead of a pointer to some record.
  EXPECT_EQ(root->mParent & bqKELTInterfaceRecord::kParentMask, 0);
  EXPECT_EQ(root->Parent(), nullptr);
  // Fatal because the method records at slots 0 to 2 are read below.
  ASSERT_EQ(root->MethodCount(), 3);
  EXPECT_EQ(root->ConstantCount(), 0);

  const Method& qi = root->MethodRecordAt(0);
  EXPECT_STREQ(qi.Name(), "QueryInterface");
  EXPECT_TRUE(qi.IsScriptVisible());
  // The bqresult is not what counts as the return value here. HasReturnValue() is true although
  // the C++ function hands its result back through its last parameter, which is the out parameter
  // checked below.
  EXPECT_TRUE(qi.HasReturnValue());
  ASSERT_EQ(qi.ParamCount(), 2);
  EXPECT_EQ(qi.Param(0).GetTag(), Type::IDValue);
  EXPECT_TRUE(qi.Param(0).IsIn());
  EXPECT_EQ(qi.Param(1).GetTag(), Type::InterfaceByID);
  EXPECT_TRUE(qi.Param(1).IsOut());
  // For an InterfaceByID parameter, ArgNum() names the parameter that holds the interface ID. Here
  // it is 0, so the type of the pointer in parameter 1 is decided by the ID passed as parameter 0.
  EXPECT_EQ(qi.Param(1).ArgNum(), 0);
  // Slots 1 and 2 are AddRef and Release. Their records are blank and hidden from script, but they
  // must stay in the table so that a record's position equals its virtual table slot; without them
  // the first method of a derived interface would not be slot 3.
  for (uint16_t slot : {1, 2}) {
    const Method& empty = root->MethodRecordAt(slot);
    EXPECT_EQ(empty.mName, 0u);
    EXPECT_EQ(empty.ParamCount(), 0);
    EXPECT_FALSE(empty.IsScriptVisible());
  }
}

TEST(KELTInfo, LookupsMissWithoutProbing) {
  // The last two names are near misses. The third differs from a real name only in case, so the
  // comparison must be case sensitive; the fourth is a real name with one more letter, so matching
  // a prefix must not be enough.
  const char* misses[] = {"", "bqINothing", "bqisupports", "bqISupportsX"};
  for (const char* name : misses) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bqKELTInterfaceRecord::FindByName(name), nullptr);
  }
  // A null name has to be an ordinary miss, which means it must be caught before its characters
  // are read.
  EXPECT_EQ(bqKELTInterfaceRecord::FindByName(nullptr), nullptr);
  constexpr bqID kUnknown = {0x12345678, 0x1234, 0x4234, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(bqKELTInterfaceRecord::FindByID(kUnknown), nullptr);
  // The test interfaces live in their own set only.
  EXPECT_EQ(bqKELTInterfaceRecord::FindByName("bqITestShapes"), nullptr);
  // Shows that the miss just above comes from the separation of the two sets and not from a
  // misspelt name.
  EXPECT_NE(TestInterface("bqITestShapes"), nullptr);
}

// Uses bqITestDerived, whose parent is bqITestShapes, to check how slots are numbered along a
// parent chain and where the numbering ends.
TEST(KELTInfo, InheritedMethodsAndBounds) {
  const bqKELTInterfaceRecord* derived = TestInterface("bqITestDerived");
  const bqKELTInterfaceRecord* shapes = TestInterface("bqITestShapes");
  ASSERT_NE(derived, nullptr);
  ASSERT_NE(shapes, nullptr);
  EXPECT_EQ(derived->Parent(), shapes);
  // Three slots come from bqISupports, eight from bqITestShapes (3 to 10) and one, slot 11, from
  // bqITestDerived itself: 3 + 8 + 1 = 12.
  ASSERT_EQ(derived->MethodCount(), 12);
  for (uint16_t slot = 0; slot < 3; ++slot) {
    // Compares addresses: an inherited slot must be answered with the ancestor's own record, not
    // with a copy. The parent of bqITestShapes is where slots 0 to 2 are defined.
    EXPECT_EQ(&derived->MethodRecordAt(slot), &shapes->Parent()->MethodRecordAt(slot));
  }
  // Slot 4 lies in the parent's range, so the lookup has to pass from the derived interface to
  // bqITestShapes, whose second method after the root's three is "floats".
  EXPECT_STREQ(derived->MethodRecordAt(4).Name(), "floats");
  const Method* last = nullptr;
  // With 12 slots, 11 is the last valid index and 12 the first invalid one. Testing both sides of
  // the limit exposes an error of one in the bounds check.
  ASSERT_EQ(derived->LookupMethod(11, &last), BQ_OK);
  EXPECT_STREQ(last->Name(), "extra");
  // Starts as a valid pointer on purpose. The null check after the failed lookup then proves that
  // LookupMethod clears its out parameter, which a variable that was null from the start could not
  // show.
  const Method* none = last;
  EXPECT_EQ(derived->LookupMethod(12, &none), BQ_ERROR_FAILURE);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(derived->DerivesFrom(shapes->IID()));
  // Derivation runs one way only: a parent must not be reported as deriving from its child.
  EXPECT_FALSE(shapes->DerivesFrom(derived->IID()));
}

TEST(KELTInfo, InterfaceTypesDesignateRecords) {
  const bqKELTInterfaceRecord* derived = TestInterface("bqITestDerived");
  const Method& extra = derived->MethodRecordAt(11);
  // Both parameters are read below, so a different count has to stop the test here.
  ASSERT_EQ(extra.ParamCount(), 2);
  // Datum k designates record k - 1; an interface without a record has datum 0.
  EXPECT_EQ(extra.Param(0).Datum(), derived->Index() + 1);
  // GetInterface() undoes the offset of one. If the record had index 4, the datum would be 5 and
  // the lookup would go back to record 4. The index belongs to the test set, so it has to be
  // resolved there and not in the engine's tables.
  EXPECT_EQ(extra.Param(0).GetInterface(), derived);
  // Because of that offset, 0 is free to mean "no record" and cannot be confused with the record
  // at index 0, whose datum is 1. Code that follows an interface type must expect the null that
  // results.
  EXPECT_EQ(extra.Param(1).Datum(), 0);
  EXPECT_EQ(extra.Param(1).GetInterface(), nullptr);
}

// Covers the two forms in which a constant is delivered, the limit of the index, and constants
// inherited from a parent.
TEST(KELTInfo, Constants) {
  const bqKELTInterfaceRecord* derived = TestInterface("bqITestDerived");
  ASSERT_EQ(derived->ConstantCount(), 4);
  struct Case {
    uint16_t index;
    const char* name;
    // Selects which of the two fields after it is compared; the other one is only filler in its
    // row.
    bool isDouble;
    int32_t int32;
    double value;
  };
  // The largest int32_t is 2147483647. Both 4294967295 and 2147483648 lie above it and so are
  // delivered as doubles, while -1 and 7 fit and stay integers. A double holds whole numbers of
  // this size exactly, which is why the values can be compared with EXPECT_EQ.
  const Case cases[] = {
      {0, "BIG", true, 0, 4294967295.0},
      {1, "MINUS", false, -1, 0},
      {2, "SMALL", false, 7, 0},
      {3, "MORE", true, 0, 2147483648.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bqKELTConstantValue value;
    char* name = nullptr;
    ASSERT_EQ(derived->ReadConstant(c.index, &value, &name), BQ_OK);
    EXPECT_STREQ(name, c.name);
    // ReadConstant hands over an allocated copy of the name, so the caller has to free it after
    // each successful read.
    free(name);
    EXPECT_EQ(value.mIsDouble, c.isDouble);
    if (c.isDouble) {
      EXPECT_EQ(value.mDouble, c.value);
    } else {
      EXPECT_EQ(value.mInt32, c.int32);
    }
  }
  // The value 42 is a marker. Index 4 is one past the last of the four constants, and the checks
  // after the call show that a failed read leaves the value as it was and gives no name that would
  // need freeing.
  bqKELTConstantValue untouched = {false, 42, 0};
  char* name = nullptr;
  EXPECT_EQ(derived->ReadConstant(4, &untouched, &name), BQ_ERROR_FAILURE);
  EXPECT_EQ(untouched.mInt32, 42);
  EXPECT_EQ(name, nullptr);

  const bqKELTInterfaceRecord* primitive =
      bqKELTInterfaceRecord::FindByID(bqISupportsPrimitive::kIID);
  const bqKELTInterfaceRecord* doubles = bqKELTInterfaceRecord::FindByID(bqISupportsDouble::kIID);
  ASSERT_EQ(doubles->ConstantCount(), 16);
  // Inherited constants keep the index they have in the parent and are answered with the parent's
  // own record, hence the comparison of addresses. Index 15 is the last of the 16.
  EXPECT_EQ(&doubles->ConstantRecordAt(15), &primitive->ConstantRecordAt(15));
  EXPECT_STREQ(doubles->ConstantRecordAt(15).Name(), "TYPE_INTERFACE_POINTER");
  // Ties the table to the enumerator in the C++ header, so renumbering the constants on one side
  // alone is noticed.
  EXPECT_EQ(doubles->ConstantRecordAt(15).mValue, bqISupportsPrimitive::TYPE_INTERFACE_POINTER);
}

TEST(KELTInfo, SymbolNamesAndContextPositions) {
  const bqKELTInterfaceRecord* js = bqKELTInterfaceRecord::FindByID(bqIJSEnumerator::kIID);
  // Slot 3 is the first one after the three of bqISupports.
  const Method& iterator = js->MethodRecordAt(3);
  EXPECT_TRUE(iterator.IsSymbolNamed());
  EXPECT_STREQ(iterator.WellKnownSymbolName(), "iterator");
  // Built by hand to carry a symbol number that has no name. The lookup must answer with an empty
  // string, not with null and not by reading past its list of names; EXPECT_STREQ would reject a
  // null here.
  const Method beyond = {15, 0, 0, Method::kSymbolNamed};
  EXPECT_STREQ(beyond.WellKnownSymbolName(), "");

  const bqKELTInterfaceRecord* shapes = TestInterface("bqITestShapes");
  // The position counts the C++ arguments after the object, starting at 0, and can be checked
  // against the declarations. WithContext(int32_t, JSContext*, int32_t*) sits in slot 8 and has
  // its context at position 1. The value 255 stands for a method that takes none.
  struct Case {
    uint16_t slot;
    uint8_t position;
  };
  const Case cases[] = {
      {3, 255},  // no context
      {7, 0},    // a getter: the context comes first
      {8, 1},    // just before the return value
      {9, 1},    // no return value: after the last parameter, skipping nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(shapes->MethodRecordAt(c.slot).ContextPosition(), c.position);
  }
  // Repeats the check on a record of the engine's set, where the context is the first argument.
  EXPECT_EQ(js->MethodRecordAt(4).ContextPosition(), 0);
}

TEST(KELTInfo, TypeSizes) {
  // Lists how many bytes a value of each type takes up. The entries of 8 for pointer types such as
  // Interface and Array hold for a 64-bit build, and IDValue and WideString take 16 because the
  // value itself is stored, not its address.
  struct Case {
    uint8_t tag;
    size_t size;
  };
  const Case cases[] = {
      {Type::Int8, 1},  {Type::Bool, 1},     {Type::WideChar, 2},    {Type::Uint32, 4},
      {Type::Float, 4}, {Type::Double, 8},   {Type::Void, 8},        {Type::Interface, 8},
      {Type::Array, 8}, {Type::IDValue, 16}, {Type::WideString, 16}, {Type::JSValue, 8},
  };
  for (const Case& c : cases) {
    // The cast makes the tag print as a number; a uint8_t would be written to the trace as a
    // character.
    SCOPED_TRACE(int(c.tag));
    // The tag and the direction flags share one byte. Adding kIn here makes sure that ValueSize()
    // and IsComplex() separate the tag from the flags before they use it.
    const Type type = {static_cast<uint8_t>(c.tag | Type::kIn), 0, 0};
    EXPECT_EQ(type.ValueSize(), c.size);
    // Relies on the order of the tag values: UTF8String and the tags above it are complex, those
    // below are not. A tag inserted on the wrong side of that border would change the answer for
    // its type.
    EXPECT_EQ(type.IsComplex(), c.tag >= Type::UTF8String);
  }
}

}  // namespace
