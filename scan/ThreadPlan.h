// The thread plan of a scan job: which threads run and how their pipes
// connect. It is data: a plan number made from the job's flags names one row
// of the plan table, which lists the pipes job start creates (with their
// size classes and log lines), the further slots that name an already
// created pipe, the order in which the job owns them and the buffers the
// plan needs. Every thread finds its input and output pipes in the device
// item's slots that the plan filled.
#pragma once

#include "TLDrvTypes.h"

struct CScannerManagerScannerItem;
class CExtPipe;

// Bits of the plan number.
enum : u32 {
    kPlanImageProcess = 1,       // a front stage chain: the image-processing thread
    kPlanDeMuxDuplex = 2,        // the duplex splitter
    kPlanDuplexRear = 4,         // rear pages
    kPlanContinuousDuplex = 8,   // front and rear delivered together
    kPlanIRUV = 16,              // the IR/UV splitter
    kPlanJpegDecode = 32,        // the driver decodes the device's JPEG for a chain
    kPlanJpegEncode = 64,        // the driver encodes JPEG again
    kPlanJpegDecodeForHost = 128 // the driver decodes the device's JPEG for the host
};

// The pipe slots of the device item a plan fills.
enum EPipeSlot : u32 {
    kSlotFrontIO,
    kSlotRearIO,
    kSlotFrontJpegDecodeOut,
    kSlotRearJpegDecodeOut,
    kSlotFrontJpegEncodeIn,
    kSlotRearJpegEncodeIn,
    kSlotFrontJpegEncodeOut,
    kSlotRearJpegEncodeOut,
    kSlotFrontDeDuplexOut,
    kSlotRearDeDuplexOut,
    kSlotDeIRUVOut,
    kSlotDeIRUVIR,
    kSlotDeIRUVUV,
    kSlotFrontImageProcessIn,
    kSlotRearImageProcessIn,
    kSlotFrontImageProcessOut,
    kSlotRearImageProcessOut,
    kSlotFrontRead,
    kSlotRearRead,
    kSlotFrontJpegDecodeIn, // wired to the IO pipes; no thread reads them
    kSlotRearJpegDecodeIn,
    kSlotCount
};

// Size classes of the pipes (minimum and maximum come from job start).
enum EPipeSizeClass : u8 {
    kPipeSizeIO,           // a page or more
    kPipeSizeStage,        // 12 to 20 packets of one transfer
    kPipeSizeHolding,      // one and a half host pages, fixed
    kPipeSizeStageToIOMax, // the stage minimum with the IO maximum
};

inline constexpr u32 kPlanMaxPipes = 8;
inline constexpr u32 kPlanMaxWires = 8;

struct PlanPipe {
    EPipeSlot eSlot;
    EPipeSizeClass eSize;
};

// The log line of a pipe created for a slot: a printf form taking the
// minimum and the maximum.
const char* PipeSlotLog(EPipeSlot slot);

// Slot eTo names the pipe of slot eFrom.
struct PlanWire {
    EPipeSlot eTo;
    EPipeSlot eFrom;
};

struct ThreadPlan {
    u32 dwNumber;
    u32 dwPipeCount;
    PlanPipe Pipes[kPlanMaxPipes]; // in the order they are created
    u32 dwWireCount;
    PlanWire Wires[kPlanMaxWires];
    EPipeSlot JobPipes[kPlanMaxPipes]; // the order of the job's pipe list, dwPipeCount entries
    bool blIRUVBuffers;
    bool blJpegDecodeBuffer;
    bool blJpegEncodeBuffer;
};

// The plan number of the item's job flags (its chains and flags set).
u32 ThreadPlanNumber(const CScannerManagerScannerItem* item);
// The row of a plan number; null for a number the table has no layout for.
const ThreadPlan* FindThreadPlan(u32 number);

// The threads of a job, in the order job start creates them; the
// device-read thread comes last.
enum EJobThread : u32 {
    kThreadJpegEncode,
    kThreadImageProcess,
    kThreadJpegDecode,
    kThreadDeIRUV,
    kThreadDeDuplex,
    kThreadIO,
    kJobThreadCount
};

// Name of a job thread as the log writes it.
const char* JobThreadName(EJobThread thread);
// Whether this driver runs the thread.
bool JobThreadAvailable(EJobThread thread);
// The threads the item's job needs, in creation order; returns their count.
// With the duplex splitter asked for (blDeMuxDuplex) but a duplex mode
// outside 1 to 3, *deMuxWithoutSplitter is set and the splitter is not
// listed.
u32 JobThreads(const CScannerManagerScannerItem* item, EJobThread out[kJobThreadCount],
               bool* deMuxWithoutSplitter);

// The item's field of a slot.
CExtPipe** PipeSlot(CScannerManagerScannerItem* item, EPipeSlot slot);
