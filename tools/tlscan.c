/*
 * Command-line scanning front end of the driver. Like a scanning application
 * it loads the shared library at run time and calls only its exported
 * functions: it starts the driver, lists the devices, opens one by its name,
 * runs one scan job and writes every page it receives as a PNM file
 * (page-001.pbm/.pgm/.ppm, ...) or, when it asks for JPEG pages, as the JFIF
 * file the driver delivers (page-001.jpg, ...), that an image viewer opens.
 * Line art, halftone, error diffusion and resolutions the device does not
 * scan itself are made by the driver's own image processing where the
 * scanner's model provides it; the front end only asks for them.
 *
 * The pages arrive through the data callback on a thread of the driver; the
 * callback appends them to the page buffer and wakes the main thread when the
 * page's end (or an error) is reported. The main thread then ends the page,
 * writes it and decides whether another sheet follows.
 *
 * Exit status 0 when every page was scanned and written, 1 when a driver call
 * failed or a page reported a status, 2 for bad arguments or a driver that
 * lacks a function.
 */
/* clock_gettime, mkdir and PATH_MAX are POSIX. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "ListingHint.h"
#include "LoadDriver.h"
#include "tlapi.h"

typedef long (*TLInitializeDriverFn)(uint32_t);
typedef long (*TLTerminateDriverFn)(void);
typedef long (*TLGetDeviceListFn)(uint32_t, DEVLIST**, uint32_t*);
typedef long (*TLMemFreeFn)(uint32_t, void*);
typedef long (*TLInitializeDeviceFn)(uint32_t, const char*, uint32_t*);
typedef long (*TLDeviceFn)(uint32_t, uint32_t*);
typedef long (*TLSetParameterFn)(uint32_t, uint32_t*, void*);
typedef long (*TLStartScanFn)(uint32_t, uint32_t*, TL_DATA_CALLBACK, uint32_t);
typedef long (*TLStopScanFn)(uint32_t, uint32_t*, long);
typedef long (*TLSensorStatusFn)(uint32_t, uint32_t*, long*, uint8_t*, int);

/* The scan geometry's unit: Left, Top, Width and Length are in 1/300 inch. */
#define BASE_RES 300

/* A4 (210 x 297 mm) and US letter (8.5 x 11 in) in 1/300 inch. */
#define A4_WIDTH 2480
#define A4_LENGTH 3508
#define LETTER_WIDTH 2550
#define LETTER_LENGTH 3300

/* The largest page buffer reserved before the first data arrive; a larger
   page grows the buffer as its blocks come. */
#define FIRST_RESERVE (64u * 1024u * 1024u)

/* Page statuses kept for the report of one page. */
#define MAX_PAGE_STATUSES 8

enum Mode { MODE_LINEART, MODE_HALFTONE, MODE_ERROR_DIFFUSION, MODE_GREY, MODE_COLOUR };

typedef struct Options {
    const char* lib;
    unsigned long ctrlId;
    const char* device; /* null: the first listed device */
    long width;         /* 1/300 inch */
    long length;
    long resolution; /* dpi */
    enum Mode mode;
    int jpeg; /* the pages come as JFIF files (grey and colour only) */
    int flatbed;
    long pages; /* 0: every sheet in the feeder */
    unsigned long blockSize;
    const char* out;
} Options;

/* What the callback gathered for the page being delivered. */
typedef struct PageState {
    unsigned char* data;
    size_t size;
    size_t capacity;
    int ended;       /* the end of page came */
    int endOfFeed;   /* no further sheet */
    int endOfScan;   /* the scan is over */
    int failed;      /* an error status came: the page ends without its end */
    int outOfMemory; /* the buffer could not grow; the job was cancelled */
    struct timespec endTime;
    long statuses[MAX_PAGE_STATUSES]; /* errors and messages, each once */
    int statusCount;
} PageState;

/* The page state is shared between the callback, which runs on a thread of
   the driver, and the main thread; the mutex guards it. */
static struct {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    PageState s;
} gPage = {.lock = PTHREAD_MUTEX_INITIALIZER, .changed = PTHREAD_COND_INITIALIZER};

