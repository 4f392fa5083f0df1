#pragma once

// Names each case of a parameterised test after its Name field.

#include <gtest/gtest.h>

#include <string>

struct CaseName {
    template <typename T> std::string operator()(const testing::TestParamInfo<T>& info) const {
        return info.param.Name;
    }
};
