/*
 * Turns a job's flags into the threads it runs and the pipes between them. One path ORs the flags
 * into a plan number and looks up its row in a constant table; the other lists the threads
 * straight from the same flags, so the table and the thread rules must be changed together. Rows
 * name pipes by slot, and a slot is resolved to a field of the device item, which is where wiring
 * and threads meet. The functions here keep no state and only read the item; creating pipes and
 * threads is left to the caller.
 */
#include "ThreadPlan.h"

#include "CScanner.h"
#include "CScannerManagerScannerItem.h"

namespace {

constexpr EPipeSizeClass IO = kPipeSizeIO;
constexpr EPipeSizeClass ST = kPipeSizeStage;
// Given only to the pipe behind kSlotRearRead, in plans 4 to 7. Their counterparts with
// kPlanContinuousDuplex, 12 to 15, use another class for that pipe: plan 4 has the rear IO pipe as
// HO, plan 12 as IO.
constexpr EPipeSizeClass HO = kPipeSizeHolding;

// First pipe created in every row. Each wire in the table starts at a pipe its own row creates, so
// wiring can follow creation in any order.
constexpr EPipeSlot IOF = kSlotFrontIO;
constexpr EPipeSlot IOR = kSlotRearIO;
constexpr EPipeSlot RDF = kSlotFrontRead;
constexpr EPipeSlot RDR = kSlotRearRead;
// Usually a second name for the pipe the stage before it fills: the IO pipe in plan 1, the duplex
// splitter's output in plan 7, the decoder's output in plan 33. Plan 17 alone creates a pipe for
// it.
constexpr EPipeSlot IMIF = kSlotFrontImageProcessIn;
constexpr EPipeSlot IMIR = kSlotRearImageProcessIn;
constexpr EPipeSlot IMOF = kSlotFrontImageProcessOut;
constexpr EPipeSlot IMOR = kSlotRearImageProcessOut;
constexpr EPipeSlot DDF = kSlotFrontDeDuplexOut;
constexpr EPipeSlot DDR = kSlotRearDeDuplexOut;
constexpr EPipeSlot DOF = kSlotFrontJpegDecodeOut;
constexpr EPipeSlot DOR = kSlotRearJpegDecodeOut;
// Created only where image processing sits between decoder and encoder. Plan 33 runs IOF to the
// decoder, DOF (also IMIF) to image processing, EIF (also IMOF) to the encoder, and RDF (also
// EOF_) to the reader.
constexpr EPipeSlot EIF = kSlotFrontJpegEncodeIn;
constexpr EPipeSlot EIR = kSlotRearJpegEncodeIn;
// The underscore keeps the name apart from the EOF macro of <cstdio>, which would otherwise
// replace it.
constexpr EPipeSlot EOF_ = kSlotFrontJpegEncodeOut;
constexpr EPipeSlot EOR = kSlotRearJpegEncodeOut;
constexpr EPipeSlot IR = kSlotDeIRUVIR;
constexpr EPipeSlot UV = kSlotDeIRUVUV;
// Names the read pipe in plan 16, but the image-processing input in plan 17, which puts that stage
// between the splitter and the reader.
constexpr EPipeSlot IRO = kSlotDeIRUVOut;
constexpr EPipeSlot DIF = kSlotFrontJpegDecodeIn;
constexpr EPipeSlot DIR = kSlotRearJpegDecodeIn;

// The plan table. The JPEG decoder's input slots name the IO pipes in every
// plan with a decoder.
const ThreadPlan kPlans[] = {
    {0, 1, {{IOF, IO}}, 1, {{RDF, IOF}}, {IOF}, false, false, false},
    {1, 2, {{IOF, IO}, {RDF, ST}}, 2, {{IMIF, IOF}, {IMOF, RDF}}, {RDF, IOF}, false, false, false},
    {4, 2, {{IOF, IO}, {IOR, HO}}, 2, {{RDF, IOF}, {RDR, IOR}}, {IOR, IOF}, false, false, false},
    {5,
     4,
     {{IOF, IO}, {IOR, IO}, {RDF, ST}, {RDR, HO}},
     4,
     {{IMIF, IOF}, {IMIR, IOR}, {IMOF, RDF}, {IMOR, RDR}},
     {IOR, IOF, RDR, RDF},
     false,
     false,
     false},
    {6,
     3,
     {{IOF, IO}, {RDF, ST}, {RDR, HO}},
     2,
     {{DDF, RDF}, {DDR, RDR}},
     {IOF, RDR, RDF},
     false,
     false,
     false},
    {7,
     5,
     {{IOF, IO}, {DDF, ST}, {DDR, ST}, {RDF, ST}, {RDR, HO}},
     4,
     {{IMIF, DDF}, {IMIR, DDR}, {IMOF, RDF}, {IMOR, RDR}},
     {IOF, RDR, RDF, DDR, DDF},
     false,
     false,
     false},
    {12, 2, {{IOF, IO}, {IOR, IO}}, 2, {{RDF, IOF}, {RDR, IOR}}, {IOR, IOF}, false, false, false},
    {13,
     4,
     {{IOF, IO}, {IOR, IO}, {RDF, ST}, {RDR, ST}},
     4,
     {{IMIF, IOF}, {IMIR, IOR}, {IMOF, RDF}, {IMOR, RDR}},
     {IOR, IOF, RDR, RDF},
     false,
     false,
     false},
    {14,
     3,
     {{IOF, IO}, {RDF, ST}, {RDR, ST}},
     2,
     {{DDF, RDF}, {DDR, RDR}},
     {IOF, RDR, RDF},
     false,
     false,
     false},
    {15,
     5,
     {{IOF, IO}, {DDF, ST}, {DDR, ST}, {RDF, ST}, {RDR, kPipeSizeStageToIOMax}},
     4,
     {{IMIF, DDF}, {IMIR, DDR}, {IMOF, RDF}, {IMOR, RDR}},
     {IOF, RDR, RDF, DDR, DDF},
     false,
     false,
     false},
    {16,
     4,
     {{IOF, IO}, {IR, IO}, {UV, IO}, {RDF, ST}},
     1,
     {{IRO, RDF}},
     {IOF, IR, UV, RDF},
     true,
     false,
     false},
    {17,
     5,
     {{IOF, IO}, {IR, IO}, {UV, IO}, {IMIF, ST}, {RDF, ST}},
     2,
     {{IRO, IMIF}, {IMOF, RDF}},
     {IOF, IR, UV, RDF, IMIF},
     true,
     false,
     false},
    {33,
     4,
     {{IOF, IO}, {DOF, ST}, {EIF, ST}, {RDF, ST}},
     4,
     {{IMIF, DOF}, {IMOF, EIF}, {EOF_, RDF}, {DIF, IOF}},
     {RDF, EIF, DOF, IOF},
     false,
     true,
     true},
    {37,
     8,
     {{IOF, IO}, {IOR, IO}, {DOF, ST}, {DOR, ST}, {EIF, ST}, {EIR, ST}, {RDF, ST}, {RDR, ST}},
     8,
     {{IMIF, DOF}, {IMIR, DOR}, {IMOF, EIF}, {IMOR, EIR}, {EOF_, RDF}, {EOR, RDR}, {DIF, IOF}, {DIR, IOR}},
     {IOR, IOF, DOR, DOF, EIR, EIF, RDR, RDF},
     false,
     true,
     true},
    {64,
     3,
     {{IOF, IO}, {DOF, ST}, {RDF, ST}},
     2,
     {{EOF_, RDF}, {DIF, IOF}},
     {RDF, DOF, IOF},
     false,
     true,
     true},
    {68,
     6,
     {{IOF, IO}, {IOR, IO}, {DOF, ST}, {DOR, ST}, {RDF, ST}, {RDR, ST}},
     4,
     {{EOF_, RDF}, {EOR, RDR}, {DIF, IOF}, {DIR, IOR}},
     {IOR, IOF, DOR, DOF, RDR, RDF},
     false,
     true,
     true},
    {128, 2, {{IOF, IO}, {RDF, ST}}, 2, {{DOF, RDF}, {DIF, IOF}}, {IOF, RDF}, false, true, false},
    {192, 2, {{IOF, IO}, {RDF, ST}}, 2, {{DOF, RDF}, {DIF, IOF}}, {IOF, RDF}, false, true, false},
    {132,
     4,
     {{IOF, IO}, {IOR, IO}, {RDF, ST}, {RDR, ST}},
     4,
     {{DOF, RDF}, {DOR, RDR}, {DIF, IOF}, {DIR, IOR}},
     {IOR, IOF, RDR, RDF},
     false,
     true,
     false},
    {196,
     4,
     {{IOF, IO}, {IOR, IO}, {RDF, ST}, {RDR, ST}},
     4,
     {{DOF, RDF}, {DOR, RDR}, {DIF, IOF}, {DIR, IOR}},
     {IOR, IOF, RDR, RDF},
     false,
     true,
     false},
    {161,
     3,
     {{IOF, IO}, {DOF, ST}, {RDF, ST}},
     3,
     {{IMIF, DOF}, {IMOF, RDF}, {DIF, IOF}},
     {RDF, DOF, IOF},
     false,
     true,
     false},
    {165,
     6,
     {{IOF, IO}, {IOR, IO}, {DOF, ST}, {DOR, ST}, {RDF, ST}, {RDR, ST}},
     6,
     {{IMIF, DOF}, {IMIR, DOR}, {IMOF, RDF}, {IMOR, RDR}, {DIF, IOF}, {DIR, IOR}},
     {IOR, IOF, DOR, DOF, RDR, RDF},
     false,
     true,
     false},
};

} // namespace

