/*
 * Example host of the scanner driver. It loads the shared library at run time
 * as a scanning application does and calls only its exported functions.
 *
 *   tlhost [--lib PATH]
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tlstatus.h"

typedef long (*TLMemFreeFn)(unsigned int, void*);

static void* Need(void* lib, const char* name) {
    void* fn = dlsym(lib, name);
    if (fn == NULL) {
        fprintf(stderr, "tlhost: the driver lacks %s\n", name);
        exit(2);
    }
    return fn;
}

int main(int argc, char** argv) {
    const char* path = TLHOST_DEFAULT_LIB;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--lib") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--lib PATH]\n", argv[0]);
            return 2;
        }
    }
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "tlhost: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    printf("loaded %s\n", path);
    TLMemFreeFn memFree = (TLMemFreeFn)Need(lib, "TLMemFree");
    long rc = memFree(0, NULL);
    printf("TLMemFree(0, NULL) = %ld\n", rc);
    dlclose(lib);
    return rc == TL_STATUS_OK ? 0 : 1;
}