static const struct {
    long code;
    const char* text;
} kStatusTexts[] = {
    {TL_STATUS_OK, "success"},
    {TL_STATUS_DRIVER_BUSY, "driver busy"},
    {TL_STATUS_SCANNER_BUSY, "scanner busy"},
    {TL_STATUS_HANDSHAKE_TIMEOUT, "handshake time-out"},
    {TL_STATUS_PARAMETER_ERROR, "parameter error"},
    {TL_STATUS_NO_MEMORY, "out of memory"},
    {TL_STATUS_SCANNER_LOCKED, "scanner locked"},
    {TL_STATUS_WARMING_UP, "lamp warming up"},
    {TL_STATUS_READ_ABORT, "read aborted"},
    {TL_STATUS_PAPER_JAM, "paper jam"},
    {TL_STATUS_ADF_COVER_OPEN, "feeder cover open"},
    {TL_STATUS_NO_PAPER, "no paper in the feeder"},
    {TL_STATUS_NO_ASPI, "no SCSI interface"},
    {TL_STATUS_NO_SCANNER, "no scanner"},
    {TL_STATUS_CALIBRATION_FAILED, "calibration failed"},
    {TL_STATUS_HOME_FAILED, "carriage did not return home"},
    {TL_STATUS_END_OF_PAGE, "end of page"},
    {TL_STATUS_SYSTEM_ERROR, "system error"},
    {TL_STATUS_NVRAM_WRITE_ERROR, "NVRAM write error"},
    {TL_STATUS_SKEW, "skewed sheet"},
    {TL_STATUS_DEVICE_1505, "device condition 15 05"},
    {TL_STATUS_END_OF_FILE, "end of feed"},
    {TL_STATUS_BLANK_PAGE, "blank page"},
    {TL_STATUS_DEVICE_8023, "device condition 80 23"},
    {TL_STATUS_LAMP_OFF, "lamp off"},
    {TL_STATUS_DEVICE_8024, "device condition 80 24"},
    {TL_STATUS_STAPLE, "staple detected"},
    {TL_STATUS_END_OF_SCAN, "end of scan"},
    {TL_STATUS_UNKNOWN, "unknown device condition"},
    {TL_STATUS_DEVICE_1502, "device condition 15 02"},
    {TL_STATUS_FLATBED_DRAM, "flatbed memory error"},
    {TL_STATUS_ADF_DRAM, "feeder memory error"},
    {TL_STATUS_FLATBED_LAMP, "flatbed lamp error"},
    {TL_STATUS_ADF_LAMP, "feeder lamp error"},
    {TL_STATUS_FLATBED_COVER_OPEN, "flatbed cover open"},
    {TL_STATUS_DEVICE_6003, "device condition 60 03"},
    {TL_STATUS_MULTIFEED, "multi-feed"},
    {TL_STATUS_DEVICE_8015, "device condition 80 15"},
    {TL_STATUS_DEVICE_801D, "device condition 80 1D"},
    {TL_STATUS_TIMEOUT, "time-out"},
    {TL_STATUS_EOP_MULTIFEED, "end of page after a multi-feed"},
    {TL_STATUS_EOP_BLANK_PAGE, "end of page, blank page"},
};

static const char* StatusText(long code) {
    for (size_t i = 0; i < sizeof kStatusTexts / sizeof kStatusTexts[0]; ++i) {
        if (kStatusTexts[i].code == code) {
            return kStatusTexts[i].text;
        }
    }
    return "unknown status";
}

static void Failed(const char* function, long code) {
    fprintf(stderr, "tlscan: %s failed: %ld (%s)\n", function, code, StatusText(code));
}

static const char* const kModeNames[] = {"lineart", "halftone", "error-diffusion", "grey", "colour"};

static const char* ModeName(enum Mode mode) {
    return kModeNames[mode];
}

/* One bit a pixel, written as PBM. */
static int OneBit(enum Mode mode) {
    return mode == MODE_LINEART || mode == MODE_HALFTONE || mode == MODE_ERROR_DIFFUSION;
}

static const char* Text(const char* s) {
    return s != NULL ? s : "(none)";
}

static void Usage(const char* program) {
    printf("usage: %s [options]\n"
           "Scans pages with the scanner driver and writes each page as a PNM file.\n"
           "\n"
           "  --lib PATH         the driver library (default %s)\n"
           "  --ctrl-id N        controller id passed to the driver start (default 0x1234)\n"
           "  --device NAME      the device to open, by its listed name (default the first listed)\n"
           "  --mode MODE        lineart, halftone or error-diffusion (1 bit, .pbm), grey (8 bits,\n"
           "                     .pgm) or colour (24 bits, .ppm); default grey\n"
           "  --format FORMAT    raw (PNM files, default) or jpeg (the driver's JFIF files, .jpg;\n"
           "                     grey and colour only)\n"
           "  --resolution DPI   horizontal and vertical resolution, 1 to 65535 (default 200)\n"
           "  --size SIZE        the page: a4, letter or WxH in 1/300 inch (default a4, 2480x3508)\n"
           "  --source SOURCE    adf (the feeder, default) or flatbed\n"
           "  --pages N          pages to scan; 0 scans every sheet in the feeder (default 0)\n"
           "  --block-size N     bytes per delivered block; 0 delivers each page whole (default 0)\n"
           "  --out DIR          folder for page-001.pgm, ... (default .; made when missing)\n"
           "  --help             print this text and exit\n"
           "\n"
           "Exit status: 0 when every page was written, 1 when the driver or a page\n"
           "reported a failure, 2 for bad arguments or a driver lacking a function.\n",
           program, TLSCAN_DEFAULT_LIB);
}

