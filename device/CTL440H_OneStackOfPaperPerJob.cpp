/*
 * Builds a CKR410 with the KR410 features plus DF_ONE_STACK_PER_JOB, or with a list the caller
 * supplies.
 */
#include "CTL440H_OneStackOfPaperPerJob.h"

CTL440H_OneStackOfPaperPerJob::CTL440H_OneStackOfPaperPerJob()
    : CKR410(TL440H_OneStackOfPaperPerJobFeatures) {}

CTL440H_OneStackOfPaperPerJob::CTL440H_OneStackOfPaperPerJob(const Device_Features* list) : CKR410(list) {}

CScanner* CTL440H_OneStackOfPaperPerJob::Create() {
    return new CTL440H_OneStackOfPaperPerJob();
}
