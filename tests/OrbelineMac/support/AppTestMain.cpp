// main() of every application test: the private home is made first, so the settings store and
// the folders never touch the user's own.
#include <gtest/gtest.h>

#include "AppTestSupport.h"

int main(int argc, char** argv) {
    ob::test::home();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