/* A whole decimal number within [min, max]. */
static int Number(const char* text, long min, long max, long* out) {
    char* end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) {
        return 0;
    }
    *out = v;
    return 1;
}

static int ParseSize(const char* text, long* width, long* length) {
    if (strcmp(text, "a4") == 0 || strcmp(text, "A4") == 0) {
        *width = A4_WIDTH;
        *length = A4_LENGTH;
        return 1;
    }
    if (strcmp(text, "letter") == 0) {
        *width = LETTER_WIDTH;
        *length = LETTER_LENGTH;
        return 1;
    }
    const char* x = strchr(text, 'x');
    if (x == NULL || x == text) {
        return 0;
    }
    char w[32];
    size_t n = (size_t)(x - text);
    if (n >= sizeof w) {
        return 0;
    }
    memcpy(w, text, n);
    w[n] = '\0';
    return Number(w, 1, INT32_MAX, width) && Number(x + 1, 1, INT32_MAX, length);
}

/* Returns 0 on success, 2 after a bad argument, 1 after --help. */
static int ParseArguments(int argc, char** argv, Options* o) {
    *o = (Options){.lib = TLSCAN_DEFAULT_LIB,
                   .ctrlId = 0x1234,
                   .width = A4_WIDTH,
                   .length = A4_LENGTH,
                   .resolution = 200,
                   .mode = MODE_GREY,
                   .out = "."};
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (strcmp(option, "--help") == 0 || strcmp(option, "-h") == 0) {
            Usage(argv[0]);
            return 1;
        }
        if (strncmp(option, "--", 2) != 0) {
            fprintf(stderr, "tlscan: unexpected argument %s (see --help)\n", option);
            return 2;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "tlscan: %s needs a value (see --help)\n", option);
            return 2;
        }
        const char* value = argv[++i];
        long n = 0;
        int ok = 1;
        if (strcmp(option, "--lib") == 0) {
            o->lib = value;
        } else if (strcmp(option, "--ctrl-id") == 0) {
            char* end = NULL;
            errno = 0;
            o->ctrlId = strtoul(value, &end, 0);
            ok = errno == 0 && end != value && *end == '\0' && value[0] != '-' && o->ctrlId <= 0xFFFFFFFFul;
        } else if (strcmp(option, "--device") == 0) {
            o->device = value;
        } else if (strcmp(option, "--mode") == 0) {
            ok = 0;
            for (size_t m = 0; m < sizeof kModeNames / sizeof kModeNames[0]; ++m) {
                if (strcmp(value, kModeNames[m]) == 0) {
                    o->mode = (enum Mode)m;
                    ok = 1;
                }
            }
        } else if (strcmp(option, "--format") == 0) {
            if (strcmp(value, "raw") == 0) {
                o->jpeg = 0;
            } else if (strcmp(value, "jpeg") == 0) {
                o->jpeg = 1;
            } else {
                ok = 0;
            }
        } else if (strcmp(option, "--resolution") == 0) {
            ok = Number(value, 1, UINT16_MAX, &o->resolution);
        } else if (strcmp(option, "--size") == 0) {
            ok = ParseSize(value, &o->width, &o->length);
        } else if (strcmp(option, "--source") == 0) {
            if (strcmp(value, "adf") == 0) {
                o->flatbed = 0;
            } else if (strcmp(value, "flatbed") == 0) {
                o->flatbed = 1;
            } else {
                ok = 0;
            }
        } else if (strcmp(option, "--pages") == 0) {
            ok = Number(value, 0, INT32_MAX, &o->pages);
        } else if (strcmp(option, "--block-size") == 0) {
            ok = Number(value, 0, UINT32_MAX, &n);
            o->blockSize = (unsigned long)n;
        } else if (strcmp(option, "--out") == 0) {
            o->out = value;
            ok = value[0] != '\0';
        } else {
            fprintf(stderr, "tlscan: unknown option %s (see --help)\n", option);
            return 2;
        }
        if (!ok) {
            fprintf(stderr, "tlscan: bad value for %s: %s (see --help)\n", option, value);
            return 2;
        }
    }
    if (o->jpeg && OneBit(o->mode)) {
        fprintf(stderr, "tlscan: JPEG pages are grey or colour (see --help)\n");
        return 2;
    }
    return 0;
}

