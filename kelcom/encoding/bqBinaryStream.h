// Typed values over a byte stream, in the fixed format the engine's caches and stored files
// use: big-endian integers, IEEE 754 bit patterns, 32-bit length-prefixed strings, raw byte runs
// and 128-bit identifiers. bqBinaryOutputStream writes them to an output stream,
// bqBinaryInputStream reads them back from an input stream. An instance belongs to one thread.
//
//   RefPtr<bqBinaryOutputStream> out = NewObjectOutputStream(sink);
//   out->Write32(0x01020304);        // 01 02 03 04
//   out->WriteStringZ("name");       // 00 00 00 04 'n' 'a' 'm' 'e'
#ifndef KELCOM_ENCODING_BQBINARYSTREAM_H_
#define KELCOM_ENCODING_BQBINARYSTREAM_H_

#include <stdint.h>

#include <span>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/strings/bqString.h"

class bqIBinaryOutputStream : public bqIOutputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6ef70bfc, 0x0967, 0x4899, {0xba, 0xe7, 0xd6, 0xda, 0xfd, 0x01, 0xc1, 0x8c}})

  // Null is BQ_ERROR_INVALID_ARG.
  virtual bqresult SetOutputStream(bqIOutputStream* aOutputStream) = 0;
  virtual bqresult WriteBoolean(bool aBoolean) = 0;
  virtual bqresult Write8(uint8_t aByte) = 0;
  virtual bqresult Write16(uint16_t aValue) = 0;
  virtual bqresult Write32(uint32_t aValue) = 0;
  virtual bqresult Write64(uint64_t aValue) = 0;
  virtual bqresult WriteFloat(float aValue) = 0;
  virtual bqresult WriteDouble(double aValue) = 0;
  // 32-bit byte count, then the bytes (a terminated text).
  virtual bqresult WriteStringZ(const char* aString) = 0;
  // 32-bit count of UTF-16 units, then each unit big-endian (a terminated text).
  virtual bqresult WriteWStringZ(const char16_t* aString) = 0;
  // The UTF-8 form of a terminated 16-bit text (null is empty): byte count, then the bytes.
  virtual bqresult WriteUtf8Z(const char16_t* aString) = 0;
  // The bytes alone; the length travels however the caller chooses.
  virtual bqresult WriteBytes(const char* aString, uint32_t aLength) = 0;
  virtual bqresult WriteBytesFromSpan(std::span<const uint8_t> aBytes) = 0;
  virtual bqresult WriteByteArray(const bqTArray<uint8_t>& aBytes) = 0;

 protected:
  ~bqIBinaryOutputStream() = default;
};

// The binary stream that also writes objects: an object that answers bqIClassInfo and
// bqISerializable goes out as its class ID, the interface ID it is to be read back as, and what
// its own Write produces.
class bqIObjectOutputStream : public bqIBinaryOutputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8e1bbb4c, 0x5a43, 0x4f1e, {0x9c, 0x2d, 0x61, 0x0f, 0x7b, 0x3a, 0xd4, 0x25}})

  // Weak references (aIsStrongRef false) are refused with BQ_ERROR_UNEXPECTED; an object
  // without class information or serialisation, or whose class may not be created from stored
  // data, with BQ_ERROR_NOT_AVAILABLE.
  virtual bqresult WriteObject(bqISupports* aObject, bool aIsStrongRef) = 0;
  virtual bqresult WriteSingleRefObject(bqISupports* aObject) = 0;
  virtual bqresult WriteCompoundObject(bqISupports* aObject, const bqIID& aIID,
                                       bool aIsStrongRef) = 0;
  virtual bqresult WriteID(const bqIID& aID) = 0;

 protected:
  ~bqIObjectOutputStream() = default;
};

class bqIBinaryInputStream : public bqIInputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2b9a840a, 0x053b, 0x4807, {0x9a, 0xb3, 0xec, 0x01, 0x6e, 0x39, 0x98, 0x65}})

  virtual bqresult SetInputStream(bqIInputStream* aInputStream) = 0;
  virtual bqresult ReadBoolean(bool* aBoolean) = 0;
  virtual bqresult Read8(uint8_t* aByte) = 0;
  virtual bqresult Read16(uint16_t* aValue) = 0;
  virtual bqresult Read32(uint32_t* aValue) = 0;
  virtual bqresult Read64(uint64_t* aValue) = 0;
  virtual bqresult ReadFloat(float* aValue) = 0;
  virtual bqresult ReadDouble(double* aValue) = 0;
  virtual bqresult ReadCString(bqACString& aString) = 0;
  virtual bqresult ReadString(bqAString& aString) = 0;
  // A new block from malloc holding exactly aLength bytes (the caller frees it).
  virtual bqresult ReadBytes(uint32_t aLength, char** aString) = 0;
  virtual bqresult ReadByteArray(uint32_t aLength, bqTArray<uint8_t>& aBytes) = 0;

 protected:
  ~bqIBinaryInputStream() = default;
};

// The binary stream that also reads objects written by bqIObjectOutputStream.
class bqIObjectInputStream : public bqIBinaryInputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2f6a9d31, 0xc4e8, 0x4b07, {0x8a, 0x5e, 0x13, 0x92, 0xd7, 0x6c, 0x0b, 0xf4}})

  // Creates the stored class, lets it read itself and hands it out as the stored interface.
  // Classes that may not be created from stored data give BQ_ERROR_NOT_AVAILABLE. The strong
  // flag is ignored.
  virtual bqresult ReadObject(bool aIsStrongRef, bqISupports** aObject) = 0;
  virtual bqresult ReadID(bqID* aID) = 0;

 protected:
  ~bqIObjectInputStream() = default;
};

