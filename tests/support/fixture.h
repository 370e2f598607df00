// The shared GoogleTest fixture: a fresh temporary root per test and a clean log.
#pragma once

#include <gtest/gtest.h>

#include "test_support.h"

namespace varo::test {

class RootTest : public ::testing::Test {
protected:
    void SetUp() override { ClearLog(); }

    std::string path(const std::string& sys) const { return root.Path(sys); }
    void writeFile(const std::string& sys, const std::string& content) const {
        root.WriteFile(sys, content);
    }
    std::string readFile(const std::string& sys) const {
        auto content = root.ReadFile(sys);
        return content ? *content : std::string("<missing>");
    }
    bool exists(const std::string& sys) const { return root.Exists(sys); }
    std::vector<std::string> logLines() const { return LogLines(); }

    TempRoot root;
};

}  // namespace varo::test
