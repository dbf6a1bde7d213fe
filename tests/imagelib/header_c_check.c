/* Compiles the image library's public header as C and hands its codes and a
   function to the C++ test. */
#include "tlimagelib.h"

/* The declarator reads as a function without arguments that returns a pointer of type long
   (*)(void*), so the C compiler checks FreeMemory's declaration against that type. The call before
   the return makes C code link a second library function. */
long (*ImagelibFreeMemoryFromC(void))(void*) {
    SetPixelTroveINIPath();
    return &FreeMemory;
}

/* Stops at the shorter of the table and size: size 5 writes 5 codes, size 100 writes 20, and zero
   or a negative size writes none and returns 0. A code is known to the caller by its position
   alone, so the order matters. */
int ImagelibCodesFromC(long* codes, int size) {
    const long all[] = {PT_MSG_OK,
                        PT_MSG_FAILURE,
                        PT_MSG_NO_MEMORY,
                        PT_MSG_UNSUPPORTED,
                        PT_MSG_BAD_VALUE,
                        PT_MSG_CRITICAL,
                        PT_MSG_BAD_DATA,
                        PT_MSG_BAD_BUFFERS,
                        PT_STATUS_OK,
                        PT_STATUS_UNSUPPORTED_FORMAT,
                        PT_STATUS_BAD_VALUE,
                        PT_STATUS_CROP_UNSUPPORTED,
                        PT_STATUS_EMPTY_IMAGE,
                        PT_STATUS_MEMORY_TEST,
                        PT_STATUS_NO_MEMORY,
                        PT_STATUS_NULL_POINTER,
                        PT_STATUS_UNSUPPORTED_MODE,
                        PT_STATUS_SEQUENCE,
                        PT_STATUS_BAD_BUFFER,
                        PT_STATUS_MORE_STRIPS};
    const int n = (int)(sizeof all / sizeof all[0]);
    int i;
    for (i = 0; i < n && i < size; ++i) {
        codes[i] = all[i];
    }
    return i;
}