/* Fills the scan parameters of one job. Returns 0 when the page holds no
   whole line or a count exceeds the record's fields. */
static int BuildParameters(const Options* o, SCANPARAMETER_UNION* p) {
    static const uint32_t modes[] = {TL_COLOUR_LINEART, TL_COLOUR_HALFTONE, TL_COLOUR_ERROR_DIFFUSION,
                                     TL_COLOUR_GREY, TL_COLOUR_COLOUR};
    static const uint8_t bits[] = {1, 1, 1, 8, 24};
    int64_t pixels = (int64_t)o->width * o->resolution / BASE_RES;
    if (OneBit(o->mode)) {
        /* Line art lines are whole bytes. */
        pixels &= ~(int64_t)7;
    }
    int64_t lines = (int64_t)o->length * o->resolution / BASE_RES;
    int64_t bytesPerLine = (pixels * bits[o->mode] + 7) / 8;
    if (pixels < 1 || lines < 1 || bytesPerLine > INT32_MAX || lines > INT32_MAX) {
        return 0;
    }
    memset(p, 0, sizeof *p);
    p->Version = TL_RECORD_VERSION;
    p->Size = TL_SCANPARAMETER_SIZE;
    p->BaseRes = BASE_RES;
    p->Left = 0;
    p->Top = 0;
    p->Width = (int32_t)o->width;
    p->Length = (int32_t)o->length;
    p->XRes = (uint16_t)o->resolution;
    p->YRes = (uint16_t)o->resolution;
    p->PixelNum = (int32_t)pixels;
    p->LineNum = (int32_t)lines;
    p->BytesPerLine = (int32_t)bytesPerLine;
    /* JPEG pages: colour with 4:2:0 sampling, or grey. */
    uint32_t format = !o->jpeg ? TL_FORMAT_RAW : o->mode == MODE_COLOUR ? TL_FORMAT_JPEG_H2V2 : TL_FORMAT_JPEG_GREY;
    p->ScanMode = modes[o->mode] | (format << TL_SCANMODE_FORMAT_SHIFT);
    p->ScanMethod = o->flatbed ? TL_METHOD_FLATBED : TL_METHOD_FEEDER_FRONT;
    p->BitsPerPixel = bits[o->mode];
    p->CtrlMode = 0; /* batch: the driver reads the sheets ahead of the pages */
    p->JobPages = (int32_t)o->pages;
    return 1;
}

