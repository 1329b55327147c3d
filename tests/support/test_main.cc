#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/sandbox/sandbox.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery at build time) touches nothing.
    if (!GTEST_FLAG_GET(list_tests)) {
        std::string why;
        if (!sandbox::enter({HUE_SOURCE_DIR, HUE_BINARY_DIR}, &why)) {
            std::fprintf(stderr, "cannot enter the test sandbox: %s\n", why.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
