// The library's result codes behind the own codec, and the process-wide
// switch that stops the use of libjpeg-turbo.
#pragma once

#include "tlimagelib.h"

// Turns an own-codec result (JPGCommon.h) into the library's message code and
// stores the status code through pStatus when it is not null.
long jpgGetPTMessage(long lResult, long* pStatus);

// Returns 1 while libjpeg-turbo may be used, 0 once it was switched off.
// A non-zero disable switches it off for the rest of the process (logged
// once); nothing switches it on again.
long jpgDoRunLibJPEG(long disable);

// 0: the own decoder's header reader takes its usual path.
long jpgDoRunIntelJpeg();

// Run and stop hooks of the encode, decode and crop entry points and of the
// library's start and stop; they do nothing.
void jpgEncoderRun();
void jpgDecoderRun();
void jpgEncoderStop();
void jpgDecoderStop();
