#include "Interface.h"

int nPTInitializeCount = 0;

int GetInitializeStatus() {
    return nPTInitializeCount;
}
