// A real Secret Service for tests: the running test program starts again, filtered to one
// test, inside a private D-Bus session bus with an unlocked throwaway gnome-keyring.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// True in the program started by runInsideKeyringSession.
bool insideKeyringSession();

// Runs this program with the gtest filter inside the private session, its keyring under home;
// answers the exit status and fills output with everything the run printed. Fails (with the
// reason in output) when dbus-run-session, gnome-keyring-daemon or secret-tool is missing.
int runInsideKeyringSession(const std::filesystem::path& home, const std::string& gtestFilter, std::string* output);

// The reason the run's case gave for skipping, as gtest printed it after "Skipped"; empty when the
// case did not skip. A relay skips with this reason, never with the run's whole output.
std::string skipReasonIn(const std::string& output);

}  // namespace testsupport
