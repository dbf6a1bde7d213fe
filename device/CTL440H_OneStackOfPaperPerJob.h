// A model of the family that takes one stack of paper per job: after a job
// ends its paper sensor reports no paper until the next job starts (its
// feature 69). Otherwise the registered model.
#pragma once

#include "CKR410.h"

class CTL440H_OneStackOfPaperPerJob : public CKR410 {
public:
    CTL440H_OneStackOfPaperPerJob();
    explicit CTL440H_OneStackOfPaperPerJob(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();
};
