// The base class of the scanner models: the driver's knowledge of one device.
// It keeps the inquiry record the device returned, its NVM record, the host's
// scan parameters and the device-side parameters derived from them, the
// host's device image-processing records, the model's feature bitmap, the
// duplex settings the device reports at job start and the three stage lists
// of the current scan. The base implements every operation; a model class
// overrides a few and passes its feature list to the constructor.
//
// The object has no lock: the host's thread writes it inside exported calls
// (device opening, parameter calls, job start) and the job's threads only
// read it while a job runs.
#pragma once

#include <memory>

#include "CFeatureBitmap.h"
#include "CHostScanRecords.h"
#include "CModelScanRules.h"
#include "Device_Features.h"
#include "TLDrvTypes.h"
#include "TL_InquiryData.h"
#include "TL_WindowDataSet_VER2.h"
#include "tlobj.h"
#include "tlscan.h"

struct CScannerManagerScannerItem;
class CStageListWriter;
struct CPageStageRecords;
struct CBackgroundStageRecords;
struct CImageProcess_Parameter_CutImage;
struct CImageProcess_Parameter_Scale;
struct CImageProcess_Parameter_ModifyWidth;

// Duplex transfer mode 0 to 7 as the device reports it at job start.
enum DeviceDuplexMode : u32 {};
// The duplex mode the models that interleave the sides start with.
inline constexpr DeviceDuplexMode kModelDuplexMode7{7};
// How a multi-feed on a duplex sheet is reported (0 by default).
enum DeviceDuplexMultiFeedStyle : u32 {};

// One stage of a stage list: its id and its parameter record, which lies in
// the model's stage-parameter block.
struct CImageProcess_InitializeParameter {
    u32 dwStageId;
    void* pParameter;
};

inline constexpr u32 kNVMDataV1Size = 132;
inline constexpr u32 kNVMDataV2Size = 261;
inline constexpr u32 kStageParameterBlockSize = 3488;
inline constexpr u32 kMaxStageCount = 8;
inline constexpr u32 kScannerBaseTransferSize = 0x10000;
// The base size of one device read in every model class.
inline constexpr u32 kModelBaseTransferSize = 0x40000;
inline constexpr u32 kJPEGSizeBoundary = 16;
// The line multiple of the models whose device JPEG comes in 32-line units.
inline constexpr u32 kJPEGSizeBoundary32 = 32;

// Kinds of GetImageProcessVariable.
enum : u32 {
    kStageListPageFront = 0,
    kStageListPageRear = 1,
    kStageListBackgroundFront = 2,
    kStageListBackgroundRear = 3,
};

class CScanner : public TLObj, public CHostScanRecords {
public:
    // A model without features.
    CScanner();
    // A model with its zero-terminated feature list.
    explicit CScanner(const Device_Features* list);

    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;

    // ---- virtual operations, in slot order ----

    // Slot 0. Keeps the inquiry record read into a buffer of size bytes:
    // version 2 only (another version is logged and refused, the kept record
    // unchanged); at most the record's length, 1157 and size bytes.
    virtual bool SetInquiryData(u8* inquiry, u32 size);
    // Slot 1. Kinds 0 and 1 give the page list, 2 and 3 the background list,
    // any other kind count 0 and a null list; returns the count.
    virtual u32 GetImageProcessVariable(u32 kind, u32* count, CImageProcess_InitializeParameter** list);
    // Slot 2. The infrared and ultraviolet list; returns the count.
    virtual u32 GetIRUVImageProcessVariable(u32* count, CImageProcess_InitializeParameter** list);
    // Slot 3.
    virtual void SetQualityMode(bool on);
    // Slot 4. The line multiple of the device's JPEG data.
    virtual u32 GetJPEGSizeBoundary() const;
    // Slot 5. Bytes of one device read for the device-side parameters.
    virtual u32 GetTransferSize() const;
    // Slot 6. Whether the model has the feature; false for ids outside the
    // bitmap and for a model without features.
    virtual bool GetFeature(Device_Features id) const;
    // Slot 7.
    virtual bool GetQualityMode() const;
    // Slot 8. Pages end in the K5 manner: feature 22, or feature 23 with
    // blEOPStyle set.
    virtual bool IsK5EOPStyle() const;
    // Slot 9. The line-count multiple of the device-side scan mode.
    virtual u32 GetLineBoundary() const;
    // Slots 10 and 11.
    virtual DeviceDuplexMultiFeedStyle GetDuplexMultiFeedStyle() const;
    virtual void SetDuplexMultiFeedStyle(DeviceDuplexMultiFeedStyle style);
    // Slot 12. The interleave unit, in lines, of a duplex stream the driver
    // splits.
    virtual void SetDeMuxDuplex(u16 lines);
    // Slot 13. The base describes no interleaved duplex stream: flag 0,
    // value 0.
    virtual void GetDeMuxDuplexInformation(u8* flag, u32* value) const;
    // Slots 14 and 15.
    virtual void SetDuplexMode(DeviceDuplexMode mode);
    virtual DeviceDuplexMode GetDuplexMode() const;
    // Slot 16. The sensor type for flash-RAM read-out.
    virtual u32 GetFlashRAMCCDType() const;
    // Slot 17. Applied to each gamma table before it is sent; the base
    // leaves it as it is.
    virtual void AdjustSendingGammaTable(u8* table, u8 channel, u32 size, SCANPARAMETER_UNION* param);
    // Slot 18. Derives FWScanParameter from APScanParameter.
    virtual void InitializeNewScanParameter();
    // Slot 19. Builds the page list (and the IR/UV list of the infrared
    // and ultraviolet models).
    virtual void InitializeImageVariables(CScannerManagerScannerItem* item);
    // Slot 20. Builds the background list.
    virtual void InitializeBackgroundVariables(CScannerManagerScannerItem* item);