// The two conversions are %lld, so both sizes must be passed as long long. Every slot the table
// creates a pipe for has its own text; slots that are only wired, such as kSlotRearImageProcessIn,
// get the general one.
const char* PipeSlotLog(EPipeSlot slot) {
    switch (slot) {
    case kSlotFrontIO:
        return "  Allocate Front IO pipe (size: %lld-%lld) ";
    case kSlotRearIO:
        return "  Allocate Rear IO pipe (size: %lld-%lld) ";
    case kSlotFrontJpegDecodeOut:
        return "  Allocate Front Jpeg decode output pipe (size: %lld-%lld) ";
    case kSlotRearJpegDecodeOut:
        return "  Allocate Rear Jpeg decode output pipe (size: %lld-%lld) ";
    case kSlotFrontJpegEncodeIn:
        return "  Allocate Front Jpeg encode input pipe (size: %lld-%lld) ";
    case kSlotRearJpegEncodeIn:
        return "  Allocate Rear Jpeg encode input pipe (size: %lld-%lld) ";
    case kSlotFrontDeDuplexOut:
        return "  Allocate Front DeDuplex output pipe (size: %lld-%lld) ";
    case kSlotRearDeDuplexOut:
        return "  Allocate Rear DeDuplex output pipe (size: %lld-%lld) ";
    case kSlotDeIRUVIR:
        return "  Allocate DeIRUV output pipe IR (size: %lld-%lld) ";
    case kSlotDeIRUVUV:
        return "  Allocate DeIRUV output pipe UV (size: %lld-%lld) ";
    case kSlotFrontImageProcessIn:
        return "  Allocate Image process input pipe (size: %lld-%lld) ";
    case kSlotFrontRead:
        return "  Allocate Front Read pipe (size: %lld-%lld) ";
    case kSlotRearRead:
        return "  Allocate Rear Read pipe (size: %lld-%lld) ";
    default:
        return "  Allocate pipe (size: %lld-%lld) ";
    }
}