/* Makes the folder and every missing folder above it. */
static int MakeFolders(const char* path) {
    char buffer[PATH_MAX];
    size_t n = strlen(path);
    if (n >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(buffer, path, n + 1);
    for (size_t i = 1; i <= n; ++i) {
        if (buffer[i] == '/' || buffer[i] == '\0') {
            char keep = buffer[i];
            buffer[i] = '\0';
            if (mkdir(buffer, 0777) != 0 && errno != EEXIST) {
                return 0;
            }
            buffer[i] = keep;
        }
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return 0;
    }
    return 1;
}

static double Seconds(const struct timespec* from, const struct timespec* to) {
    return (double)(to->tv_sec - from->tv_sec) + (double)(to->tv_nsec - from->tv_nsec) / 1e9;
}

static void RecordStatus(PageState* page, long code) {
    for (int i = 0; i < page->statusCount; ++i) {
        if (page->statuses[i] == code) {
            return;
        }
    }
    if (page->statusCount < MAX_PAGE_STATUSES) {
        page->statuses[page->statusCount++] = code;
    }
}

static void EndPage(PageState* page) {
    if (!page->ended) {
        clock_gettime(CLOCK_MONOTONIC, &page->endTime);
    }
    page->ended = 1;
}

/* A message the page carries: the page itself still comes whole. */
static int IsMessage(long code) {
    return code == TL_STATUS_MULTIFEED || code == TL_STATUS_BLANK_PAGE || code == TL_STATUS_SKEW;
}

/* Appends a block to the page buffer, which grows as needed; 0 when it
   cannot grow. */
static int Append(PageState* page, const void* data, size_t size) {
    if (size > SIZE_MAX - page->size) {
        return 0;
    }
    size_t needed = page->size + size;
    if (needed > page->capacity) {
        size_t capacity = page->capacity > 0 ? page->capacity : needed;
        while (capacity < needed) {
            capacity = capacity <= SIZE_MAX / 2 ? capacity * 2 : needed;
        }
        unsigned char* grown = realloc(page->data, capacity);
        if (grown == NULL) {
            return 0;
        }
        page->data = grown;
        page->capacity = capacity;
    }
    memcpy(page->data + page->size, data, size);
    page->size = needed;
    return 1;
}

/* The data callback, on a thread of the driver: appends the block to the page
   and notes the codes of the status list. Wakes the main thread once the page
   has ended or failed. */
static long PageData(uint32_t callerValue, uint32_t* device, void* data, uint32_t size, long lines,
                     long pixels, STATUSLIST* statusList) {
    (void)callerValue;
    (void)device;
    (void)lines;
    (void)pixels;
    long answer = 0;
    pthread_mutex_lock(&gPage.lock);
    PageState* page = &gPage.s;
    if (data != NULL && size > 0 && !page->outOfMemory && !Append(page, data, size)) {
        page->outOfMemory = 1;
        page->failed = 1;
        RecordStatus(page, TL_STATUS_NO_MEMORY);
        answer = 2; /* cancels the job: the page cannot be kept */
    }
    if (statusList != NULL) {
        for (int i = 0; i < TL_STATUSLIST_CODES; ++i) {
            long code = (long)statusList->StatusCode[i];
            if (code >= 0) {
                continue; /* an unused entry */
            }
            switch (code) {
            case TL_STATUS_END_OF_PAGE:
                EndPage(page);
                break;
            case TL_STATUS_END_OF_FILE:
                page->endOfFeed = 1;
                break;
            case TL_STATUS_END_OF_SCAN:
                page->endOfScan = 1;
                break;
            /* A composite code stands for the end of page and a message; the
               driver normally hands both over one by one. */
            case TL_STATUS_EOP_MULTIFEED:
                EndPage(page);
                RecordStatus(page, TL_STATUS_MULTIFEED);
                break;
            case TL_STATUS_EOP_BLANK_PAGE:
                EndPage(page);
                RecordStatus(page, TL_STATUS_BLANK_PAGE);
                break;
            default:
                RecordStatus(page, code);
                if (!IsMessage(code)) {
                    page->failed = 1;
                }
                break;
            }
        }
    }
    if (page->ended || page->failed) {
        pthread_cond_broadcast(&gPage.changed);
    }
    pthread_mutex_unlock(&gPage.lock);
    return answer;
}

/* Empties the page state before the next page starts; the buffer is kept. */
static void ResetPage(void) {
    pthread_mutex_lock(&gPage.lock);
    unsigned char* data = gPage.s.data;
    size_t capacity = gPage.s.capacity;
    memset(&gPage.s, 0, sizeof gPage.s);
    gPage.s.data = data;
    gPage.s.capacity = capacity;
    pthread_mutex_unlock(&gPage.lock);
}

/* Waits until the callback reports the page's end or an error. */
static void WaitForPage(void) {
    pthread_mutex_lock(&gPage.lock);
    while (!gPage.s.ended && !gPage.s.failed) {
        pthread_cond_wait(&gPage.changed, &gPage.lock);
    }
    pthread_mutex_unlock(&gPage.lock);
}

/* Writes the page's whole lines as a PNM file, or with lines 0 the bytes as
   they are (a JFIF file); 0 on failure (errno set). */
static int WritePage(const char* path, enum Mode mode, long width, size_t lines, const unsigned char* data,
                     size_t bytes) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        return 0;
    }
    int ok;
    if (lines == 0) {
        ok = 1;
    } else if (OneBit(mode)) {
        ok = fprintf(f, "P4\n%ld %zu\n", width, lines) > 0;
    } else {
        ok = fprintf(f, "%s\n%ld %zu\n255\n", mode == MODE_GREY ? "P5" : "P6", width, lines) > 0;
    }
    ok = ok && fwrite(data, 1, bytes, f) == bytes;
    int saved = errno;
    if (fclose(f) != 0) {
        ok = 0;
    } else if (!ok) {
        errno = saved;
    }
    return ok;
}

static void* Need(void* lib, const char* name) {
    void* fn = dlsym(lib, name);
    if (fn == NULL) {
        fprintf(stderr, "tlscan: the driver lacks %s\n", name);
        exit(2);
    }
    return fn;
}

/* Prints the device list and copies the name of the device to open into
   name (size bytes): the wanted one, else the first listed. 0 when there is
   none. */
