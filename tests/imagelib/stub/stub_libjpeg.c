/* A stand-in for libjpeg-turbo with the 18 functions of the libjpeg 6.2
   interface the image library looks up (TL_STUB_LACKS_MEM_SRC leaves one out).
   Creating a compressor or decompressor raises libjpeg's error 21 (a structure
   of another size), the error that switches libjpeg-turbo off for the
   process. tl_stub_calls counts every call. */
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>

/* Default visibility keeps a symbol in the dynamic symbol table even when the object is built with
   hidden visibility, so a lookup by name in the loaded library can find it. */
#define TL_STUB_EXPORT __attribute__((visibility("default")))

/* Exported like the functions, so a program that loaded the stub can look the counter up and read
   it. Nothing here sets it back to 0 and the increments are not atomic. */
TL_STUB_EXPORT int tl_stub_calls = 0;

/* The number comes from cinfo->err, so the text reads "stub error 21" once Raise has run. The
   buffer must have room for JMSG_LENGTH_MAX bytes, as libjpeg's interface demands. */
static void FormatMessage(j_common_ptr cinfo, char* buffer) {
    snprintf(buffer, JMSG_LENGTH_MAX, "stub error %d", cinfo->err->msg_code);
}

/* Needs cinfo->err to point to an error manager whose error_exit is set. The code is stored first
   because the handler reads it from there. By libjpeg's convention the handler does not return; if
   it did, the create function would end with nothing else set up in cinfo. */
static void Raise(j_common_ptr cinfo) {
    cinfo->err->msg_code = 21;
    (*cinfo->err->error_exit)(cinfo);
}

TL_STUB_EXPORT struct jpeg_error_mgr* jpeg_std_error(struct jpeg_error_mgr* err) {
    ++tl_stub_calls;
    /* Clears error_exit too, so the caller has to install its own handler after this call and
       before creating a compressor or decompressor, or Raise would call a null pointer. */
    memset(err, 0, sizeof *err);
    err->format_message = FormatMessage;
    return err;
}

TL_STUB_EXPORT void jpeg_CreateCompress(j_compress_ptr cinfo, int version, size_t structsize) {
    ++tl_stub_calls;
    (void)version;
    (void)structsize;
    Raise((j_common_ptr)cinfo);
}

TL_STUB_EXPORT void jpeg_CreateDecompress(j_decompress_ptr cinfo, int version, size_t structsize) {
    ++tl_stub_calls;
    (void)version;
    (void)structsize;
    Raise((j_common_ptr)cinfo);
}

TL_STUB_EXPORT void jpeg_stdio_dest(j_compress_ptr cinfo, FILE* outfile) {
    ++tl_stub_calls;
    (void)cinfo;
    (void)outfile;
}

TL_STUB_EXPORT void jpeg_set_defaults(j_compress_ptr cinfo) {
    ++tl_stub_calls;
    (void)cinfo;
}

TL_STUB_EXPORT void jpeg_set_quality(j_compress_ptr cinfo, int quality, boolean force_baseline) {
    ++tl_stub_calls;
    (void)cinfo;
    (void)quality;
    (void)force_baseline;
}

TL_STUB_EXPORT void jpeg_start_compress(j_compress_ptr cinfo, boolean write_all_tables) {
    ++tl_stub_calls;
    (void)cinfo;
    (void)write_all_tables;
}

TL_STUB_EXPORT JDIMENSION jpeg_write_scanlines(j_compress_ptr cinfo, JSAMPARRAY scanlines,
                                               JDIMENSION num_lines) {
    ++tl_stub_calls;
    (void)cinfo;
    (void)scanlines;
    (void)num_lines;
    /* No line counts as written. A caller that loops until its lines are taken would not advance,
       but the error raised on creation comes before this in libjpeg's order of calls. */
    return 0;
}

TL_STUB_EXPORT void jpeg_finish_compress(j_compress_ptr cinfo) {
    ++tl_stub_calls;
    (void)cinfo;
}

TL_STUB_EXPORT void jpeg_destroy_compress(j_compress_ptr cinfo) {
    ++tl_stub_calls;
    (void)cinfo;
}

TL_STUB_EXPORT void jpeg_stdio_src(j_decompress_ptr cinfo, FILE* infile) {
    ++tl_stub_calls;
    (void)cinfo;
    (void)infile;
}

TL_STUB_EXPORT int jpeg_read_header(j_decompress_ptr cinfo, boolean require_image) {
    ++tl_stub_calls;
    (void)cinfo;
    (void)require_image;
    /* 0 is libjpeg's JPEG_SUSPENDED, not JPEG_HEADER_OK. */
    return 0;
}

TL_STUB_EXPORT boolean jpeg_start_decompress(j_decompress_ptr cinfo) {
    ++tl_stub_calls;
    (void)cinfo;
    return FALSE;
}

TL_STUB_EXPORT JDIMENSION jpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY scanlines,
                                              JDIMENSION max_lines) {
    ++tl_stub_calls;
    (void)cinfo;
    (void)scanlines;
    (void)max_lines;
    return 0;
}

TL_STUB_EXPORT boolean jpeg_finish_decompress(j_decompress_ptr cinfo) {
    ++tl_stub_calls;
    (void)cinfo;
    return FALSE;
}

TL_STUB_EXPORT void jpeg_destroy_decompress(j_decompress_ptr cinfo) {
    ++tl_stub_calls;
    (void)cinfo;
}

TL_STUB_EXPORT void jpeg_mem_dest(j_compress_ptr cinfo, unsigned char** outbuffer, unsigned long* outsize) {
    ++tl_stub_calls;
    (void)cinfo;
    (void)outbuffer;
    (void)outsize;
}

#ifndef TL_STUB_LACKS_MEM_SRC
/* Compiled out when TL_STUB_LACKS_MEM_SRC is defined; a lookup of this name then fails while the
   other functions are still found. */
TL_STUB_EXPORT void jpeg_mem_src(j_decompress_ptr cinfo, const unsigned char* inbuffer,
                                 unsigned long insize) {
    ++tl_stub_calls;
    (void)cinfo;
    (void)inbuffer;
    (void)insize;
}
#endif
