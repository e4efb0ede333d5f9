/*
 * Creates every component of a table by contract ID and checks that the object answers the listed
 * interface and that its static module is also found by class ID. Further tests look closer at a
 * few components: the variant must be the cycle-collected class, plain instances must be separate
 * while the directory service stays single, and streams made by contract ID must carry data. The
 * fixture brings up the directory service and then the component manager, and takes them down in
 * reverse. Tests that create cycle-collected objects hold a collector guard for their whole body.
 */
#include <gtest/gtest.h>

#include "intl/uconv/bqIConverterOutputStream.h"
#include "intl/uconv/bqIScriptableUnicodeConverter.h"
#include "intl/uconv/bqITextToSubURI.h"
#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"

#include "kelcom/components/SmallComponents.h"
#include "kelcom/components/StaticComponents.h"
#include "kelcom/containers/KeyedUUIDMapper.h"
#include "kelcom/services/bqIWindowsRegKey.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/tests/ComponentsTestSupport.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/ds/bqIINIParser.h"
#include "kelcom/ds/bqIPropertyBag.h"
#include "kelcom/encoding/ScriptableBase64Encoder.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqIProcess.h"
#include "kelcom/reflect/bqIVariant.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/reflect/bqVariant.h"
#include "kelcom/streams/ScriptableStreams.h"
#include "kelcom/streams/bqConverterInputStream.h"
#include "kelcom/streams/bqMultiplexInputStream.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStorageStream.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/bqIThreadManager.h"
#include "vazazar/zip/bqIZipReader.h"

namespace halvane::testing {
namespace {

// The components of the other families, reached through the static registry.
class BuiltInComponentsTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    // Start-up makes the directory service before anyone asks for it.
    bqDirectoryService::Create();
    // Comes last because the tests expect gService to be set by the time a component can be
    // created or fetched.
    InitManager();
  }
  // Undoes SetUp in reverse: the manager goes first, while the directory service it may have
  // handed out as a service is still there, and the base fixture goes last.
  void TearDown() override {
    ShutdownManager();
    bqDirectoryService::Shutdown();
    ComponentsTest::TearDown();
  }
};

// One check: the contract to create and one interface to ask it for. The interface ID is held by
// reference, so it must outlive the row; the kIID members used below are static and do.
struct Row {
  const char* mContractID;
  const bqIID& mIID;  // an interface the new object must answer
};

// A contract with several interfaces takes one row for each: the local file has two, for bqIFile
// and bqILocalFileWin. Each row makes its own create call, so rows do not depend on each other or
// on their order.
const Row kRows[] = {
    {"@halvane/file/local;1", bqIFile::kIID},
    {"@halvane/file/local;1", bqILocalFileWin::kIID},
    {"@halvane/file/directory_service;1", bqIDirectoryService::kIID},
    {"@halvane/file/directory_service;1", bqIProperties::kIID},
    {"@halvane/process/util;1", bqIProcess::kIID},
    {"@halvane/process/environment;1", bqIEnvironment::kIID},
    {"@halvane/kelcom/ini-parser-factory;1", bqIINIParserFactory::kIID},
    {"@halvane/libjar/zip-reader;1", bqIZipReader::kIID},
    {"@halvane/libjar/zip-reader-cache;1", bqIZipReaderCache::kIID},
    {"@halvane/supports-cstring;1", bqISupportsCString::kIID},
    {"@halvane/supports-string;1", bqISupportsString::kIID},
    {"@halvane/supports-KTBool;1", bqISupportsKTBool::kIID},
    {"@halvane/supports-KTUint8;1", bqISupportsKTUint8::kIID},
    {"@halvane/supports-KTUint16;1", bqISupportsKTUint16::kIID},
    {"@halvane/supports-KTUint32;1", bqISupportsKTUint32::kIID},
    {"@halvane/supports-KTUint64;1", bqISupportsKTUint64::kIID},
    {"@halvane/supports-KTTime;1", bqISupportsKTTime::kIID},
    {"@halvane/supports-char;1", bqISupportsChar::kIID},
    {"@halvane/supports-KTInt16;1", bqISupportsKTInt16::kIID},
    {"@halvane/supports-KTInt32;1", bqISupportsKTInt32::kIID},
    {"@halvane/supports-KTInt64;1", bqISupportsKTInt64::kIID},
    {"@halvane/supports-float;1", bqISupportsFloat::kIID},
    {"@halvane/supports-double;1", bqISupportsDouble::kIID},
    {"@halvane/supports-interface-pointer;1", bqISupportsInterfacePointer::kIID},
    {"@halvane/pipe;1", bqIPipe::kIID},
    {"@halvane/io/string-input-stream;1", bqIStringInputStream::kIID},
    {"@halvane/io/string-input-stream;1", bqIInputStream::kIID},
    {"@halvane/storagestream;1", bqIStorageStream::kIID},
    {"@halvane/io/multiplex-input-stream;1", bqIMultiplexInputStream::kIID},
    {"@halvane/binaryinputstream;1", bqIBinaryInputStream::kIID},
    {"@halvane/binaryoutputstream;1", bqIBinaryOutputStream::kIID},
    {"@halvane/array;1", bqIMutableArray::kIID},
    {"@halvane/intl/converter-input-stream;1", bqIConverterInputStream::kIID},
    {"@halvane/intl/converter-input-stream;1", bqIUnicharLineInputStream::kIID},
    {"@halvane/intl/converter-output-stream;1", bqIConverterOutputStream::kIID},
    {"@halvane/intl/converter-output-stream;1", bqIUnicharOutputStream::kIID},
    {"@halvane/intl/scriptableunicodeconverter", bqIScriptableUnicodeConverter::kIID},
    {"@halvane/intl/texttosuburi;1", bqITextToSubURI::kIID},
    {"@halvane/windows-registry-key;1", bqIWindowsRegKey::kIID},
    {"@halvane/kelcom/version-comparator;1", bqIVersionComparator::kIID},
    {"@halvane/uuid-generator;1", bqIUUIDGenerator::kIID},
    {"@halvane/securityconsole/message;1", bqISecurityConsoleMessage::kIID},
    {"@halvane/keyed-uuid-mapper;1", bqIKeyedUUIDMapper::kIID},
    {"@halvane/hash-property-bag;1", bqIWritablePropertyBag2::kIID},
    {"@halvane/scriptableinputstream;1", bqIScriptableInputStream::kIID},
    {"@halvane/scriptablebase64encoder;1", bqIScriptableBase64Encoder::kIID},
    {"@halvane/io-util;1", bqIIOUtil::kIID},
    {"@halvane/timer;1", bqITimer::kIID},
    {"@halvane/timer-manager;1", bqITimerManager::kIID},
    {"@halvane/thread-manager;1", bqIThreadManager::kIID},
};