static int PrintDevices(const DEVLIST* list, uint32_t count, const char* wanted, char* name, size_t size) {
    printf("%u device(s)\n", count);
    if (count == 0) {
        PrintListingHint("tlscan");
    }
    name[0] = '\0';
    if (wanted != NULL) {
        snprintf(name, size, "%s", wanted);
    }
    if (list == NULL) {
        return name[0] != '\0';
    }
    unsigned k = 1;
    for (const DEVLISTNODE* n = list->pDeviceNode; n != NULL; n = n->pNextDevice, ++k) {
        printf("  device %u: %s\n", k, Text(n->DeviceName));
        printf("    vendor %s, model %s, serial %s\n", Text(n->VendorName), Text(n->ModelName),
               Text(n->SerialNumber));
        printf("    interface %s, VID 0x%04X, PID 0x%04X\n", Text(n->Interface), n->VID, n->PID);
        if (name[0] == '\0' && n->DeviceName != NULL) {
            snprintf(name, size, "%s", n->DeviceName);
        }
    }
    return name[0] != '\0';
}

static void FreeDevices(TLMemFreeFn memFree, DEVLIST* list) {
    if (list == NULL) {
        return;
    }
    for (DEVLISTNODE* n = list->pDeviceNode; n != NULL; n = n->pNextDevice) {
        memFree(0, n->DeviceName);
        memFree(0, n->VendorName);
        memFree(0, n->ModelName);
        memFree(0, n->SerialNumber);
        memFree(0, n->Interface);
    }
    memFree(0, list->pDeviceNode);
    memFree(0, list);
}

/* The driver's scanning functions. */
typedef struct ScanFns {
    TLDeviceFn startJob;
    TLSetParameterFn setParameter;
    TLStartScanFn startScan;
    TLStopScanFn stopScan;
    TLDeviceFn stopJob;
    TLSensorStatusFn sensorStatus;
} ScanFns;

/* Looks the scanning functions up, naming every one the driver lacks;
   0 when one is missing. */
static int FindScanFns(void* lib, ScanFns* fns) {
    static const char* const names[] = {"TLStartJob", "TLSetParameter", "TLStartScan",
                                        "TLStopScan", "TLStopJob",      "TLSensorStatus"};
    void* found[sizeof names / sizeof names[0]];
    int complete = 1;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        found[i] = dlsym(lib, names[i]);
        if (found[i] == NULL) {
            fprintf(stderr, "tlscan: the driver lacks %s\n", names[i]);
            complete = 0;
        }
    }
    fns->startJob = (TLDeviceFn)found[0];
    fns->setParameter = (TLSetParameterFn)found[1];
    fns->startScan = (TLStartScanFn)found[2];
    fns->stopScan = (TLStopScanFn)found[3];
    fns->stopJob = (TLDeviceFn)found[4];
    fns->sensorStatus = (TLSensorStatusFn)found[5];
    return complete;
}

/* Scans the pages of a job whose parameters are set and writes each into
   the folder out. Returns the exit status. */
