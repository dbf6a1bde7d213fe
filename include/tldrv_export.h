/* Export and linkage macros of the driver's C interface.

   The driver's headers are written for C11 and C++17 (or later) and need
   nothing but <stddef.h> and <stdint.h>. */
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

/* Marks a struct without a name inside a union: standard C11, and in C++ an
   extension of GCC and Clang that __extension__ keeps quiet under
   -pedantic. */
#if defined(__GNUC__) || defined(__clang__)
#define TL_EXTENSION __extension__
#else
#define TL_EXTENSION
#endif

/* Layout checks of the host-facing records, in C and C++ alike. */
#ifdef __cplusplus
#define TL_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define TL_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#endif
