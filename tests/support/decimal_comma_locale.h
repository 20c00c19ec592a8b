// A process locale whose decimal separator is a comma, as a user in Germany has it: the C
// library's number formatting and reading follow it, the system's fixed number texts must not.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Sets LC_ALL to de_DE.UTF-8 while it lives and restores the previous locale after. The test
// setup generates that locale; a test asserts active(), so a missing locale fails the check
// instead of passing it in the C locale.
class DecimalCommaLocale {
public:
    static constexpr const char* kName = "de_DE.UTF-8";

    DecimalCommaLocale() {
        const char* current = std::setlocale(LC_ALL, nullptr);
        previous_ = current ? current : "C";
        active_ = std::setlocale(LC_ALL, kName) != nullptr && std::string(std::localeconv()->decimal_point) == ",";
    }
    ~DecimalCommaLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

// One number text: what it is, how to get it, and the C locale's answer.
struct NumberTextCase {
    const char* what;
    std::function<std::string()> answer;
    std::string expected;
};

// Expects each case's answer in the locale a program starts in (C), then under the comma.
inline void expect_c_locale_answers(const std::vector<NumberTextCase>& cases) {
    for (const NumberTextCase& c : cases) EXPECT_EQ(c.answer(), c.expected) << c.what << " in the C locale";
    const DecimalCommaLocale comma;
    ASSERT_TRUE(comma.active()) << DecimalCommaLocale::kName << " is missing (scripts/setup.sh makes it)";
    for (const NumberTextCase& c : cases) EXPECT_EQ(c.answer(), c.expected) << c.what << " under " << comma.kName;
}

}  // namespace testsupport