// Each flag contributes its own bit, so the number identifies the combination: image processing,
// rear pages and continuous duplex give 1 + 4 + 8 = 13. Only the front chain is tested for image
// processing. Combinations are not checked here; one without a row shows up as null from
// FindThreadPlan.
u32 ThreadPlanNumber(const CScannerManagerScannerItem* item) {
    const struct {
        bool on;
        u32 bit;
    } bits[] = {
        {item->pFrontImageProcess != nullptr, kPlanImageProcess},
        {item->blDeMuxDuplex != 0, kPlanDeMuxDuplex},
        {item->blDuplexRear != 0, kPlanDuplexRear},
        {item->blContinuousDuplex != 0, kPlanContinuousDuplex},
        {item->blIRUV != 0, kPlanIRUV},
        {item->blJpegDecode != 0, kPlanJpegDecode},
        {item->blJpegEncode != 0, kPlanJpegEncode},
        {item->blJpegDecodeForHost != 0, kPlanJpegDecodeForHost},
    };
    u32 plan = 0;
    for (const auto& b : bits) {
        plan |= b.on ? b.bit : 0u;
    }
    return plan;
}

// A linear search by number, since the rows are not sorted (192 stands before 132). Continuous
// duplex without rear pages, number 8, is one combination that yields null.
const ThreadPlan* FindThreadPlan(u32 number) {
    for (const ThreadPlan& plan : kPlans) {
        if (plan.dwNumber == number) {
            return &plan;
        }
    }
    return nullptr;
}

const char* JobThreadName(EJobThread thread) {
    switch (thread) {
    case kThreadJpegEncode:
        return "JPEG encoder";
    case kThreadImageProcess:
        return "image-processing";
    case kThreadJpegDecode:
        return "JPEG decoder";
    case kThreadDeIRUV:
        return "IR/UV splitter";
    case kThreadDeDuplex:
        return "duplex splitter";
    case kThreadIO:
        return "device-read";
    default:
        return "unknown";
    }
}