    // Virtual, after the 21 slots: the device item deletes a model through
    // this base.
    virtual ~CScanner();

    // ---- not virtual ----

    // Clears the records and working values, sets the defaults and builds
    // the feature bitmap from the list (none for a null list).
    void InitObject(const Device_Features* list);
    // Copies the whole inquiry record out.
    void GetInquiryData(TL_InquiryData_UNION* out) const;
    // Keeps an NVM record: versionX100 100 to 199 as version 1 (at most 132
    // bytes), 200 to 255 as version 2 (at most 261 bytes). Below 100: no
    // record, version 0, false.
    bool SetNVMData(const u8* data, u8 versionX100, u16 size);
    // Slot 18, then slot 19 and slot 20 with the item, in that order; job
    // start calls it once the host's parameters have been checked.
    void TransformScanParameter(CScannerManagerScannerItem* item);

    // ---- device-side parameters and the window ----

    // Fills the window descriptor from FWScanParameter; the item is not
    // consulted.
    void GetWindowDescriptor(CScannerManagerScannerItem* item, TL_WindowDataSet_VER2* out) const;
    // Fills the window descriptor from any record, with the driver's
    // controller id; the item is not consulted.
    static void GetWindowDescriptor(CScannerManagerScannerItem* item, TL_WindowDataSet_VER2* out,
                                    const SCANPARAMETER_UNION* param);
    // The device's pixel-count multiple for the record's whole ScanMode and
    // depth, from the inquiry record of the item's model: 16 for a mode
    // with a format byte.
    static u32 GetPixelBoundaryFWSide(CScannerManagerScannerItem* item, const SCANPARAMETER_UNION* param);
    // The host's pixel-count multiple: with feature 28 the driver aligns the
    // device's pixels itself (8 for the 1-bit modes, 2 for 4-bit grey, else
    // 1); without it the device's.
    static u32 GetPixelBoundaryAPSide(CScannerManagerScannerItem* item, const SCANPARAMETER_UNION* param);
    // The pixel boundary the derivations align to: by colour mode (the low
    // 24 bits count) and depth; 1 for a mode of 8 and more. A device that
    // reports a boundary of 0 is taken as reporting 1.
    u32 GetModePixelBoundary(u32 scanMode, u8 bitsPerPixel) const;

    // ---- gamma tables ----

    // dst[i] = src[T[i]] for the 256 entries, T being the identity spread
    // between black and white (with the contrast taken off both ends),
    // moved by offset and clamped to 0..255, then raised to 1 / gamma. The
    // models' slot-17 hooks reshape their tables with it.
    static void MakeSpecialGamma(const u8* src, u8* dst, double gamma, int offset, int contrast, int white,
                                 int black);

    // ---- data ----

