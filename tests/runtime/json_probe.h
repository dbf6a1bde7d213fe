// Shared helpers of the JSON reader tests: a reader whose tree and inner
// steps are open to the test, and capture of what a call prints.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "JsonLookup.h"

class JsonProbe : public JsonLookup {
public:
    using JsonLookup::Deserialize;
    using JsonLookup::m_property;
    using JsonLookup::m_strict;
    using JsonLookup::m_text;

    std::string Key(const Property* p) const { return m_text.substr(p->keyOffset, p->keyLength); }
    std::string Span(const Property* p) const { return m_text.substr(p->valueOffset, p->valueLength); }
};

// What f writes on standard output.
template <class F> std::string Printed(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}