// True for the six real threads and false for kJobThreadCount. A new EJobThread value counts as
// unavailable until it is added here.
bool JobThreadAvailable(EJobThread thread) {
    return thread == kThreadIO || thread == kThreadDeDuplex || thread == kThreadDeIRUV ||
           thread == kThreadImageProcess || thread == kThreadJpegDecode || thread == kThreadJpegEncode;
}

// Each thread is added at most once, so the list never outgrows kJobThreadCount entries. Consumers
// come before the threads that feed them, ending with the device read.
u32 JobThreads(const CScannerManagerScannerItem* item, EJobThread out[kJobThreadCount],
               bool* deMuxWithoutSplitter) {
    u32 n = 0;
    *deMuxWithoutSplitter = false;
    const bool anyJpeg = item->blJpegEncode != 0 || item->blJpegDecode != 0;
    // Either JPEG flag brings in the encoder, so plan 33 has one although only its decode bit is
    // set. Decoding for the host rules it out even with blJpegEncode set, which is why rows 192
    // and 128 have the same layout.
    if (anyJpeg && item->blJpegDecodeForHost == 0) {
        out[n++] = kThreadJpegEncode;
    }
    if (item->pFrontImageProcess != nullptr) {
        out[n++] = kThreadImageProcess;
    }
    // Needed for encode-only jobs too: plan 64 wires the IO pipe to the decoder's input and
    // creates a decoder output pipe.
    if (anyJpeg || item->blJpegDecodeForHost != 0) {
        out[n++] = kThreadJpegDecode;
    }
    if (item->blIRUV != 0) {
        out[n++] = kThreadDeIRUV;
    }
    if (item->blDeMuxDuplex != 0) {
        // The scanner is consulted only when splitting is asked for, so pScanner must be valid
        // then. ThreadPlanNumber sets kPlanDeMuxDuplex without looking at the mode; the flag
        // reports that the two differ.
        const u32 mode = item->pScanner->GetDuplexMode();
        if (mode >= 1 && mode <= 3) {
            out[n++] = kThreadDeDuplex;
        } else {
            *deMuxWithoutSplitter = true;
        }
    }
    out[n++] = kThreadIO;
    return n;
}

// Returns the field's address, so the caller can store a pipe as well as read it. Wired slots
// share a pipe: in plan 0 the front IO and front read fields name the same one, so releasing pipes
// field by field would release it twice. kSlotCount gives null.
CExtPipe** PipeSlot(CScannerManagerScannerItem* item, EPipeSlot slot) {
    switch (slot) {
    case kSlotFrontIO:
        return &item->pFrontIOPipe;
    case kSlotRearIO:
        return &item->pRearIOPipe;
    case kSlotFrontJpegDecodeOut:
        return &item->pFrontJpegDecodeOutPipe;
    case kSlotRearJpegDecodeOut:
        return &item->pRearJpegDecodeOutPipe;
    case kSlotFrontJpegEncodeIn:
        return &item->pFrontJpegEncodeInPipe;
    case kSlotRearJpegEncodeIn:
        return &item->pRearJpegEncodeInPipe;
    case kSlotFrontJpegEncodeOut:
        return &item->pFrontJpegEncodeOutPipe;
    case kSlotRearJpegEncodeOut:
        return &item->pRearJpegEncodeOutPipe;
    case kSlotFrontDeDuplexOut:
        return &item->pFrontDeDuplexOutPipe;
    case kSlotRearDeDuplexOut:
        return &item->pRearDeDuplexOutPipe;
    case kSlotDeIRUVOut:
        return &item->pDeIRUVOutPipe;
    case kSlotDeIRUVIR:
        return &item->pDeIRUVIRPipe;
    case kSlotDeIRUVUV:
        return &item->pDeIRUVUVPipe;
    case kSlotFrontImageProcessIn:
        return &item->pFrontImageProcessInPipe;
    case kSlotRearImageProcessIn:
        return &item->pRearImageProcessInPipe;
    case kSlotFrontImageProcessOut:
        return &item->pFrontImageProcessOutPipe;
    case kSlotRearImageProcessOut:
        return &item->pRearImageProcessOutPipe;
    case kSlotFrontRead:
        return &item->pFrontReadPipe;
    case kSlotRearRead:
        return &item->pRearReadPipe;
    case kSlotFrontJpegDecodeIn:
        return &item->pJpegDecodeInFront;
    case kSlotRearJpegDecodeIn:
        return &item->pJpegDecodeInRear;
    default:
        return nullptr;
    }
}