    TL_InquiryData_UNION InquiryData;
    u8 bNVMVersion; // 0 none, 1 or 2
    u8 NVMDataV1[kNVMDataV1Size];
    u8 NVMDataV2[kNVMDataV2Size];
    // APScanParameter, FWScanParameter, blHWProcessOn, blHWImageDeform and
    // APHWImageProcParm[2] come from CHostScanRecords.
    u8 blQualityMode; // the page list scales bilinearly instead of by nearest neighbour
    u8 blEOPStyle;
    u32 dwBaseTransferSize;
    u32 dwWorkLineNum;
    u32 dwWorkLength; // 1/300 inch
    u32 dwAddedLines;
    u8 blResolutionChanged;
    DeviceDuplexMode DuplexMode;
    u16 wDeMuxDuplex;
    DeviceDuplexMultiFeedStyle DuplexMultiFeedStyle;
    // Every parameter record of the three lists lies in this block.
    std::unique_ptr<u8[]> pStageParameterBlock;
    u32 dwImageStageCount;
    CImageProcess_InitializeParameter ImageStages[kMaxStageCount];
    u32 dwBackgroundStageCount;
    CImageProcess_InitializeParameter BackgroundStages[kMaxStageCount];
    u32 dwIRUVStageCount;
    CImageProcess_InitializeParameter IRUVStages[kMaxStageCount];
    u32 dwCutLeft;
    u32 dwCutRight;
    u32 dwCutTop;
    CFeatureBitmap FeatureBitmap;
    u8 blCalibrated;
    // The page list's cut cannot be made on the device's lines (a 1-bit cut
    // that is not whole bytes, cuts wider than the line, a layout the cut
    // stage cannot cut); set by slot 19, and job start refuses the job.
    u8 blUnavailableCut;

    // The number of halftone patterns a host dither index may choose: the
    // driver's 5 built-in patterns with feature 30, else the count of the
    // inquiry record's pattern list.
    u32 GetHalftonePatternCount() const;
    // The pattern number of a host dither index (counted from 1), not
    // compared with the count: with feature 30 built-in pattern index - 1,
    // else the inquiry list's entry. An index of 0, an entry outside the
    // record and a number of 16 or more give pattern 0.
    u8 GetHalftonePattern(u8 ditherIndex) const;

protected:
    // The slot-18 derivation of the models with rules of their own: the
    // base's start, the model's resolutions and mode rewrites, device JPEG
    // (feature 65), the pixel alignment with its cut and the base's line
    // alignment.
    void InitializeModelScanParameter(const CModelScanRules& rules);
    // The defaults of the model classes: base transfer size 0x40000, quality
    // mode on, end-of-page style 0 and the model's duplex mode.
    void SetModelDefaults(DeviceDuplexMode duplex);
    // Slots 19 and 20 of the infrared and ultraviolet models: the page list
    // with the IR/UV list beside it, and the background list of their mode
    // classes.
    void InitializeIRUVImageVariables(CScannerManagerScannerItem* item);
    void InitializeIRUVBackgroundVariables(CScannerManagerScannerItem* item);
    // Reshapes the 256 entries table[first + i x step] with MakeSpecialGamma
    // (gamma 1.0, contrast 0, black 0) and writes them back in place.
    static void ApplySpecialGamma(u8* table, u32 first, u32 step, int offset, int white);

private:
    // Copies the host's record, resets the working values and sets the
    // background lines (feature 8).
    void StartNewScanParameter();
    // Aligns the line count to the line boundary and writes lines and
    // length back, unless the length is unknown.
    void FinishNewScanParameter();
    // The cut of the padding the derivation added, sized in bytes of the
    // device's pixels; returns the width in pixels after it. A cut the
    // stage cannot make is left out and marked in blUnavailableCut.
    u32 AppendCut(CStageListWriter& list, CImageProcess_Parameter_CutImage* cut, u8 depth);
    // The scale back to the host's resolution and width from width pixels;
    // byRate scales vertically by the resolution ratio. Returns the stage id.
    u32 AppendScale(CStageListWriter& list, CImageProcess_Parameter_Scale* scale, u32 width, u32 mode,
                    bool byRate);
    // The host's line width in bytes when its pixels do not fill it.
    void AppendModifyWidth(CStageListWriter& list, CImageProcess_Parameter_ModifyWidth* modify);
    // The background's width on the device's boundary, scaled to the host's.
    void AppendBackgroundScale(CScannerManagerScannerItem* item, CStageListWriter& list,
                               CImageProcess_Parameter_Scale* scale);
    // The colour, grey, line-art and halftone stages of the page list that
    // turn the device's mode into the host's.
    void AppendPageConversions(CScannerManagerScannerItem* item, CStageListWriter& list,
                               CPageStageRecords* records, u32 mode, u8 depth);
    // The same for the background list, by mode class.
    void AppendBackgroundConversions(CScannerManagerScannerItem* item, CStageListWriter& list,
                                     CBackgroundStageRecords* records);
};
