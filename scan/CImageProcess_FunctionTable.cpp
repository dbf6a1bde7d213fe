#include "CImageProcess_FunctionTable.h"

#include "CImageProcess_Parameter.h"
#include "StageBackgroundColorUnpack.h"
#include "StageColorToGray.h"
#include "StageCutImage.h"
#include "StageG8ToErrorDiffusion.h"
#include "StageG8ToHalftone.h"
#include "StageG8ToLineart.h"
#include "StageK5YCC.h"
#include "StageLineDifference.h"
#include "StageLineWidth.h"
#include "StageNoProcessing.h"
#include "StageSWGamma.h"
#include "StageScaling.h"
#include "StageSensorPack.h"
#include "StageTrestleYCC422.h"
#include "StageWidenTo16Bits.h"

// Rows keep the order of the stage ids: 0x04 C24ToC48, 0x05 C24ToG16,
// 0x06 C24ToG8, 0x0C G8ToG16, 0x0D G8ToLineart, 0x0E G8ToHalftone,
// 0x0F G8ToErrorDiffusion, 0x10 K5YCCToC24, 0x11 C24ToK5YCC,
// 0x12 ZE417ColorPack, 0x13 BiLinearScale, 0x14 NearestScale,
// 0x15 HighQualityScaleUp, 0x16 CutImage, 0x17 LineDifference,
// 0x1A BackgroundColorUnpack, 0x1C SWGamma, 0x1D TrestleYCC422ToC24,
// 0x1E TrestleYCC422ToTrueGray, 0x1F TrestleCisPack, 0x20 VM6100RgbCisPack,
// 0x21 HorizontalMirror, 0x22 LeftRightPadding, 0x23 ModifyWidth, then
// 0xFFFE NoProcessing. Ids without a row are refused when a chain is built.
const CImageProcess_FunctionTableRow CImageProcess_FunctionTable[] = {
    {kStageC24ToC48, sizeof(CImageProcess_Parameter_Pixel), InitC24ToC48, ResetC24ToC48, DoC24ToC48, nullptr},
    {kStageC24ToG16, sizeof(CImageProcess_Parameter_ColorToGray), InitColorToGray, ResetC24ToG16, DoC24ToG16,
     nullptr},
    {kStageC24ToG8, sizeof(CImageProcess_Parameter_ColorToGray), InitColorToGray, ResetC24ToG8, DoC24ToG8,
     nullptr},
    {kStageG8ToG16, sizeof(CImageProcess_Parameter_Pixel), InitG8ToG16, ResetG8ToG16, DoG8ToG16, nullptr},
    {kStageG8ToLineart, sizeof(CImageProcess_Parameter_G8ToLineart), InitG8ToLineart, ResetG8ToLineart,
     DoG8ToLineart, nullptr},
    {kStageG8ToHalftone, sizeof(CImageProcess_Parameter_G8ToHalftone), InitG8ToHalftone, ResetG8ToHalftone,
     DoG8ToHalftone, nullptr},
    {kStageG8ToErrorDiffusion, sizeof(CImageProcess_Parameter_Pixel), InitG8ToErrorDiffusion,
     ResetG8ToErrorDiffusion, DoG8ToErrorDiffusion, TerminateG8ToErrorDiffusion},
    {kStageK5YCCToC24, sizeof(CImageProcess_Parameter_YCCToC24), InitK5YCCToC24, ResetK5YCCToC24,
     DoK5YCCToC24, nullptr},
    {kStageC24ToK5YCC, sizeof(CImageProcess_Parameter_C24ToK5YCC), InitC24ToK5YCC, ResetC24ToK5YCC,
     DoC24ToK5YCC, nullptr},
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
    {kStageBackgroundColorUnpack, sizeof(CImageProcess_Parameter_Pixel), InitBackgroundColorUnpack,
     ResetBackgroundColorUnpack, DoBackgroundColorUnpack, nullptr},
    {kStageSWGamma, sizeof(CImageProcess_Parameter_SWGamma), InitSWGamma, ResetSWGamma, DoSWGamma, nullptr},
    {kStageTrestleYCC422ToC24, sizeof(CImageProcess_Parameter_YCCToC24), InitTrestleYCC422ToC24,
     ResetTrestleYCC422ToC24, DoTrestleYCC422ToC24, nullptr},
    {kStageTrestleYCC422ToTrueGray, sizeof(CImageProcess_Parameter_TrueGray), InitTrestleYCC422ToTrueGray,
     ResetTrestleYCC422ToTrueGray, DoTrestleYCC422ToTrueGray, nullptr},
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
