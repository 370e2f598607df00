// A temporary root with the built module loaded by the host, as serve loads it: the base of
// the tests that send requests through the host's routes to the real handlers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "module.h"

namespace varo::test {

class ModuleRootTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        std::string error;
        ASSERT_TRUE(module_.Load(BuildDir() + "/lib/libwebapi-DHCPServer.so", error)) << error;
    }

    varo::host::Module module_;
};

}  // namespace varo::test
