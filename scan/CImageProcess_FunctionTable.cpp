#include "CImageProcess_FunctionTable.h"

#include "CImageProcess_Parameter.h"
#include "StageCutImage.h"
#include "StageLineDifference.h"
#include "StageLineWidth.h"
#include "StageNoProcessing.h"
#include "StageScaling.h"
#include "StageSensorPack.h"

// Rows keep the order of the stage ids: 0x04 C24ToC48, 0x05 C24ToG16,
// 0x06 C24ToG8, 0x0C G8ToG16, 0x0D G8ToLineart, 0x0E G8ToHalftone,
// 0x0F G8ToErrorDiffusion, 0x10 K5YCCToC24, 0x11 C24ToK5YCC,
// 0x12 ZE417ColorPack, 0x13 BiLinearScale, 0x14 NearestScale,
// 0x15 HighQualityScaleUp, 0x16 CutImage, 0x17 LineDifference,
// 0x1A BackgroundColorUnpack, 0x1C SWGamma, 0x1D TrestleYCC422ToC24,
// 0x1E TrestleYCC422ToTrueGray, 0x1F TrestleCisPack, 0x20 VM6100RgbCisPack,
// 0x21 HorizontalMirror, 0x22 LeftRightPadding, 0x23 ModifyWidth, then
// 0xFFFE NoProcessing. Ids without a row are refused when a chain is built.
// TODO(conversion and line-art stages): their rows go in at their places
// above as their units are written; until then a list that names them is
// refused like an unknown id.
const CImageProcess_FunctionTableRow CImageProcess_FunctionTable[] = {
    {kStageZE417ColorPack, sizeof(CImageProcess_Parameter_Pixel), InitZE417ColorPack, ResetZE417ColorPack,
     DoZE417ColorPack, nullptr},
    {kStageBiLinearScale, sizeof(CImageProcess_Parameter_Scale), InitBiLinearScale, ResetBiLinearScale,
     DoBiLinearScale, TerminateBiLinearScale},
    {kStageNearestScale, sizeof(CImageProcess_Parameter_Scale), InitNearestScale, ResetNearestScale,
     DoNearestScale, TerminateNearestScale},
    {kStageHighQualityScaleUp, sizeof(CImageProcess_Parameter_Scale), InitHighQualityScaleUp,
     ResetHighQualityScaleUp, DoHighQualityScaleUp, nullptr},
    {kStageCutImage, sizeof(CImageProcess_Parameter_CutImage), InitCutImage, ResetCutImage, DoCutImage,
     TerminateCutImage},
    {kStageLineDifference, sizeof(CImageProcess_Parameter_LineDifference), InitLineDifference,
     ResetLineDifference, DoLineDifference, TerminateLineDifference},
    {kStageTrestleCisPack, sizeof(CImageProcess_Parameter_TrestleCisPack), InitTrestleCisPack,
     ResetTrestleCisPack, DoTrestleCisPack, nullptr},
    {kStageVM6100RgbCisPack, sizeof(CImageProcess_Parameter_VM6100RgbCisPack), InitVM6100RgbCisPack,
     ResetVM6100RgbCisPack, DoVM6100RgbCisPack, nullptr},
    {kStageHorizontalMirror, sizeof(CImageProcess_Parameter_HorizontalMirror), InitHorizontalMirror,
     ResetHorizontalMirror, DoHorizontalMirror, nullptr},
    {kStageLeftRightPadding, sizeof(CImageProcess_Parameter_LeftRightPadding), InitLeftRightPadding,
     ResetLeftRightPadding, DoLeftRightPadding, nullptr},
    {kStageModifyWidth, sizeof(CImageProcess_Parameter_ModifyWidth), InitModifyWidth, ResetModifyWidth,
     DoModifyWidth, nullptr},
    {kStageNoProcessing, sizeof(CImageProcess_Parameter_Pixel), InitNoProcessing, ResetNoProcessing,
     DoNoProcessing, nullptr},
    {kStageTableEnd, 0, nullptr, nullptr, nullptr, nullptr},
};
