// The URL parsers' interface: splits URL text into {position, length} pairs without copying or
// changing it. Length -1 means absent, 0 present and empty; positions are byte offsets into the
// text given to that very call. Every out pointer may be null when the caller does not want it.
// A negative text length means the text is NUL-terminated. Stateless and thread-safe.
#ifndef VAZAZAR_BASE_BQIURLPARSER_H_
#define VAZAZAR_BASE_BQIURLPARSER_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqIURLParser : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x78c5d19f, 0xf5d2, 0x4732, {0x8d, 0x3d, 0xd5, 0xa7, 0xd7, 0x13, 0x3b, 0xc0}})

  virtual bqresult ParseURL(const char* aSpec, int32_t aSpecLen, uint32_t* aSchemePos,
                            int32_t* aSchemeLen, uint32_t* aAuthorityPos, int32_t* aAuthorityLen,
                            uint32_t* aPathPos, int32_t* aPathLen) = 0;
  virtual bqresult ParseAuthority(const char* aAuth, int32_t aAuthLen, uint32_t* aUsernamePos,
                                  int32_t* aUsernameLen, uint32_t* aPasswordPos,
                                  int32_t* aPasswordLen, uint32_t* aHostnamePos,
                                  int32_t* aHostnameLen, int32_t* aPort) = 0;
  virtual bqresult ParseUserInfo(const char* aUserInfo, int32_t aUserInfoLen,
                                 uint32_t* aUsernamePos, int32_t* aUsernameLen,
                                 uint32_t* aPasswordPos, int32_t* aPasswordLen) = 0;
  virtual bqresult ParseServerInfo(const char* aServerInfo, int32_t aServerInfoLen,
                                   uint32_t* aHostnamePos, int32_t* aHostnameLen,
                                   int32_t* aPort) = 0;
  virtual bqresult ParsePath(const char* aPath, int32_t aPathLen, uint32_t* aFilePathPos,
                             int32_t* aFilePathLen, uint32_t* aQueryPos, int32_t* aQueryLen,
                             uint32_t* aRefPos, int32_t* aRefLen) = 0;
  virtual bqresult ParseFilePath(const char* aFilePath, int32_t aFilePathLen,
                                 uint32_t* aDirectoryPos, int32_t* aDirectoryLen,
                                 uint32_t* aBasenamePos, int32_t* aBasenameLen,
                                 uint32_t* aExtensionPos, int32_t* aExtensionLen) = 0;
  virtual bqresult ParseFileName(const char* aFileName, int32_t aFileNameLen,
                                 uint32_t* aBasenamePos, int32_t* aBasenameLen,
                                 uint32_t* aExtensionPos, int32_t* aExtensionLen) = 0;

 protected:
  ~bqIURLParser() = default;
};

#endif  // VAZAZAR_BASE_BQIURLPARSER_H_
