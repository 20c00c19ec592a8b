// For the cases that need the test hooks (the throwaway keys, the OB_TEST_* overrides, the
// installer service's stop points): tests/CMakeLists.txt tells every test target whether its tree
// has them (ORBELINE_TEST_HOOKS_IN), and in a tree without them such a case skips, saying why.
#pragma once

#include <gtest/gtest.h>

// In a case or its fixture's SetUp: skips in a tree without the hooks; `unmet` says what the case
// then lacks.
#define ORBELINE_REQUIRE_TEST_HOOKS(unmet)                                                          \
    do {                                                                                            \
        if (!ORBELINE_TEST_HOOKS_IN)                                                                \
            GTEST_SKIP() << "this tree has no test hooks (ORBELINE_TEST_HOOKS=OFF): " << (unmet); \
    } while (false)

namespace testsupport {

// What a case that trusts the test authority lacks without the hooks.
inline constexpr const char* kTestAuthorityUnread = "OB_TEST_CA, the test authority, is not read";

}  // namespace testsupport
