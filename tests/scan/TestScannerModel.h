// A scanner model of the tests: the registered family with features added
// or taken away, put in place of the device table's row for as long as the
// object lives, so that a test reaches the paths other models take (the
// cancel link, block rests between continuous pages, releasing between
// them, one stack of paper per job, ...); or a model class without a row of
// its own put there.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "CDeviceDescription.h"
#include "CKR410.h"
#include "CModelScanRules.h"

namespace scantest {

class CTestScannerModel : public CKR410 {
public:
    CTestScannerModel() : CKR410(Features().data()) {}
    static CScanner* Create() { return new CTestScannerModel(); }

    // With rules, the device-side parameters come from the model derivation
    // with those rules (resolution snaps, device JPEG as a transport).
    void InitializeNewScanParameter() override {
        if (Rules() == nullptr) {
            CKR410::InitializeNewScanParameter();
        } else {
            InitializeModelScanParameter(*Rules());
        }
    }
    static const CModelScanRules*& Rules() {
        static const CModelScanRules* rules = nullptr;
        return rules;
    }

    // The zero-terminated list the next model objects are made with.
    static std::vector<Device_Features>& Features() {
        static std::vector<Device_Features> list;
        return list;
    }
};

// The device table's first row makes objects of another model class (one of
// the classes without a row of their own) for as long as the object lives.
// The driver must be started while it lives.
class CScopedModelRow {
public:
    explicit CScopedModelRow(CDeviceDescription::Factory create)
        : pfnSaved(DeviceConfigurationArray[0].pfnCreate) {
        DeviceConfigurationArray[0].pfnCreate = create;
    }
    ~CScopedModelRow() { DeviceConfigurationArray[0].pfnCreate = pfnSaved; }
    CScopedModelRow(const CScopedModelRow&) = delete;
    CScopedModelRow& operator=(const CScopedModelRow&) = delete;

private:
    CDeviceDescription::Factory pfnSaved;
};

// The device table's first row makes test models with the registered
// family's features, those of add added and those of remove taken away.
// The driver must be started while the object lives.
class CScopedTestModel {
public:
    CScopedTestModel(std::initializer_list<Device_Features> add,
                     std::initializer_list<Device_Features> remove, const CModelScanRules* rules = nullptr)
        : row(&CTestScannerModel::Create) {
        CTestScannerModel::Rules() = rules;
        std::vector<Device_Features>& list = CTestScannerModel::Features();
        list.clear();
        for (const Device_Features* f = KR410Features; *f != DF_END_OF_LIST; ++f) {
            if (std::find(remove.begin(), remove.end(), *f) == remove.end()) {
                list.push_back(*f);
            }
        }
        list.insert(list.end(), add.begin(), add.end());
        list.push_back(DF_END_OF_LIST);
    }
    ~CScopedTestModel() { CTestScannerModel::Rules() = nullptr; }
    CScopedTestModel(const CScopedTestModel&) = delete;
    CScopedTestModel& operator=(const CScopedTestModel&) = delete;

private:
    CScopedModelRow row;
};

} // namespace scantest
