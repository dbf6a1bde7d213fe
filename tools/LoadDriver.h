/*
 * How the example programs load the driver. A path with a '/' is opened as
 * it is. A bare name (the default, the library's SONAME) is looked up by the
 * loader through the program's run path; when that fails (a sanitizer's
 * dlopen stands between the program and the loader and hides the program's
 * run path), it is looked for beside the program's folder, in ../<libdir>
 * and in ../lib, which is where the build tree and the installed tree keep
 * it.
 */
#ifndef TLDRV_TOOLS_LOAD_DRIVER_H
#define TLDRV_TOOLS_LOAD_DRIVER_H

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifndef TL_DRIVER_LIBDIR
#define TL_DRIVER_LIBDIR "lib"
#endif

/* The library, or null with the loader's text of the first attempt in
   error (size bytes). */
static inline void* LoadDriver(const char* path, char* error, size_t size) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib != NULL) {
        return lib;
    }
    const char* why = dlerror();
    snprintf(error, size, "%s", why != NULL ? why : "unknown error");
    if (strchr(path, '/') != NULL) {
        return NULL;
    }
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return NULL;
    }
    exe[n] = '\0';
    char* slash = strrchr(exe, '/');
    if (slash == NULL) {
        return NULL;
    }
    *slash = '\0';
    const char* const folders[] = {TL_DRIVER_LIBDIR, "lib"};
    for (size_t i = 0; i < sizeof folders / sizeof folders[0]; ++i) {
        char candidate[PATH_MAX + 64];
        const int len = snprintf(candidate, sizeof candidate, "%s/../%s/%s", exe, folders[i], path);
        if (len > 0 && (size_t)len < sizeof candidate) {
            lib = dlopen(candidate, RTLD_NOW | RTLD_LOCAL);
            if (lib != NULL) {
                return lib;
            }
        }
    }
    return NULL;
}

#endif