// Frees the cycle-collected objects a test made (the array of this thread is one) when it ends.
class ScopedCycleCollector {
 public:
  // The collector is started for the calling thread, so the guard has to be made on the thread of
  // the test and before the first cycle-collected object.
  ScopedCycleCollector() {
    (void)bqCycleCollector_init();  // always true
    bqCycleCollector_startThread();
  }
  // Locals are destroyed in reverse order, so a guard declared first shuts the collector down
  // last, after the references held by the test's RefPtrs have been dropped.
  ~ScopedCycleCollector() { bqCycleCollector_shutdown(false); }
};

// Walks the table and stops at the first row that fails an ASSERT, since that returns from the
// test; the contract ID in the message tells which row it was.
TEST_F(BuiltInComponentsTest, EachContractIDMakesAnObjectAnsweringItsInterface) {
  ScopedCycleCollector collector;
  for (const Row& row : kRows) {
    void* object = nullptr;
    ASSERT_EQ(BQ_OK, CallCreateInstanceByContractID(row.mContractID, row.mIID, &object))
        << row.mContractID;
    ASSERT_NE(nullptr, object) << row.mContractID;
    // The create call gave the test one reference, which is dropped by hand because no RefPtr
    // holds it. Casting back from void is right only as long as the bqISupports part lies at the
    // start of the interface asked for.
    static_cast<bqISupports*>(object)->Release();

    // The module the contract names is found again by its own class ID.
    const components::StaticModule* module =
        components::StaticComponents::LookupContractID(bqDependentCString(row.mContractID));
    ASSERT_NE(nullptr, module) << row.mContractID;
    // Compares addresses: both lookups must lead to the very same module record, so an equal
    // record in another place would fail.
    EXPECT_EQ(module, components::StaticComponents::ModuleByCID(module->mCID));
    RefPtr<bqISupports> byCID;
    // Creating by class ID has to work as well as by contract ID. The RefPtr releases this second
    // object at the end of each pass.
    EXPECT_EQ(BQ_OK, CallCreateInstance(module->mCID, bqISupports::kIID,
                                        reinterpret_cast<void**>(getter_AddRefs(byCID))))
        << row.mContractID;
  }
}

// The variant handed out is the cycle-collected kind: its last release leaves it to the collector
// of this thread, which frees it when the test ends.
TEST_F(BuiltInComponentsTest, VariantIsTheCycleCollectedKind) {
  // Declared before the RefPtrs, so that variant and identity let go of the object while the
  // collector is still running.
  ScopedCycleCollector collector;
  RefPtr<bqIWritableVariant> variant;
  ASSERT_EQ(BQ_OK, CallCreateInstance(bqVariantCC::kContractID, getter_AddRefs(variant)));
  ASSERT_TRUE(variant);
  EXPECT_EQ(BQ_OK, variant->SetAsInt32(-3));
  int32_t value = 0;
  EXPECT_EQ(BQ_OK, variant->GetAsInt32(&value));
  EXPECT_EQ(-3, value);
  const components::StaticModule* module =
      components::StaticComponents::LookupContractID(bqDependentCString(bqVariantCC::kContractID));
  ASSERT_NE(nullptr, module);
  // Ties the contract to the class ID of bqVariantCC, so a module for another variant class under
  // the same contract would fail here.
  EXPECT_TRUE(module->mCID.Equals(bqVariantCC::kCID));
  RefPtr<bqISupports> identity;
  // The participant lookup gets the pointer that QueryInterface returns for bqISupports, the
  // identity of the object; with several bases, another interface pointer can have a different
  // address.
  ASSERT_EQ(BQ_OK, variant->QueryInterface(bqISupports::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(identity))));
  // The participant is compared by address with the static one of bqVariantCC. This shows which
  // class was made, something the bqIWritableVariant interface alone cannot tell.
  EXPECT_EQ(&bqVariantCC::sParticipant, CycleCollectionParticipantOf(identity));
}

