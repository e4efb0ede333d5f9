// The blocking operations of the file service. Each runs on the service's background queue (never
// on the main thread: every one asserts so), works on file objects the caller created and hands
// back a value or an IOUtilsError; none keeps state between calls. Streams and digest contexts
// opened here are closed before the operation returns, on every path.
#ifndef DOM_SYSTEM_IOUTILSOPS_H_
#define DOM_SYSTEM_IOUTILSOPS_H_

#include <stdint.h>

#include <optional>
#include <span>

#include "dom/system/IOUtilsTypes.h"
#include "kelcom/containers/bqTArray.h"

namespace halvane::dom::ioutils {

// Contents.
IOResult<ScriptBuffer> DoRead(bqIFile* aFile, uint64_t aOffset, std::optional<uint32_t> aMaxBytes,
                              bool aDecompress, BufferKind aKind);
IOResult<ScriptBuffer> DoReadUTF8(bqIFile* aFile, bool aDecompress);
IOResult<uint32_t> DoWrite(bqIFile* aFile, std::span<const char> aBytes,
                           const WriteSettings& aSettings);

// The compressed container: "hlvLz40\0", the decompressed length (32-bit little-endian), then one
// LZ4 block.
IOResult<ScriptBuffer> DecompressContainer(std::span<const char> aBytes, BufferKind aKind);
IOResult<bqTArray<uint8_t>> CompressToContainer(std::span<const char> aBytes);

// The file system.
enum class Overwrite : bool { kAllow = false, kRefuse = true };
enum class Recursion : bool { kNo = false, kYes = true };
enum class Absent : bool { kFail = false, kIgnore = true };
enum class RetryReadonly : bool { kNo = false, kYes = true };

IOResult<IOOk> DoMove(bqIFile* aSource, bqIFile* aDest, Overwrite aNoOverwrite);
IOResult<IOOk> DoCopy(bqIFile* aSource, bqIFile* aDest, Overwrite aNoOverwrite,
                      Recursion aRecursive);
IOResult<IOOk> DoRemove(bqIFile* aFile, Absent aIgnoreAbsent, Recursion aRecursive,
                        RetryReadonly aRetryReadonly);
IOResult<IOOk> DoMakeDirectory(bqIFile* aFile, bool aCreateAncestors, bool aIgnoreExisting,
                               uint32_t aPermissions);
IOResult<StatRecord> DoStat(bqIFile* aFile);
enum class FileTime : uint8_t { LastAccessed, LastModified };
IOResult<int64_t> DoSetTime(bqIFile* aFile, FileTime aWhich, int64_t aNewTime);
IOResult<bool> DoHasChildren(bqIFile* aFile, Absent aIgnoreAbsent);
IOResult<std::vector<bqString>> DoGetChildren(bqIFile* aFile, Absent aIgnoreAbsent);
IOResult<IOOk> DoSetPermissions(bqIFile* aFile, uint32_t aPermissions);
IOResult<bool> DoExists(bqIFile* aFile);
IOResult<bqString> DoCreateUnique(bqIFile* aFile, uint32_t aType, uint32_t aPermissions);
IOResult<bqCString> DoComputeHexDigest(bqIFile* aFile, HashAlgorithm aAlgorithm);
IOResult<uint32_t> DoGetWindowsAttributes(bqIFile* aFile);
IOResult<IOOk> DoSetWindowsAttributes(bqIFile* aFile, uint32_t aSetBits, uint32_t aClearBits,
                                      Recursion aRecursive);

}  // namespace halvane::dom::ioutils

#endif  // DOM_SYSTEM_IOUTILSOPS_H_
