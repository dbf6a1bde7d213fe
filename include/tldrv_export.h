/* Export and linkage macros of the driver's C interface. */
#ifndef TLDRV_EXPORT_H
#define TLDRV_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define TL_EXPORT __attribute__((visibility("default")))
#else
#define TL_EXPORT
#endif

#ifdef __cplusplus
#define TL_EXTERN_C extern "C"
#define TL_BEGIN_C_DECLS extern "C" {
#define TL_END_C_DECLS }
#else
#define TL_EXTERN_C
#define TL_BEGIN_C_DECLS
#define TL_END_C_DECLS
#endif

/* An exported function of the driver: C linkage, visible in the library. */
#define TL_API TL_EXTERN_C TL_EXPORT

#endif
