// A private network namespace for tests that bind ports, join multicast groups or need an
// unroutable network, so that nothing of the host's interfaces, routes or sysctls changes.
#pragma once

#include <string>

namespace testsupport {

// Moves the calling thread into a new network namespace (with a user namespace where the
// process is not root) in which lo is up with multicast and routes for 239/8 and 232/8, and
// sets ORBELINE_MCAST_IF=lo. Threads and processes started afterwards from this thread share
// it; threads that already run stay where they were, so call it before any is started (a
// global initialiser of the test program does). Answers an empty text, or why no namespace
// could be made (the tests then skip with that reason). Runs once per process.
const std::string& enter_private_network();

}  // namespace testsupport

// The first thing a test program that needs the namespace does, before main starts threads.
#define ORBELINE_PRIVATE_NETWORK_PROGRAM \
    static const std::string& orbelinePrivateNetworkProblem = testsupport::enter_private_network()

// In a test: skips with the reason when the program could not get its namespace.
#define ORBELINE_REQUIRE_PRIVATE_NETWORK()                                                        \
    do {                                                                                          \
        if (!testsupport::enter_private_network().empty())                                        \
            GTEST_SKIP() << "no private network namespace: " << testsupport::enter_private_network(); \
    } while (false)
