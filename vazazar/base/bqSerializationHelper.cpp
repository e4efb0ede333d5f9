/*
 * Runs an object through an object output stream straight into a Base64 encoder, and runs text the
 * other way through a decoder, a string input stream and an object input stream. The helper keeps
 * no state between calls, so one instance can serve any number of them.
 */
#include "vazazar/base/bqSerializationHelper.h"

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/bqBaseContentStream.h"

namespace halvane::net {

namespace {

class bqSerializationHelper final : public bqISerializationHelper {
  BQ_DECL_ISUPPORTS
 public:
  bqresult SerializeToString(bqISerializable* aObject, bqACString& aResult) override {
    RefPtr<bqBase64Encoder> encoder = new bqBase64Encoder();
    RefPtr<bqBinaryOutputStream> stream = NewObjectOutputStream(encoder);
    BQ_TRY(stream->WriteCompoundObject(aObject, bqISupports::kIID, true));
    // Finish runs only after the whole object has been written, so a failed write leaves aResult
    // untouched.
    return encoder->Finish(aResult);
  }

  bqresult DeserializeObject(const bqACString& aInput, bqISupports** aObject) override {
    bqCString bytes;
    BQ_TRY(Base64Decode(aInput, bytes));
    bqCOMPtr<bqIInputStream> source;
    BQ_TRY(BQ_NewCStringInputStream(getter_AddRefs(source), bytes));
    RefPtr<bqBinaryInputStream> stream = NewObjectInputStream(source);
    return stream->ReadObject(true, aObject);
  }

 private:
  ~bqSerializationHelper() = default;
};

BQ_IMPL_ISUPPORTS(bqSerializationHelper, bqISerializationHelper)

}  // namespace

bqresult CreateSerializationHelper(const bqIID& aIID, void** aResult) {
  // The local reference frees the helper again if QueryInterface refuses aIID.
  RefPtr<bqSerializationHelper> helper = new bqSerializationHelper();
  return helper->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
