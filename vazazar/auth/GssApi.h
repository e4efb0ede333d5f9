// The GSSAPI C binding the modules call (the calls, types and codes of RFC 2744), declared here
// from the standard; the library itself is loaded by name at run time.
#ifndef VAZAZAR_AUTH_GSSAPI_H_
#define VAZAZAR_AUTH_GSSAPI_H_

#include <stddef.h>
#include <stdint.h>

namespace halvane::net::gss {

using OM_uint32 = uint32_t;
struct gss_buffer_desc {
  size_t length;
  void* value;
};
struct gss_OID_desc {
  OM_uint32 length;
  void* elements;
};
struct gss_OID_set_desc {
  size_t count;
  gss_OID_desc* elements;
};
using gss_buffer_t = gss_buffer_desc*;
using gss_OID = gss_OID_desc*;
using gss_OID_set = gss_OID_set_desc*;
using gss_name_t = struct gss_name_struct*;
using gss_ctx_id_t = struct gss_ctx_id_struct*;
using gss_cred_id_t = struct gss_cred_id_struct*;
using gss_channel_bindings_t = struct gss_channel_bindings_struct*;
using gss_qop_t = OM_uint32;

inline constexpr OM_uint32 GSS_S_COMPLETE = 0;
inline constexpr int GSS_C_GSS_CODE = 1;
inline constexpr int GSS_C_MECH_CODE = 2;
inline constexpr OM_uint32 GSS_C_INDEFINITE = 0xFFFFFFFF;
// A major status above 0xFFFF carries a calling or routine error.
inline bool IsError(OM_uint32 aMajor) { return aMajor > 0xFFFF; }

using DisplayStatusFn = OM_uint32 (*)(OM_uint32*, OM_uint32, int, gss_OID, OM_uint32*,
                                      gss_buffer_t);
using InitSecContextFn = OM_uint32 (*)(OM_uint32*, gss_cred_id_t, gss_ctx_id_t*, gss_name_t,
                                       gss_OID, OM_uint32, OM_uint32, gss_channel_bindings_t,
                                       gss_buffer_t, gss_OID*, gss_buffer_t, OM_uint32*,
                                       OM_uint32*);
using IndicateMechsFn = OM_uint32 (*)(OM_uint32*, gss_OID_set*);
using ReleaseOidSetFn = OM_uint32 (*)(OM_uint32*, gss_OID_set*);
using DeleteSecContextFn = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
using ImportNameFn = OM_uint32 (*)(OM_uint32*, gss_buffer_t, gss_OID, gss_name_t*);
using ReleaseBufferFn = OM_uint32 (*)(OM_uint32*, gss_buffer_t);
using ReleaseNameFn = OM_uint32 (*)(OM_uint32*, gss_name_t*);
using WrapFn = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, int, gss_qop_t, gss_buffer_t, int*,
                             gss_buffer_t);
using UnwrapFn = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int*,
                               gss_qop_t*);

}  // namespace halvane::net::gss

#endif  // VAZAZAR_AUTH_GSSAPI_H_