TEST_F(BuiltInComponentsTest, InstancesAreNewAndServicesAreShared) {
  RefPtr<bqISupportsKTInt32> first;
  RefPtr<bqISupportsKTInt32> second;
  ASSERT_EQ(BQ_OK, CallCreateInstance("@halvane/supports-KTInt32;1", getter_AddRefs(first)));
  ASSERT_EQ(BQ_OK, CallCreateInstance("@halvane/supports-KTInt32;1", getter_AddRefs(second)));
  // Both objects are alive at this point, so different addresses prove two instances. Had the
  // first been released before, its memory could have been used again for the second.
  EXPECT_NE(first.get(), second.get());
  // Writes -7 to the first box only; the second must still read 0, which shows that the two share
  // no state.
  EXPECT_EQ(first->SetData(-7), BQ_OK);
  int32_t value = 0;
  EXPECT_EQ(second->GetData(&value), BQ_OK);
  EXPECT_EQ(0, value) << "a new box holds zero";

  // The directory service is the process's one, never a second instance.
  RefPtr<bqIProperties> directories;
  ASSERT_EQ(BQ_OK, CallGetService(BQ_DIRECTORY_SERVICE_CONTRACTID, getter_AddRefs(directories)));
  // The global is converted to bqIProperties before the comparison, because a base of a class with
  // several interfaces can have another address than the whole object.
  EXPECT_EQ(static_cast<bqIProperties*>(bqDirectoryService::gService), directories.get());
  RefPtr<bqIProperties> created;
  ASSERT_EQ(BQ_OK, CallCreateInstance(BQ_DIRECTORY_SERVICE_CONTRACTID, getter_AddRefs(created)));
  // Even a create call returns the existing object for this contract, unlike the boxes above, so
  // callers cannot get a private copy by creating one.
  EXPECT_EQ(directories.get(), created.get());
}

TEST_F(BuiltInComponentsTest, CreatedStreamsWork) {
  // A pipe component made by contract ID carries bytes from its output to its input end.
  RefPtr<bqIPipe> pipe;
  ASSERT_EQ(BQ_OK, CallCreateInstance(kPipeContractID, getter_AddRefs(pipe)));
  ASSERT_EQ(BQ_OK, pipe->Init(true, true, 0, 0));
  RefPtr<bqIAsyncOutputStream> out;
  RefPtr<bqIAsyncInputStream> in;
  ASSERT_EQ(BQ_OK, pipe->GetOutputStream(getter_AddRefs(out)));
  ASSERT_EQ(BQ_OK, pipe->GetInputStream(getter_AddRefs(in)));

  // Binary streams made by contract ID, attached afterwards.
  RefPtr<bqIBinaryOutputStream> writer;
  RefPtr<bqIBinaryInputStream> reader;
  ASSERT_EQ(BQ_OK, CallCreateInstance(kBinaryOutputStreamContractID, getter_AddRefs(writer)));
  ASSERT_EQ(BQ_OK, CallCreateInstance(kBinaryInputStreamContractID, getter_AddRefs(reader)));
  // The binary streams were created with nothing beneath them, so these two calls must come before
  // the first write or read.
  ASSERT_EQ(BQ_OK, writer->SetOutputStream(out));
  ASSERT_EQ(BQ_OK, reader->SetInputStream(in));
  // The four bytes all differ, so a writer and reader that disagreed on byte order would show, for
  // instance as 0x04030201. The write has to come first, since the same thread does both and the
  // pipe starts empty.
  ASSERT_EQ(BQ_OK, writer->Write32(0x01020304));
  uint32_t value = 0;
  ASSERT_EQ(BQ_OK, reader->Read32(&value));
  EXPECT_EQ(0x01020304u, value);

  // A string input stream made empty by the constructor takes data later.
  RefPtr<bqIStringInputStream> text;
  ASSERT_EQ(BQ_OK, CallCreateInstance(kStringInputStreamContractID, getter_AddRefs(text)));
  ASSERT_EQ(BQ_OK, text->SetByteStringData(bqDependentCString("abc")));
  uint64_t available = 0;
  EXPECT_EQ(BQ_OK, text->Available(&available));
  // The three bytes of abc count, the terminator does not.
  EXPECT_EQ(3u, available);
}

}  // namespace
}  // namespace halvane::testing