static int ScanPages(const ScanFns* fns, uint32_t* handle, const Options* o,
                     const SCANPARAMETER_UNION* parameter, const char* out) {
    const long width = parameter->PixelNum;
    const size_t bytesPerLine = (size_t)parameter->BytesPerLine;
    const char* suffix = o->jpeg ? "jpg" : OneBit(o->mode) ? "pbm" : o->mode == MODE_GREY ? "pgm" : "ppm";

    /* The buffer is reserved for a whole page up front, up to a bound; it
       grows when a page brings more. */
    size_t expected = bytesPerLine * (size_t)parameter->LineNum;
    size_t reserve = expected < FIRST_RESERVE ? expected : FIRST_RESERVE;
    pthread_mutex_lock(&gPage.lock);
    gPage.s.data = malloc(reserve);
    gPage.s.capacity = gPage.s.data != NULL ? reserve : 0;
    pthread_mutex_unlock(&gPage.lock);

    int status = 0;
    int written = 0;
    unsigned long long totalBytes = 0;
    struct timespec jobStart, jobEnd;
    clock_gettime(CLOCK_MONOTONIC, &jobStart);
    jobEnd = jobStart;
    for (long pageNo = 1;; ++pageNo) {
        ResetPage();
        struct timespec started;
        clock_gettime(CLOCK_MONOTONIC, &started);
        long rc = fns->startScan(0, handle, PageData, (uint32_t)o->blockSize);
        if (rc == TL_STATUS_NO_PAPER && pageNo > 1 && o->pages == 0) {
            break; /* the feeder ran empty after the last sheet */
        }
        if (rc != TL_STATUS_OK) {
            Failed("TLStartScan", rc);
            status = 1;
            break;
        }
        WaitForPage();
        long stopRc = fns->stopScan(0, handle, 0);
        /* The page is read once it is stopped, so that what the callback
           noted before the stop, such as a trailing end of feed, counts
           too. */
        pthread_mutex_lock(&gPage.lock);
        PageState page = gPage.s;
        pthread_mutex_unlock(&gPage.lock);
        struct timespec ended = page.endTime;
        if (!page.ended) {
            clock_gettime(CLOCK_MONOTONIC, &ended);
        }
        jobEnd = ended;

        /* A page that ended early has fewer lines than the parameters
           asked for; the lines are what came. A JPEG page is one JFIF file,
           from its start of image to its end of image. */
        size_t lines = page.size / bytesPerLine;
        size_t whole = lines * bytesPerLine;
        if (o->jpeg && page.ended) {
            if (page.size < 4 || page.data[0] != 0xFF || page.data[1] != 0xD8 ||
                page.data[page.size - 2] != 0xFF || page.data[page.size - 1] != 0xD9) {
                fprintf(stderr, "tlscan: page %ld is no whole JPEG file (%zu bytes)\n", pageNo, page.size);
                status = 1;
                break;
            }
            char path[PATH_MAX + 32];
            snprintf(path, sizeof path, "%s/page-%03ld.%s", out, pageNo, suffix);
            if (!WritePage(path, o->mode, width, 0, page.data, page.size)) {
                fprintf(stderr, "tlscan: cannot write %s: %s\n", path, strerror(errno));
                status = 1;
                break;
            }
            ++written;
            totalBytes += page.size;
            printf("page %ld: %ldx%ld %s JPEG, %zu bytes, %.3f s, %s\n", pageNo, width, (long)parameter->LineNum,
                   ModeName(o->mode), page.size, Seconds(&started, &ended), path);
        } else if (page.ended && lines > 0) {
            if (whole != page.size) {
                fprintf(stderr, "tlscan: page %ld: the last %zu bytes, less than a line, are left out\n",
                        pageNo, page.size - whole);
            }
            char path[PATH_MAX + 32];
            snprintf(path, sizeof path, "%s/page-%03ld.%s", out, pageNo, suffix);
            if (!WritePage(path, o->mode, width, lines, page.data, whole)) {
                fprintf(stderr, "tlscan: cannot write %s: %s\n", path, strerror(errno));
                status = 1;
                break;
            }
            ++written;
            totalBytes += page.size;
            printf("page %ld: %ldx%zu %s, %zu bytes, %.3f s, %s\n", pageNo, width, lines, ModeName(o->mode),
                   page.size, Seconds(&started, &ended), path);
        } else if (page.ended) {
            fprintf(stderr, "tlscan: page %ld ended without a whole line (%zu bytes)\n", pageNo, page.size);
            status = 1;
        }
        /* Every status or message of the page is reported; the pages
           already written stay. */
        int stopReported = stopRc == TL_STATUS_OK;
        for (int i = 0; i < page.statusCount; ++i) {
            fprintf(stderr, "tlscan: page %ld: status %ld (%s)\n", pageNo, page.statuses[i],
                    StatusText(page.statuses[i]));
            stopReported |= page.statuses[i] == stopRc;
            status = 1;
        }
        if (!stopReported) {
            Failed("TLStopScan", stopRc);
            status = 1;
        }
        if (status != 0) {
            break;
        }
        /* Another page follows only from the feeder, below the page count,
           while the driver has not reported the feed's end and the paper
           sensor still sees a sheet. */
        if ((o->pages > 0 && pageNo >= o->pages) || o->flatbed || page.endOfFeed || page.endOfScan) {
            break;
        }
        long sensor = 0;
        uint8_t paper = 0;
        rc = fns->sensorStatus(0, handle, &sensor, &paper, 0);
        if (rc != TL_STATUS_OK) {
            Failed("TLSensorStatus", rc);
            status = 1;
            break;
        }
        if ((paper & 1u) == 0) {
            break;
        }
    }
    printf("scanned %d page(s), %llu bytes in %.3f s\n", written, totalBytes, Seconds(&jobStart, &jobEnd));

    pthread_mutex_lock(&gPage.lock);
    free(gPage.s.data);
    gPage.s.data = NULL;
    gPage.s.capacity = 0;
    pthread_mutex_unlock(&gPage.lock);
    return status;
}

/* Worse of two exit statuses: a bad-argument or missing-function status (2)
   stays, a failure (1) replaces success. */
static int Worse(int a, int b) {
    return a > b ? a : b;
}