class bqBinaryOutputStream final : public bqIObjectOutputStream {
  BQ_DECL_ISUPPORTS

 public:
  explicit bqBinaryOutputStream(bqIOutputStream* aStream) : mOutputStream(aStream) {}

  bqresult Close() override;
  bqresult Flush() override;
  bqresult StreamStatus() override;
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

  bqresult SetOutputStream(bqIOutputStream* aOutputStream) override;
  bqresult WriteBoolean(bool aBoolean) override;
  bqresult Write8(uint8_t aByte) override;
  bqresult Write16(uint16_t aValue) override;
  bqresult Write32(uint32_t aValue) override;
  bqresult Write64(uint64_t aValue) override;
  bqresult WriteFloat(float aValue) override;
  bqresult WriteDouble(double aValue) override;
  bqresult WriteStringZ(const char* aString) override;
  bqresult WriteWStringZ(const char16_t* aString) override;
  bqresult WriteUtf8Z(const char16_t* aString) override;
  bqresult WriteBytes(const char* aString, uint32_t aLength) override;
  bqresult WriteBytesFromSpan(std::span<const uint8_t> aBytes) override;
  bqresult WriteByteArray(const bqTArray<uint8_t>& aBytes) override;
  bqresult WriteObject(bqISupports* aObject, bool aIsStrongRef) override;
  bqresult WriteSingleRefObject(bqISupports* aObject) override;
  bqresult WriteCompoundObject(bqISupports* aObject, const bqIID& aIID, bool aIsStrongRef) override;
  bqresult WriteID(const bqIID& aID) override;

 private:
  ~bqBinaryOutputStream() = default;
  // One write of the whole run; fewer bytes taken is BQ_ERROR_FAILURE.
  bqresult WriteFully(const char* aBuf, uint32_t aCount);
  // A number (integer or floating) as its bytes, most significant first.
  template <class T>
  bqresult WriteBigEndian(T aValue);

  RefPtr<bqIOutputStream> mOutputStream;
};

class bqBinaryInputStream final : public bqIObjectInputStream {
  BQ_DECL_ISUPPORTS

 public:
  explicit bqBinaryInputStream(bqIInputStream* aStream) : mInputStream(aStream) {}

  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  // Reads until aCount bytes arrived or the stream ends; success with fewer is possible.
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

  bqresult SetInputStream(bqIInputStream* aInputStream) override;
  bqresult ReadBoolean(bool* aBoolean) override;
  bqresult Read8(uint8_t* aByte) override;
  bqresult Read16(uint16_t* aValue) override;
  bqresult Read32(uint32_t* aValue) override;
  bqresult Read64(uint64_t* aValue) override;
  bqresult ReadFloat(float* aValue) override;
  bqresult ReadDouble(double* aValue) override;
  bqresult ReadCString(bqACString& aString) override;
  bqresult ReadString(bqAString& aString) override;
  bqresult ReadBytes(uint32_t aLength, char** aString) override;
  bqresult ReadByteArray(uint32_t aLength, bqTArray<uint8_t>& aBytes) override;
  bqresult ReadObject(bool aIsStrongRef, bqISupports** aObject) override;
  bqresult ReadID(bqID* aID) override;

 private:
  ~bqBinaryInputStream() = default;
  // Reads until aCount bytes arrived, the stream ends or it would block after some bytes.
  bqresult ReadFully(char* aBuf, uint32_t aCount, uint32_t* aBytesRead);
  // ReadFully demanding all aCount bytes.
  bqresult ReadExactly(char* aBuf, uint32_t aCount);
  // A number written by WriteBigEndian; aValue is untouched on failure.
  template <class T>
  bqresult ReadBigEndian(T* aValue);

  RefPtr<bqIInputStream> mInputStream;
};

// New streams over aStream (which may be null until SetOutputStream / SetInputStream).
RefPtr<bqBinaryOutputStream> NewObjectOutputStream(bqIOutputStream* aStream);
RefPtr<bqBinaryInputStream> NewObjectInputStream(bqIInputStream* aStream);

namespace halvane {

// What the object streams need of the component model, which sits above this family: whether a
// class may be created from stored data (its registry entry is present in this process and
// carries the flag), and creating one. Wired at start-up.
struct ObjectStreamHooks {
  // False without the component model.
  bool (*isDeserializableClass)(const bqCID& aClass);
  // BQ_ERROR_NOT_AVAILABLE without the component model.
  bqresult (*createInstance)(const bqCID& aClass, const bqIID& aIID, void** aResult);
};
Seam<ObjectStreamHooks>& ObjectStreamSeam();
inline const ObjectStreamHooks& GetObjectStreamHooks() { return ObjectStreamSeam().Get(); }

inline constexpr char kBinaryInputStreamContractID[] = "@halvane/binaryinputstream;1";
inline constexpr bqCID kBinaryInputStreamCID = {
    0xa9f5b515, 0xedf0, 0x41f0, {0x94, 0xf3, 0x69, 0x36, 0x4a, 0x8c, 0xa0, 0x7f}};
inline constexpr char kBinaryOutputStreamContractID[] = "@halvane/binaryoutputstream;1";
inline constexpr bqCID kBinaryOutputStreamCID = {
    0x659c8718, 0xd796, 0x4563, {0xa9, 0x00, 0x43, 0x38, 0x85, 0xaf, 0xb0, 0x7d}};

// The component constructors: a stream over nothing yet (SetInputStream / SetOutputStream).
bqresult CreateBinaryInputStream(const bqIID& aIID, void** aResult);
bqresult CreateBinaryOutputStream(const bqIID& aIID, void** aResult);

}  // namespace halvane

#endif  // KELCOM_ENCODING_BQBINARYSTREAM_H_
