// Stand-in for the bridge's translation layer until the bridge lands.
#pragma once

#include <concepts>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ob {

class TrArg {
public:
    TrArg(std::string_view text) : text_(std::string(text)) {}
    TrArg(const char* text) : text_(std::string(text ? text : "")) {}
    TrArg(const std::string& text) : text_(text) {}
    template <std::integral Number>
        requires(!std::same_as<Number, bool> && !std::same_as<Number, char>)
    TrArg(Number value) : text_(std::to_string(value)) {}
    const std::optional<std::string>& text() const { return text_; }

private:
    std::optional<std::string> text_;
};

std::string tr(std::string_view text, std::initializer_list<TrArg> args = {});

namespace I18n {
std::string translate(std::string_view runtime);
}

}  // namespace ob