int main(int argc, char** argv) {
    Options o;
    int parsed = ParseArguments(argc, argv, &o);
    if (parsed != 0) {
        return parsed == 1 ? 0 : 2;
    }
    SCANPARAMETER_UNION parameter;
    if (!BuildParameters(&o, &parameter)) {
        fprintf(stderr, "tlscan: a %ldx%ld page at %ld dpi in %s holds no whole line or is too large\n",
                o.width, o.length, o.resolution, ModeName(o.mode));
        return 2;
    }
    /* Progress lines appear as the pages come, also through a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* The folder is made first: a job that could not keep its pages does
       not start. */
    char out[PATH_MAX];
    if (snprintf(out, sizeof out, "%s", o.out) >= (int)sizeof out) {
        fprintf(stderr, "tlscan: the folder name is too long\n");
        return 2;
    }
    for (size_t n = strlen(out); n > 1 && out[n - 1] == '/'; --n) {
        out[n - 1] = '\0';
    }
    if (!MakeFolders(out)) {
        fprintf(stderr, "tlscan: cannot make the folder %s: %s\n", out, strerror(errno));
        return 1;
    }

    char why[512];
    void* lib = LoadDriver(o.lib, why, sizeof why);
    if (lib == NULL) {
        fprintf(stderr, "tlscan: cannot load %s: %s\n", o.lib, why);
        return 1;
    }
    printf("loaded %s\n", o.lib);
    TLInitializeDriverFn initializeDriver = (TLInitializeDriverFn)Need(lib, "TLInitializeDriver");
    TLTerminateDriverFn terminateDriver = (TLTerminateDriverFn)Need(lib, "TLTerminateDriver");
    TLGetDeviceListFn getDeviceList = (TLGetDeviceListFn)Need(lib, "TLGetDeviceList");
    TLMemFreeFn memFree = (TLMemFreeFn)Need(lib, "TLMemFree");
    TLInitializeDeviceFn initializeDevice = (TLInitializeDeviceFn)Need(lib, "TLInitializeDevice");
    TLDeviceFn terminateDevice = (TLDeviceFn)Need(lib, "TLTerminateDevice");

    int status = 0;
    long rc = initializeDriver((uint32_t)o.ctrlId);
    if (rc != TL_STATUS_OK) {
        Failed("TLInitializeDriver", rc);
        status = 1;
    }
    char name[TL_DEVLIST_NAME_SIZE + 1] = "";
    if (status == 0) {
        DEVLIST* list = NULL;
        uint32_t count = 0;
        rc = getDeviceList(0, &list, &count);
        if (rc != TL_STATUS_OK) {
            Failed("TLGetDeviceList", rc);
            status = 1;
        } else if (!PrintDevices(list, count, o.device, name, sizeof name)) {
            fprintf(stderr, "tlscan: the driver lists no scanner\n");
            status = 1;
        }
        FreeDevices(memFree, list);
    }
    uint32_t handle = 0;
    if (status == 0) {
        rc = initializeDevice(0, name, &handle);
        if (rc != TL_STATUS_OK) {
            Failed("TLInitializeDevice", rc);
            status = 1;
        } else {
            printf("opened %s, handle %u\n", name, handle);
            /* The scanning functions are looked up once a device is open, so
               that a driver without them still shows the devices it serves. */
            ScanFns fns;
            if (!FindScanFns(lib, &fns)) {
                fprintf(stderr, "tlscan: %s cannot scan\n", o.lib);
                status = 2;
            } else if ((rc = fns.startJob(0, &handle)) != TL_STATUS_OK) {
                Failed("TLStartJob", rc);
                status = 1;
            } else {
                if (o.pages > 0) {
                    printf("scanning %s at %ld dpi from the %s, %ld page(s) of %ldx%ld pixels\n",
                           ModeName(o.mode), o.resolution, o.flatbed ? "flatbed" : "feeder", o.pages,
                           (long)parameter.PixelNum, (long)parameter.LineNum);
                } else {
                    printf("scanning %s at %ld dpi from the %s, pages of %ldx%ld pixels\n", ModeName(o.mode),
                           o.resolution, o.flatbed ? "flatbed" : "feeder", (long)parameter.PixelNum,
                           (long)parameter.LineNum);
                }
                rc = fns.setParameter(0, &handle, &parameter);
                if (rc != TL_STATUS_OK) {
                    Failed("TLSetParameter", rc);
                    status = 1;
                } else {
                    status = ScanPages(&fns, &handle, &o, &parameter, out);
                }
                rc = fns.stopJob(0, &handle);
                if (rc != TL_STATUS_OK) {
                    Failed("TLStopJob", rc);
                    status = Worse(status, 1);
                }
            }
            rc = terminateDevice(0, &handle);
            if (rc != TL_STATUS_OK) {
                Failed("TLTerminateDevice", rc);
                status = Worse(status, 1);
            }
        }
    }
    /* The driver is stopped also after a failed start. */
    rc = terminateDriver();
    if (rc != TL_STATUS_OK) {
        Failed("TLTerminateDriver", rc);
        status = Worse(status, 1);
    }
    dlclose(lib);
    return status;
}
